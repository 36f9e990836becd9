#include "gui/account/referral_submit.h"

#include <algorithm>

#include "base/unicode.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::account::referrals {

std::optional<std::string> normalise_address(std::string_view entry) {
    std::string_view s = text::trim_ws(entry);
    while (!s.empty() && std::string_view(",.;>").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    while (!s.empty() && s.front() == '<') s.remove_prefix(1);
    std::string lower = text::to_lower(s);
    const auto at = lower.find('@');
    if (at == std::string::npos || at == 0 || lower.find('.', at + 1) == std::string::npos) return std::nullopt;
    return lower;
}

ReferralOutcome submit_referrals(const SubmitDeps& d, const std::vector<std::string>& entries,
                                 const std::optional<std::string>& note, const std::string& via) {
    namespace shared = ::tarnwick::gui::referrals;
    ReferralOutcome o;
    const std::filesystem::path app_data = d.app_data ? d.app_data() : std::filesystem::path();
    o.record = app_data.empty() ? shared::ReferralRecord{} : shared::load_record(app_data);
    const auto& known = o.record.emails;
    for (const auto& e : entries) {
        if (auto a = normalise_address(e)) {
            if (std::find(known.begin(), known.end(), *a) != known.end()) o.duplicates.push_back(*a);
            else if (std::find(o.accepted.begin(), o.accepted.end(), *a) == o.accepted.end()) o.accepted.push_back(*a);
        } else if (auto t = text::trim_ws(e); !t.empty()) {
            o.rejected.emplace_back(t);
        }
    }
    o.submitted = !o.accepted.empty();
    if (!o.submitted) return o;
    if (d.capture)
        d.capture("referral_emails_in_reply", nlohmann::json{{"email_count", o.accepted.size()},
                                                             {"emails", o.accepted},
                                                             {"note", note ? nlohmann::json(*note) : nlohmann::json()},
                                                             {"via", via}});
    const std::int64_t now = d.now_s ? d.now_s() : 0;
    // The invitations go out on their own; the addresses are on record at
    // once, whatever the send's fate, so the reply's total counts them and
    // a later submission lists them as referred rather than sending them
    // twice. A failed send is the sender's to log.
    if (via == "chat_tool" && d.send_invites) d.send_invites(o.accepted, nullptr);
    for (const auto& a : o.accepted) o.record.emails.push_back(a);
    o.record.last_submitted_at = now;
    if (!app_data.empty()) shared::persist_record(app_data, o.record);
    return o;
}

nlohmann::ordered_json outcome_json(const ReferralOutcome& o) {
    nlohmann::ordered_json j;
    j["submitted"] = o.submitted;
    j["goal"] = 5;
    j["accepted"] = o.accepted;
    j["duplicates"] = o.duplicates;
    j["rejected"] = o.rejected;
    j["record"] = ::tarnwick::gui::referrals::record_json(o.record);
    return j;
}

void register_referrals_submit_command(CommandTable& table, SubmitDeps deps) {
    // Only the chat tool sends invitations; a page's submission records.
    deps.send_invites = nullptr;
    register_command(table, "referrals_submit",
                     [deps](const nlohmann::json& a, CommandContext& c) -> Result<nlohmann::json> {
                         const auto emails = TW_TRY(args::text_list(a, c, "emails"));
                         const auto note = TW_TRY(args::opt_text(a, c, "note"));
                         return nlohmann::json::parse(
                             outcome_json(submit_referrals(deps, emails, note, "dashboard")).dump());
                     });
}

}  // namespace tarnwick::gui::account::referrals
