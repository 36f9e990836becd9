#include "core/text/app_recognition.h"

#include <array>
#include <string>

#include "base/unicode.h"
#include "core/text/programs.h"

namespace tarnwick::text {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kComposeAddress = "about:blank?compose";

constexpr std::array kMailBodyLabels = {
    "متن الرسالة"sv, "Цела паведамлення"sv, "Текс на писмото"sv, "Korf ar gemennadenn"sv, "Cos del missatge"sv,
    "Ruch'akul rutzijol"sv, "Tělo zprávy"sv, "Corff neges"sv, "Meddelelsestekst"sv, "Nachrichteninhalt"sv,
    "Wopśimjeśe powěsći"sv, "Σώμα μηνύματος"sv, "Cuerpo del mensaje"sv, "Kirja sisu"sv, "Mezuaren gorputza"sv,
    "Viestin runko"sv, "Corps du message"sv, "Berjochtkearn"sv, "Bodhaig na teachdaireachd"sv, "Corpo da mensaxe"sv,
    "גוף ההודעה"sv, "Tijelo poruke"sv, "Wobsah powěsće"sv, "Üzenettörzs"sv, "Հաղորդագրության մարմին"sv,
    "Հաղորդագրութեան բովանդակութիւն"sv, "Corpore del message"sv, "Badan pesan"sv, "Meginmál skilaboða"sv,
    "Corpo del messaggio"sv, "メッセージ本文"sv, "წერილის შიგთავსი"sv, "Tafekka n yizen"sv, "Хабарлама денесі"sv,
    "메시지 본문"sv, "Laiško tekstas"sv, "Vēstules pamatteksts"sv, "Kandungan mesej"sv, "Meldingstekst"sv,
    "Berichttekst"sv, "Treść wiadomości"sv, "Corpo da mensagem"sv, "Text dal messadi"sv, "Corpul mesajului"sv,
    "Содержимое сообщения"sv, "Telo správy"sv, "Telo sporočila"sv, "Lëndë mesazhi"sv, "Тело поруке"sv,
    "Meddelandetext"sv, "เนื้อความของข้อความ"sv, "İleti gövdesi"sv, "Вміст повідомлення"sv, "Phần thân của thư"sv,
    "消息正文"sv, "訊息內文"sv};

}  // namespace

BrowserKind browser_kind_from_app(std::string_view app) {
    const Program* p = find_program(app);
    return p && p->browser_kind != kNotABrowser ? p->browser_kind : kNotABrowser;
}

bool is_shell_host_app(std::string_view app) {
    return is_file_manager(app) || is_program_kind(app, ProgramKind::desktop_shell);
}

bool is_thunderbird_family_app(std::string_view app) {
    const auto low = to_lower_ascii(trim_ws(app));
    return low.starts_with("thunderbird") || low.starts_with("betterbird");
}

bool is_mail_body_label(std::string_view name) {
    const auto low = to_lower(name);
    if (low.find("message body") != std::string::npos) return true;
    std::size_t start = 0;
    for (;;) {
        const auto bar = low.find('|', start);
        const auto piece = trim_ws(std::string_view(low).substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (!piece.empty())
            for (auto label : kMailBodyLabels)
                if (piece == to_lower(label)) return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

bool is_thunderbird_compose_field(std::string_view app, std::string_view role, std::string_view name,
                                  std::string_view page_address) {
    if (!is_thunderbird_family_app(app)) return false;
    if (!iequals_ascii(role, "document web")) return false;
    if (trim_ws(page_address) == kComposeAddress) return true;
    return is_mail_body_label(name);
}

}  // namespace tarnwick::text
