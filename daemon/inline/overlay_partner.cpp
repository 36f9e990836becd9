#include "daemon/inline/overlay_partner.h"

#include <algorithm>

#include "base/unicode.h"
#include "daemon/inline/inline_text.h"

namespace tarnwick::inline_windows::overlay {

namespace {

const std::vector<std::string_view> kPairPhrases = {
    "Close your conversation with ",       "Minimize your conversation with ",
    "Open the options list in your conversation with ", "Expand your conversation with ",
    "Stäng din konversation med ",         "Minimera din konversation med ",
    "Öppna listan med alternativ i konversationen med ", "Se mindre av din konversation med ",
    "Se mer av din konversation med "};
const std::vector<std::string_view> kAttachPhrases = {
    "Attach an image to your conversation with ", "Attach a file to your conversation with ",
    "Bifoga bild till din konversation med ", "Bifoga fil till din konversation med "};
constexpr std::string_view kParticles[] = {"de",  "di",  "da",  "du",  "la",  "le",  "af",  "av",  "al",  "el",
                                           "von", "van", "der", "den", "del", "bin", "ibn", "ten", "ter", "della"};

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string w;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (text::is_white_space(c)) {
            if (!w.empty()) out.push_back(std::move(w));
            w.clear();
        } else {
            w.append(s.substr(start, pos - start));
        }
    }
    if (!w.empty()) out.push_back(std::move(w));
    return out;
}

std::vector<std::string> trimmed_lines(std::string_view t) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= t.size()) {
        const std::size_t nl = t.find('\n', pos);
        out.emplace_back(text::trim_ws(t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

bool upper_start(std::string_view w) {
    if (w.empty()) return false;
    std::size_t pos = 0;
    const char32_t c = text::next_code_point(w, pos);
    std::string one;
    text::append_utf8(one, c);
    return text::to_lower(one) != one && text::to_upper(one) == one;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

bool looks_like_person_name(std::string_view s) {
    if (s.empty() || text::char_count(s) > 80 || s.find("http") != std::string_view::npos) return false;
    const auto w = words(s);
    if (w.empty() || w.size() > 6) return false;
    std::size_t pos = 0;
    const char32_t c = text::next_code_point(s, pos);
    const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    std::string one;
    text::append_utf8(one, c);
    const bool alpha_high = c > 0xA9 && text::to_lower(one) != text::to_upper(one);
    return ascii_letter || alpha_high;
}

bool is_draft_conversation_line(std::string_view line) {
    const std::string l = text::to_lower(line);
    return contains(l, "draft conversation") || contains(l, "utkastkonversation");
}

std::optional<std::string> text_after_phrase(std::string_view line, const std::vector<std::string_view>& phrases) {
    for (std::string_view p : phrases)
        if (auto at = line.find(p); at != std::string_view::npos)
            return std::string(text::trim_ws(line.substr(at + p.size())));
    return std::nullopt;
}

bool is_user_name(std::string_view name, std::string_view user) {
    const std::string_view n = text::trim_ws(name);
    if (text::iequals_ascii(n, text::trim_ws(user))) return true;
    const auto w = words(user);
    return !w.empty() && text::iequals_ascii(n, w.front());
}

std::optional<std::string> partner_from_pair_phrase(std::string_view line, const std::optional<std::string>& user) {
    if (!user) return std::nullopt;
    auto rest = text_after_phrase(line, kPairPhrases);
    if (!rest) return std::nullopt;
    std::size_t at = rest->find(" and "), len = 5;
    if (at == std::string::npos) {
        at = rest->find(" och ");
        len = 5;
    }
    if (at == std::string::npos) return std::nullopt;
    const std::string left(text::trim_ws(std::string_view(*rest).substr(0, at)));
    const std::string right(text::trim_ws(std::string_view(*rest).substr(at + len)));
    std::optional<std::string> cand;
    if (is_user_name(left, *user)) cand = right;
    else if (is_user_name(right, *user)) cand = left;
    if (cand && looks_like_person_name(*cand)) return cand;
    return std::nullopt;
}

std::optional<std::string> name_from_overlay_line(std::string_view line, const std::optional<std::string>& user) {
    std::optional<std::string_view> chip;
    if (line.size() >= 7 && line.starts_with("Remove ")) chip = line.substr(7);
    else if (line.size() >= 8 && line.starts_with("Ta bort ")) chip = line.substr(8);
    if (chip) {
        const std::string name(text::trim_ws(*chip));
        const std::string low = text::to_lower(name);
        if (low.ends_with(" som förslag") || low.ends_with(" as a suggestion") || low.starts_with("reaction") ||
            low.starts_with("reaktion"))
            return std::nullopt;
        if (looks_like_person_name(name)) return name;
    }
    if (auto a = text_after_phrase(line, kAttachPhrases); a && looks_like_person_name(*a)) return a;
    return partner_from_pair_phrase(line, user);
}

std::vector<std::string> name_candidates(std::string_view line) {
    std::vector<std::string> w = words(line);
    for (auto& x : w)
        while (!x.empty() && std::string_view(",.!:;?").find(x.back()) != std::string_view::npos) x.pop_back();
    auto particle = [](const std::string& x) {
        return std::find(std::begin(kParticles), std::end(kParticles), x) != std::end(kParticles);
    };
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < w.size()) {
        if (!upper_start(w[i])) {
            ++i;
            continue;
        }
        std::vector<std::string> run{w[i]};
        std::size_t j = i + 1;
        for (;;) {
            if (j < w.size() && upper_start(w[j])) {
                run.push_back(w[j]);
                ++j;
            } else if (j + 1 < w.size() && particle(w[j]) && upper_start(w[j + 1])) {
                run.push_back(w[j]);
                run.push_back(w[j + 1]);
                j += 2;
            } else {
                break;
            }
        }
        if (run.size() >= 2) {
            std::string joined;
            for (const auto& r : run) joined += (joined.empty() ? "" : " ") + r;
            out.push_back(std::move(joined));
        }
        i = j;
    }
    return out;
}

std::optional<std::string> partner(std::string_view context) {
    const std::size_t field_at = context.find(inline_text::FIELD_LINE_START);
    const std::string_view above_text = field_at == std::string_view::npos ? context : context.substr(0, field_at);
    const std::string_view below_text = field_at == std::string_view::npos ? std::string_view() : context.substr(field_at);
    const auto above = trimmed_lines(above_text);
    const auto below_all = below_text.empty() ? std::vector<std::string>{} : trimmed_lines(below_text);
    // The user's own name stands above the overlay line.
    std::optional<std::string> user;
    const auto all = trimmed_lines(context);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!contains(all[i], "You are on the messaging overlay") && !contains(all[i], "Du använder nu meddelandefönstret"))
            continue;
        for (std::size_t k = 1, seen = 0; k <= i && seen < 3; ++k) {
            const std::string& l = all[i - k];
            ++seen;
            if (l.empty() || l.starts_with("Status")) continue;
            if (looks_like_person_name(l)) {
                user = l;
                break;
            }
        }
        break;
    }
    std::vector<std::string> cands;
    bool skip_thread = false;
    for (std::size_t i = 0; i < below_all.size() && i < 12; ++i) {
        const std::string& l = below_all[i];
        if (is_draft_conversation_line(l) || partner_from_pair_phrase(l, user)) break;
        if (auto a = text_after_phrase(l, kAttachPhrases); a && looks_like_person_name(*a)) {
            cands.push_back(*a);
            skip_thread = true;
            break;
        }
    }
    if (!skip_thread) {
        std::vector<std::string> below;
        for (const auto& l : below_all) {
            if (below.size() >= 8) break;
            if (l.empty() || l.starts_with(inline_text::FIELD_LINE_START) || l.starts_with("CONTENT BELOW THE FOCUSED FIELD"))
                continue;
            below.push_back(l);
        }
        const bool draft = std::any_of(below.begin(), below.end(), [](const auto& l) { return is_draft_conversation_line(l); });
        if (!draft) {
            auto recurs = [&](const std::string& n) {
                return std::count_if(below.begin(), below.end(),
                                     [&](const std::string& b) { return b.size() > n.size() && contains(b, n); }) >= 2;
            };
            std::optional<std::string> best;
            for (auto it = above.rbegin(); it != above.rend(); ++it)
                if (text::char_count(*it) >= 2 && looks_like_person_name(*it) && recurs(*it) &&
                    (!best || it->size() > best->size()))
                    best = *it;
            if (!best) {
                std::vector<std::string> accepted;
                for (const auto& l : below)
                    for (auto& n : name_candidates(l))
                        if (recurs(n) && std::any_of(above.begin(), above.end(), [&](const auto& a) { return contains(a, n); }))
                            accepted.push_back(n);
                if (!accepted.empty() && std::all_of(accepted.begin(), accepted.end(), [&](const auto& n) { return n == accepted[0]; }))
                    best = accepted[0];
            }
            if (best) cands.push_back(*best);
        }
    }
    for (std::size_t i = above.size(); i-- > 0;) {
        auto n = name_from_overlay_line(above[i], user);
        if (!n) continue;
        const bool chip = above[i].starts_with("Remove ") || above[i].starts_with("Ta bort ");
        if (chip) {
            bool heading = false;
            for (std::size_t k = 1; k <= 4 && k <= i; ++k) {
                const std::string l = text::to_lower(above[i - k]);
                heading = heading || l.starts_with("enter message recipients") || l.starts_with("ange mottagare") ||
                          l == "new message" || l == "nytt meddelande";
            }
            if (!heading) continue;
        }
        cands.push_back(*n);
    }
    for (std::size_t i = 0; i < below_all.size() && i < 12; ++i) {
        const std::string& l = below_all[i];
        if (l.starts_with("Remove ") || l.starts_with("Ta bort ")) continue;
        if (auto n = name_from_overlay_line(l, user)) cands.push_back(*n);
    }
    if (cands.empty()) return std::nullopt;
    std::string pick = cands.front();
    const std::string low_pick = text::to_lower(pick);
    for (const auto& c : cands)
        if (c.size() > pick.size() && text::to_lower(c).starts_with(low_pick + " ")) {
            pick = c;
            break;
        }
    return pick;
}

}  // namespace tarnwick::inline_windows::overlay
