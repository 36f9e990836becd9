#include "daemon/promises/work_admission.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "core/text/programs.h"
#include "core/text/char_props.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::work_admission {

namespace {

bool is_alnum(char32_t c) { return c < 128 ? std::isalnum(static_cast<int>(c)) != 0 : text::is_alphanumeric(c); }

std::vector<std::u32string> words_of(std::string_view lower) {
    std::vector<std::u32string> out;
    std::u32string cur;
    for (char32_t c : text::to_u32(lower)) {
        if (is_alnum(c) || c == U'\'' || c == U'\u2019') {
            cur.push_back(c);
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool no_space_script(char32_t c) {
    return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF);
}

bool at_word_boundaries(std::string_view text, std::string_view phrase) {
    for (std::size_t pos = text.find(phrase); pos != std::string_view::npos; pos = text.find(phrase, pos + 1)) {
        bool before_ok = true, after_ok = true;
        if (pos > 0) {
            // Step back to the start of the character before.
            std::size_t p = pos - 1;
            while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
            std::size_t q = p;
            before_ok = !is_alnum(text::next_code_point(text, q));
        }
        if (pos + phrase.size() < text.size()) {
            std::size_t q = pos + phrase.size();
            after_ok = !is_alnum(text::next_code_point(text, q));
        }
        if (before_ok && after_ok) return true;
    }
    return false;
}

std::string_view strip_non_alnum(std::string_view s) {
    auto u = text::to_u32(s);
    std::size_t a = 0, b = u.size();
    while (a < b && !is_alnum(u[a])) ++a;
    while (b > a && !is_alnum(u[b - 1])) --b;
    // Map back to bytes.
    std::size_t start = 0, idx = 0, pos = 0;
    std::size_t end = s.size();
    while (pos < s.size()) {
        if (idx == a) start = pos;
        if (idx == b) {
            end = pos;
            break;
        }
        text::next_code_point(s, pos);
        ++idx;
    }
    if (idx == a && a == u.size()) start = s.size();
    return s.substr(start, end >= start ? end - start : 0);
}

}  // namespace

std::string_view refusal_name(WorkRefusal r) {
    static constexpr std::array<std::string_view, 11> kNames = {
        "tarnwick_surface", "terminal",       "question",        "one_word",     "subject_line",  "link",
        "first_person",     "account_notice", "promotion_favor", "already_done", "owed_by_others"};
    return kNames[static_cast<std::size_t>(r)];
}

Result<Verdict> check_source(db::Connection& c, std::string_view snapshot_id) {
    const auto place = TW_TRY(db::snapshot_place(c, snapshot_id));
    if (!place) return Verdict{};
    const std::string app = text::to_lower(place->app);
    const std::string url = text::to_lower(place->url.value_or(""));
    const bool own = app.find("tarnwick") != std::string::npos || url.starts_with("tarnwick://");
    if (own && !url.starts_with("tarnwick://meeting/")) return Verdict{WorkRefusal::tarnwick_surface};
    // The program table's terminals, and any other program named a terminal.
    if (text::is_terminal(app) || app.find("terminal") != std::string::npos) return Verdict{WorkRefusal::terminal};
    return Verdict{};
}

Verdict check_text(std::string_view text_in) {
    const std::string_view trimmed = text::trim_ws(text_in);
    const std::string lower = text::to_lower(trimmed);
    if (!trimmed.empty()) {
        const auto u = text::to_u32(trimmed);
        if (u.back() == U'?' || u.back() == U'\uFF1F') return WorkRefusal::question;
    }
    const auto words = words_of(lower);
    std::size_t dense = 0;
    for (char32_t c : text::to_u32(trimmed))
        if (no_space_script(c)) ++dense;
    if (words.size() <= 1 && dense < 4) return WorkRefusal::one_word;
    for (std::size_t pos = 0; pos <= lower.size();) {
        auto sep = lower.find(" - ", pos);
        std::string_view piece = std::string_view(lower).substr(pos, sep == std::string::npos ? std::string::npos
                                                                                                : sep - pos);
        piece = strip_non_alnum(text::trim_ws(piece));
        bool spaced = false;
        for (char32_t c : text::to_u32(piece)) spaced = spaced || text::is_white_space(c);
        if (!piece.empty() && !spaced) {
            auto at = piece.find('@');
            if (at != std::string_view::npos && piece.find('.', at + 1) != std::string_view::npos)
                return WorkRefusal::subject_line;
        }
        if (sep == std::string::npos) break;
        pos = sep + 3;
    }
    for (const char* s : {" - gmail", " - mail", " - outlook", " - tarnwick mail"})
        if (lower.find(s) != std::string::npos) return WorkRefusal::subject_line;
    if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos)
        return WorkRefusal::link;
    static const std::array<std::u32string_view, 14> kFirst = {
        U"i", U"we", U"vi", U"ja", U"i'm", U"jag", U"yes", U"i'll", U"i\u2019m", U"we'll", U"i\u2019ll",
        U"here's", U"we\u2019ll", U"here\u2019s"};
    if (!words.empty())
        for (auto f : kFirst)
            if (words.front() == f) return WorkRefusal::first_person;
    return std::nullopt;
}

bool is_completion_notice(std::string_view t) {
    const std::string lower = text::to_lower(t);
    for (const char* p : {"all parties have completed", "your document has been completed", "has been signed by all parties",
                          "signed by all parties", "you have signed", "payment received", "we received your payment",
                          "thank you for your payment", "your payment was successful", "alla parter har signerat",
                          "betalningen har mottagits"})
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

Verdict check_noise(std::string_view text_in, std::string_view quote) {
    const std::string lower = text::to_lower(text_in);
    for (const char* p : {"retweet", "f4f", "follow back", "follow for follow", "upvote", "like and share",
                          "like and comment"})
        if (at_word_boundaries(lower, p)) return WorkRefusal::promotion_favor;
    for (const char* p : {"mfa", "2fa", "two-factor", "two factor", "multi-factor", "multi factor", "verify your email",
                          "verify your account", "verify your identity", "verify your phone", "confirm your email",
                          "reset your password", "verifiera din e-post"})
        if (at_word_boundaries(lower, p)) return WorkRefusal::account_notice;
    const std::string q = text::to_lower(text::trim_ws(quote));
    for (std::string_view prefix : {std::string_view("step "), std::string_view("steg ")}) {
        if (!std::string_view(q).starts_with(prefix)) continue;
        std::size_t i = prefix.size(), digits = 0;
        while (i < q.size() && q[i] >= '0' && q[i] <= '9') ++i, ++digits;
        if (digits > 0 && i < q.size() && q[i] == ':') return WorkRefusal::account_notice;
    }
    if (q.find("complete the following steps") != std::string::npos) return WorkRefusal::account_notice;
    if (is_completion_notice(quote)) return WorkRefusal::already_done;
    return std::nullopt;
}

Result<Verdict> admit(db::Connection& c, std::string_view snapshot_id, std::string_view text, std::string_view quote) {
    if (auto r = TW_TRY(check_source(c, snapshot_id))) return Verdict{r};
    if (auto r = check_text(text)) return Verdict{r};
    return Verdict{check_noise(text, quote)};
}

Result<Verdict> check_loop(db::Connection& c, std::string_view loop_id) {
    auto st = TW_TRY(c.cached(
        "SELECT COALESCE(json_extract(evidence_snapshot_ids,'$[0]'),''), summary, "
        "COALESCE(json_extract(promise_json,'$.evidence[0].quote'),evidence,''), "
        "COALESCE(json_extract(promise_json,'$.owner'),'user'), confirmed_at IS NOT NULL OR source_kind='user' "
        "FROM open_loops WHERE loop_id=?1"));
    TW_TRY(st.bind(1, loop_id));
    if (!TW_TRY(st.step())) return Verdict{};
    const std::string snapshot = TW_TRY(st.text(0));
    const std::string summary = TW_TRY(st.text(1));
    const std::string quote = TW_TRY(st.text(2));
    const std::string owner = TW_TRY(st.text(3));
    const bool confirmed = TW_TRY(st.int64(4)) != 0;
    st = db::Statement();
    if (confirmed) return Verdict{};
    if (owner != "user") return Verdict{WorkRefusal::owed_by_others};
    return admit(c, snapshot, summary, quote);
}

}  // namespace tarnwick::work_admission
