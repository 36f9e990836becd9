#include <algorithm>

#include "core/text/char_props.h"
#include "core/text/recipient.h"
#include "core/text/untrusted.h"

namespace tarnwick::recipient {
namespace {

constexpr std::size_t kMaxChars = 2600;

bool blank(std::string_view s) { return text::trim_ws(s).empty(); }

bool qualifies(const RecipientDossier& p) {
    if (blank(p.name)) return false;
    return !p.facts.empty() || !p.open_with.empty() || !p.recent_sends.empty() ||
           !blank(p.summary);
}

std::string age_of(std::int64_t now, std::int64_t sent_at) {
    std::int64_t s = now - sent_at;
    if (s < 0) s = 0;
    const std::int64_t d = s / 86400;
    if (d == 0) return "today";
    if (d == 1) return "yesterday";
    if (d <= 13) return std::to_string(d) + " days ago";
    if (s < 60 * 86400) return std::to_string(s / 604800) + " weeks ago";
    return std::to_string(s / 2592000) + " months ago";
}

std::string_view outcome_of(std::string_view grade) {
    if (grade == "verbatim") return "sent as Tarnwick drafted it";
    if (grade == "edited") return "sent after the user edited the draft";
    if (grade == "replaced") return "written by the user in place of the draft";
    return "kept";
}

}  // namespace

std::string clip(std::string_view text, std::size_t limit) {
    std::string joined;
    for (auto piece : text::split_ws(text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(piece);
    }
    if (text::char_count(joined) <= limit) return joined;
    if (limit == 0) return {};
    std::string out(text::truncate_chars(joined, limit - 1));
    out += "\u2026";
    return out;
}

std::optional<std::string> render_dossier(const std::vector<RecipientDossier>& people,
                                          std::int64_t now) {
    std::vector<const RecipientDossier*> chosen;
    for (const auto& p : people) {
        if (chosen.size() == 2) break;
        if (qualifies(p)) chosen.push_back(&p);
    }
    if (chosen.empty()) return std::nullopt;

    static constexpr std::string_view kHeader =
        "## Who the user is writing to \u2014 from Tarnwick's memory\n"
        "What Tarnwick's memory holds about the person this message is addressed to, resolved "
        "from the compose header or the open conversation. Use it for ACCURACY only: how their "
        "name is spelled, their role and company, what was previously discussed or agreed with "
        "them, and the language the user last wrote to them in. Never turn a line here into a "
        "hook, a compliment or a \"saw that you\u2026\" opener the user did not ask for, and never "
        "say or imply that anything is remembered. If a line disagrees with what is on screen, "
        "the screen wins. These lines are about this recipient only, never about anyone else in "
        "the thread.\n";
    std::string out(kHeader);

    for (const auto* p : chosen) {
        out += "\n### ";
        out += text::trim_ws(p->name);
        out += '\n';
        if (!blank(p->summary)) out += "- " + clip(p->summary, 240) + "\n";
        for (std::size_t i = 0; i < p->facts.size() && i < 6; ++i) {
            const auto& f = p->facts[i];
            if (f.as_of && !blank(*f.as_of)) {
                out += "- [";
                out += text::trim_ws(*f.as_of);
                out += "] ";
            } else {
                out += "- ";
            }
            out += clip(f.text, 240) + "\n";
        }
        for (std::size_t i = 0; i < p->open_with.size() && i < 3; ++i)
            out += "- Open with them: " + clip(p->open_with[i], 240) + "\n";
        for (std::size_t i = 0; i < p->recent_sends.size() && i < 2; ++i) {
            const auto& s = p->recent_sends[i];
            out += "- The user last wrote to them " + age_of(now, s.sent_at);
            if (!blank(s.detail)) {
                out += ", ";
                out += text::trim_ws(s.detail);
            }
            out += " (";
            out += outcome_of(s.grade);
            out += "): \"" + clip(s.text, 360) + "\"\n";
        }
    }

    // What memory holds about the person was drawn from captured mails and
    // pages: it follows the header as data in a marked section, whose marks
    // count against the dossier's length.
    static constexpr std::string_view kSource = "memory about the recipient";
    const std::size_t budget = kMaxChars - text::char_count(untrusted::untrusted_section(kSource, "")) - 1;
    if (text::char_count(out) > budget) {
        std::string rebuilt;
        std::size_t written = 0;
        std::string_view rest = out;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const auto n = text::char_count(line);
            if (written + n + 1 > budget) break;
            rebuilt.append(line);
            rebuilt.push_back('\n');
            written += n + 1;
        }
        out = std::move(rebuilt);
    }
    out.resize(text::trim_ws_end(out).size());
    const std::string_view people_text = text::trim_ws(std::string_view(out).substr(std::min(out.size(), kHeader.size())));
    return std::string(kHeader) + untrusted::untrusted_section(kSource, people_text);
}

}  // namespace tarnwick::recipient
