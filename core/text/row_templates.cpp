#include "core/text/row_templates.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::row_templates {

namespace {

using namespace ::tarnwick::text;

struct RolePhrase {
    std::string_view phrase;
    NameRole role;
};

constexpr std::array<RolePhrase, 15> kRolePhrases{{
    {"message from", NameRole::From},
    {"meddelande från", NameRole::From},
    {"nachricht von", NameRole::From},
    {"message de", NameRole::From},
    {"mensaje de", NameRole::From},
    {"received from", NameRole::From},
    {"mottaget från", NameRole::From},
    {"mottagen från", NameRole::From},
    {"sent to", NameRole::To},
    {"skickat till", NameRole::To},
    {"gesendet an", NameRole::To},
    {"envoyé à", NameRole::To},
    {"received in", NameRole::In},
    {"mottagen i", NameRole::In},
    {"mottaget i", NameRole::In},
}};

constexpr std::array<std::string_view, 12> kSelfLabels{
    "me",           "du",          "you",           "jag",           "ditt svar",       "your reply",
    "your message", "your imessage", "ditt imessage", "votre message", "ditt meddelande", "deine nachricht"};

constexpr std::array<std::string_view, 5> kUncertain{"maybe", "kanske", "vielleicht", "peut-être", "måske"};

constexpr std::u32string_view kNameStops = U"()!#./:?@[]|\u2026";

constexpr std::size_t kMaxNameChars = 60;
constexpr std::size_t kMaxLiteralChars = 40;
constexpr std::size_t kMaxLiteralWords = 6;
constexpr std::size_t kMaxSkipChars = 12;
constexpr std::size_t kShortTokenChars = 15;
constexpr double kShare = 0.8;

bool is_invisible(char32_t c) {
    return c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF;
}

bool trimmed_char(char32_t c) { return is_white_space(c) || is_invisible(c); }

bool mostly(std::size_t count, std::size_t n) {
    return n > 0 && static_cast<double>(count) / static_cast<double>(n) >= kShare;
}

std::vector<std::string_view> words_of(std::string_view s) { return text::split_ws(trim_invisible(s)); }

bool is_short_token(std::string_view cell) {
    const auto t = trim_invisible(cell);
    return !text::has_white_space(t) && char_count(t) < kShortTokenChars;
}

// A most frequent key and its count; ties go to the key seen first.
template <class Keys>
std::pair<std::string, std::size_t> most_frequent(const Keys& keys) {
    std::map<std::string, std::size_t> counts;
    std::vector<std::string> order;
    for (const auto& k : keys)
        if (counts[std::string(k)]++ == 0) order.emplace_back(k);
    std::pair<std::string, std::size_t> best{"", 0};
    for (const auto& k : order)
        if (counts[k] > best.second) best = {k, counts[k]};
    return best;
}

bool lowercase_start(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    std::string lowered;
    text::append_lower(lowered, c);
    std::string self;
    append_utf8(self, c);
    return lowered == self && to_upper(self) != self;
}

bool rest_ok(const std::optional<std::string>& rest) {
    return rest && char_count(*rest) <= kMaxNameChars && !looks_like_time(*rest);
}

struct MatchState {
    std::optional<std::string> time;
    bool time_seen = false;
    struct Hit {
        bool before_time;
        NameRole role;
        std::string text;
    };
    std::vector<Hit> hits;
};

bool slot_accepts(const Slot& slot, std::string_view part, MatchState& st, const std::set<std::string>& tails) {
    if (!tails.empty()) {
        for (;;) {
            const auto at = part.rfind(", ");
            if (at == std::string_view::npos) break;
            if (!tails.contains(normalize_label(part.substr(at + 2)))) break;
            part = trim_invisible(part.substr(0, at));
        }
    }
    switch (slot.kind) {
        case Slot::Kind::Literal:
            return normalize_label(part) == slot.text;
        case Slot::Kind::Time:
            if (!looks_like_time(part)) return false;
            st.time = std::string(trim_invisible(part));
            st.time_seen = true;
            return true;
        case Slot::Kind::Name:
            if (!looks_like_person_name(part)) return false;
            st.hits.push_back({!st.time_seen, NameRole::Name, std::string(trim_invisible(part))});
            return true;
        case Slot::Kind::Phrase: {
            auto rest = strip_leading_phrase(part, slot.text);
            if (!rest_ok(rest)) return false;
            std::string name = *rest;
            const auto first = text::split_ws(name);
            if (!first.empty() &&
                std::find(kUncertain.begin(), kUncertain.end(), to_lower(first.front())) != kUncertain.end())
                name = std::string(trim_invisible(std::string_view(name).substr(
                    static_cast<std::size_t>(first.front().data() - name.data()) + first.front().size())));
            st.hits.push_back({!st.time_seen, slot.role, std::move(name)});
            return true;
        }
        case Slot::Kind::Token:
            return is_short_token(part);
    }
    return false;
}

bool has_four_letters(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        if (text::is_alphabetic(d.cp) && ++n >= 4) return true;
        i += d.len;
    }
    return false;
}

bool has_time_slot(const std::vector<Slot>& slots) {
    return std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.kind == Slot::Kind::Time; });
}

bool is_self_literal(const Slot& s) { return s.kind == Slot::Kind::Literal && is_self_label(s.text); }

}  // namespace

std::string_view trim_invisible(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        const auto d = decode_at(s, b);
        if (!trimmed_char(d.cp)) break;
        b += d.len;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto d = decode_at(s, start);
        if (!trimmed_char(d.cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::string normalize_label(std::string_view s) {
    std::string joined;
    for (const auto w : words_of(s)) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    return to_lower(joined);
}

std::string shape_key(std::string_view s, std::size_t words) {
    const std::string label = normalize_label(s);
    std::string out;
    std::size_t taken = 0;
    for (const auto w : text::split_ws(label)) {
        if (taken++ == words) break;
        if (!out.empty()) out += ' ';
        out += w;
    }
    for (auto& c : out)
        if (c >= '0' && c <= '9') c = '#';
    return out;
}

std::vector<std::string> split_row_label(std::string_view line) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto at = line.find(", ", start);
        const auto piece = trim_invisible(line.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                                          : at - start));
        if (!piece.empty()) parts.emplace_back(piece);
        if (at == std::string_view::npos) break;
        start = at + 2;
    }
    const std::size_t k = parts.size();
    std::optional<std::size_t> h;
    for (std::size_t i = k; i-- > 0;)
        if (looks_like_time(parts[i])) {
            h = i;
            break;
        }
    if (!h || *h + 2 >= k) return parts;
    std::size_t w = k;
    if (!text::has_white_space(parts[k - 1]) && char_count(parts[k - 1]) < kShortTokenChars) w = k - 1;
    std::vector<std::string> out(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(*h + 1));
    std::string message;
    for (std::size_t i = *h + 1; i < w; ++i) {
        if (i > *h + 1) message += ", ";
        message += parts[i];
    }
    out.push_back(std::move(message));
    return out;
}

bool looks_like_time(std::string_view s) {
    const auto t = trim_invisible(s);
    if (char_count(t) > kMaxNameChars) return false;
    auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    bool clock = false;
    for (std::size_t i = 1; i < t.size() && !clock; ++i)
        clock = t[i] == ':' && digit(i - 1) && digit(i + 1) && digit(i + 2);
    if (!clock) return false;
    std::size_t pieces = 0;
    for (const auto w : text::split_ws(t)) {
        std::size_t start = 0;
        for (;;) {
            const auto comma = w.find(',', start);
            if ((comma == std::string_view::npos ? w.size() : comma) > start) ++pieces;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return pieces <= 4;
}

bool looks_like_person_name(std::string_view s) {
    const auto t = trim_invisible(s);
    if (t.empty() || char_count(t) > kMaxNameChars) return false;
    const auto words = text::split_ws(t);
    if (words.empty() || words.size() > 4) return false;
    for (std::size_t i = 0; i < t.size();) {
        const auto d = decode_at(t, i);
        if ((d.cp >= '0' && d.cp <= '9') || kNameStops.find(d.cp) != std::u32string_view::npos) return false;
        i += d.len;
    }
    for (const auto w : words)
        if (lowercase_start(decode_at(w, 0).cp)) return false;
    return true;
}

bool is_self_label(std::string_view lowered) {
    return std::find(kSelfLabels.begin(), kSelfLabels.end(), lowered) != kSelfLabels.end();
}

std::optional<std::string> strip_leading_phrase(std::string_view text_in, std::string_view phrase) {
    std::string_view rest = trim_invisible(text_in);
    for (const auto want : text::split_ws(phrase)) {
        rest = trim_ws_start(rest);
        std::size_t end = 0;
        while (end < rest.size()) {
            const auto d = decode_at(rest, end);
            if (is_white_space(d.cp)) break;
            end += d.len;
        }
        if (end == 0) return std::nullopt;
        const auto word = rest.substr(0, end);
        if (!iequals_ascii(word, want) && to_lower(word) != want) return std::nullopt;
        rest = rest.substr(end);
    }
    const auto r = trim_invisible(rest);
    if (r.empty()) return std::nullopt;
    return std::string(r);
}

bool Slot::operator==(const Slot& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::Literal) return text == o.text;
    if (kind == Kind::Phrase) return text == o.text && role == o.role;
    return true;
}

std::optional<Slot> classify_column(const std::vector<std::string_view>& cells, bool time_before) {
    const std::size_t n = cells.size();
    if (n == 0) return std::nullopt;
    // 1. Times.
    if (mostly(std::count_if(cells.begin(), cells.end(), [](auto c) { return looks_like_time(c); }), n))
        return Slot{Slot::Kind::Time, {}, NameRole::Name};
    // 2. One value in most cells.
    std::vector<std::string> labels;
    for (const auto c : cells) labels.push_back(normalize_label(c));
    const auto [v, c] = most_frequent(labels);
    if (mostly(c, n)) {
        for (const auto& rp : kRolePhrases) {
            if (v.size() <= rp.phrase.size() || !v.starts_with(rp.phrase) || v[rp.phrase.size()] != ' ') continue;
            const auto rest = trim_invisible(std::string_view(v).substr(rp.phrase.size()));
            if (rest.empty() || char_count(rest) > kMaxNameChars || looks_like_time(rest)) continue;
            return Slot{Slot::Kind::Phrase, std::string(rp.phrase), rp.role};
        }
        if (char_count(v) <= kMaxLiteralChars && text::split_ws(v).size() <= kMaxLiteralWords)
            return Slot{Slot::Kind::Literal, v, NameRole::Name};
        return std::nullopt;
    }
    // 3. Leading words most cells share.
    std::vector<std::vector<std::string>> lowered;
    for (const auto cell : cells) {
        std::vector<std::string> ws;
        for (const auto w : words_of(cell)) ws.push_back(to_lower(w));
        lowered.push_back(std::move(ws));
    }
    std::vector<std::string> phrase;
    for (std::size_t k = 0; phrase.size() <= 3; ++k) {
        std::vector<std::string> at_k;
        for (const auto& ws : lowered)
            if (ws.size() >= k + 2 && std::equal(phrase.begin(), phrase.end(), ws.begin())) at_k.push_back(ws[k]);
        if (at_k.empty()) break;
        auto [w, wc] = most_frequent(at_k);
        if (!mostly(wc, n)) break;
        phrase.push_back(std::move(w));
    }
    if (!phrase.empty()) {
        std::string s;
        for (const auto& w : phrase) s += (s.empty() ? "" : " ") + w;
        if (char_count(s) >= 3) {
            const auto fits = std::count_if(cells.begin(), cells.end(),
                                            [&](auto cell) { return rest_ok(strip_leading_phrase(cell, s)); });
            if (mostly(fits, n)) {
                NameRole role = NameRole::Name;
                for (const auto& rp : kRolePhrases)
                    if (rp.phrase == s) {
                        role = rp.role;
                        break;
                    }
                return Slot{Slot::Kind::Phrase, s, role};
            }
        }
    }
    // 4. Names; 5. short tokens after a time.
    const std::size_t distinct = std::set<std::string>(labels.begin(), labels.end()).size();
    const bool tokens = time_before && distinct <= 4 &&
                        mostly(std::count_if(cells.begin(), cells.end(), [](auto c) { return is_short_token(c); }), n);
    const auto names = std::count_if(cells.begin(), cells.end(), [](auto c) { return looks_like_person_name(c); });
    if (distinct >= 2 && mostly(names, n) &&
        static_cast<double>(distinct) <= std::max(0.6 * static_cast<double>(n), 3.0))
        return Slot{tokens ? Slot::Kind::Token : Slot::Kind::Name, {}, NameRole::Name};
    if (tokens) return Slot{Slot::Kind::Token, {}, NameRole::Name};
    return std::nullopt;
}

std::optional<RowTemplate> learn_row_template(const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty()) return std::nullopt;
    std::size_t shortest = rows.front().size();
    for (const auto& r : rows) shortest = std::min(shortest, r.size());
    if (shortest < 2) return std::nullopt;
    auto column = [&](auto index_of) {
        std::vector<std::string_view> cells;
        for (const auto& r : rows) cells.emplace_back(r[index_of(r)]);
        return cells;
    };

    RowTemplate t;
    for (std::size_t k = 0; k + 1 < shortest; ++k) {
        auto slot = classify_column(column([k](const auto&) { return k; }), has_time_slot(t.prefix));
        if (!slot) {
            if (k == 0) return std::nullopt;
            break;
        }
        t.prefix.push_back(std::move(*slot));
    }

    std::optional<std::size_t> first_time;
    for (const auto& r : rows)
        for (std::size_t i = r.size(); i-- > 0;)
            if (looks_like_time(r[i])) {
                first_time = std::min(first_time.value_or(i), i);
                break;
            }
    bool time_before = first_time && *first_time >= t.prefix.size();
    const std::size_t max_suffix = shortest - t.prefix.size() - 1;
    for (std::size_t j = 1; j <= max_suffix; ++j) {
        auto slot = classify_column(column([j](const auto& r) { return r.size() - j; }), time_before);
        if (!slot) break;
        if (slot->kind == Slot::Kind::Time) time_before = false;
        t.suffix.insert(t.suffix.begin(), std::move(*slot));
    }
    if (!has_time_slot(t.prefix) && !has_time_slot(t.suffix)) return std::nullopt;

    t.is_self = is_self_literal(t.prefix.front());  // the prefix is never empty here
    if (t.prefix.size() > 1 && t.prefix.back().kind == Slot::Kind::Literal &&
        char_count(t.prefix.back().text) <= kMaxSkipChars && !is_self_label(t.prefix.back().text)) {
        t.skip = std::move(t.prefix.back().text);
        t.prefix.pop_back();
    } else {
        const std::size_t g = t.prefix.size();
        std::vector<std::string> firsts;
        for (const auto& r : rows)
            if (r.size() > g + 1) firsts.push_back(normalize_label(r[g]));
        if (firsts.size() >= 2) {
            const auto [v, c] = most_frequent(firsts);
            const std::string lowered = to_lower(v);
            if (static_cast<double>(c) / static_cast<double>(firsts.size()) >= 0.5 && char_count(v) <= kMaxSkipChars &&
                !looks_like_time(lowered) && !looks_like_person_name(lowered))
                t.skip = v;
        }
    }
    t.support = rows.size();

    // Proof: the template must read most rows into a sender and varied texts.
    std::size_t matched = 0, with_sender = 0;
    std::set<std::string> bodies;
    for (const auto& r : rows) {
        auto m = match_row(t, r, std::nullopt, {});
        if (!m) continue;
        ++matched;
        if (m->sender) ++with_sender;
        bodies.insert(normalize_label(m->body));
    }
    const auto wordy = std::count_if(bodies.begin(), bodies.end(), [](const auto& b) { return has_four_letters(b); });
    if (matched < 4 || bodies.size() < 3 || !mostly(with_sender, matched) ||
        2 * static_cast<std::size_t>(wordy) < bodies.size())
        return std::nullopt;
    return t;
}

void merge_template(std::vector<RowTemplate>& list, RowTemplate t) {
    for (auto& have : list)
        if (have.prefix == t.prefix && have.suffix == t.suffix && have.skip == t.skip) {
            have.support += t.support;
            return;
        }
    list.push_back(std::move(t));
}

std::optional<RowMatch> match_row(const RowTemplate& t, const std::vector<std::string>& parts,
                                  const std::optional<std::string>& self_name,
                                  const std::set<std::string>& known_tails) {
    const std::size_t n = parts.size(), p = t.prefix.size(), s = t.suffix.size();
    if (p + s >= n) return std::nullopt;
    MatchState st;
    for (std::size_t i = 0; i < p; ++i)
        if (!slot_accepts(t.prefix[i], parts[i], st, known_tails)) return std::nullopt;
    for (std::size_t j = 0; j < s; ++j)
        if (!slot_accepts(t.suffix[j], parts[n - s + j], st, known_tails)) return std::nullopt;
    std::size_t f = p;
    if (t.skip && p + 1 < n - s && normalize_label(parts[p]) == *t.skip) f = p + 1;
    std::string body;
    for (std::size_t i = f; i < n - s; ++i) {
        if (i > f) body += ", ";
        body += parts[i];
    }
    body = std::string(trim_ws(body));
    if (body.empty()) return std::nullopt;

    RowMatch m;
    m.body = std::move(body);
    m.time = st.time;
    bool own = false;
    if (self_name) {
        const std::string me = normalize_label(*self_name);
        own = std::any_of(st.hits.begin(), st.hits.end(),
                          [&](const auto& h) { return h.role != NameRole::In && normalize_label(h.text) == me; });
    }
    if (!own && t.is_self) own = true;
    if (!own) {
        auto before = std::find_if(st.hits.begin(), st.hits.end(),
                                   [](const auto& h) { return h.before_time && h.role != NameRole::In; });
        auto from = std::find_if(st.hits.begin(), st.hits.end(), [](const auto& h) { return h.role == NameRole::From; });
        if (before != st.hits.end()) {
            m.sender = before->text;
        } else if (from != st.hits.end()) {
            m.sender = from->text;
        } else if (std::any_of(st.hits.begin(), st.hits.end(),
                               [](const auto& h) { return !h.before_time && h.role != NameRole::In; })) {
            own = true;
        } else if (!t.prefix.empty() && t.prefix.front().kind == Slot::Kind::Literal &&
                   !is_self_label(t.prefix.front().text) &&
                   looks_like_person_name(parts[0])) {
            m.sender = std::string(trim_invisible(parts[0]));
        }
    }
    if (own) {
        m.is_self = true;
        m.sender = self_name.value_or("Me");
    }
    return m;
}

}  // namespace tarnwick::row_templates
