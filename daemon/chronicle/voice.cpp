#include "daemon/chronicle/voice.h"

#include <array>
#include <cctype>
#include <optional>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "daemon/chronicle/logs.h"
#include "daemon/db/inline_outputs.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::chronicle {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

bool has_digit(std::string_view s) {
    for (char ch : s)
        if (ch >= '0' && ch <= '9') return true;
    return false;
}

bool voice_contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string cut_bytes(std::string_view s, std::size_t n) { return std::string(text::truncate_bytes(s, n)); }

// Index of the first case-insensitive (ASCII) occurrence of `needle`.
std::size_t ifind(std::string_view hay, std::string_view needle) {
    if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (text::iequals_ascii(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// RFC 3339 date-time ("2025-03-04T09:15:00+01:00", "Z", optional fraction)
// as whole Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || s.size() < 20) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
        s[16] != ':')
        return std::nullopt;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        auto oh = num(i + 1, 2), om = num(i + 4, 2);
        if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    date::year_month_day ymd{date::year(*y), date::month(static_cast<unsigned>(*mo)),
                             date::day(static_cast<unsigned>(*d))};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    return days * 86400 + *h * 3600 + *mi * 60 + *se - offset;
}

// Runs one source's query and feeds each readable content to `take` until
// it says stop.
template <class Take>
void each_content(db::Connection& c, std::string_view label, db::MessagingSurface surface, std::int64_t since,
                  std::int64_t limit, Take take) {
    if (auto r = db::each_messaging_content(c, surface, since, limit, take); !r)
        logs::chronicle().warn("{} messaging samples failed: {}", label, r.error().message());
}

constexpr std::size_t kPerSource = 5;

}  // namespace

bool looks_like_time_line(std::string_view line) {
    return line.size() <= 29 && has_digit(line) &&
           (voice_contains(line, ":") || voice_contains(line, "AM") || voice_contains(line, "PM") || voice_contains(line, "ago"));
}

std::vector<MessagingSample> gmail_samples(std::string_view content, std::string_view email) {
    std::size_t at = ifind(content, email);
    if (email.empty() || at == std::string_view::npos) return {};
    std::string body;
    bool started = false;
    for (std::string_view raw : lines_of(content.substr(at + email.size()))) {
        if (body.size() >= 400) break;
        std::string_view line = text::trim_ws(raw);
        if (line.empty()) continue;
        if (line.starts_with(">") || (line.size() >= 3 && line.starts_with("On ") && voice_contains(line, "wrote:"))) break;
        if (!started && ((line.size() > 2 && (line.starts_with("To:") || line.starts_with("Cc:"))) ||
                         (line.size() >= 8 && line.starts_with("Subject:")) ||
                         (line.size() >= 5 && (line.starts_with("Date:") || line.starts_with("From:")))))
            continue;
        if (!body.empty()) body += ' ';
        body += line;
        started = true;
    }
    std::string cut(text::trim_ws(cut_bytes(body, 400)));
    if (cut.size() < 20) return {};
    return {{std::move(cut), "gmail"}};
}

std::vector<MessagingSample> slack_samples(std::string_view content, std::string_view name) {
    static const std::array<std::string_view, 12> actions = {
        "Pin",    "Edit",         "Save",         "Reply",          "Share",          "Delete",
        "Thread", "Copy link",    "Add reaction", "More actions",   "Mark as unread", "Forward message"};
    std::vector<MessagingSample> out;
    if (name.empty()) return out;
    auto lines = lines_of(content);
    std::size_t i = 0;
    while (i < lines.size()) {
        if (text::trim_ws(lines[i]) != name) {
            ++i;
            continue;
        }
        std::size_t msg = i + 1, step = 2;
        if (msg < lines.size() && looks_like_time_line(lines[msg])) {
            msg = i + 2;
            step = 3;
        }
        if (msg < lines.size()) {
            std::string_view m = text::trim_ws(lines[msg]);
            bool action = false;
            for (auto a : actions) action = action || m == a;
            if (m.size() >= 3 && m.size() <= 300 && !looks_like_time_line(m) && !action)
                out.push_back({std::string(m), "slack"});
        }
        i += step;
    }
    return out;
}

std::vector<MessagingSample> whatsapp_samples(std::string_view content) {
    std::vector<MessagingSample> out;
    auto lines = lines_of(content);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view stamp = text::trim_ws(lines[i]);
        const bool tick = voice_contains(stamp, "\u2713") || voice_contains(stamp, "\u2714");
        if (!(tick && has_digit(stamp) && stamp.size() < 30 &&
              (voice_contains(stamp, ":") || voice_contains(stamp, "AM") || voice_contains(stamp, "PM"))))
            continue;
        std::string_view m = text::trim_ws(lines[i - 1]);
        if (m.size() >= 3 && m.size() <= 200 && !looks_like_time_line(m)) out.push_back({std::string(m), "whatsapp"});
    }
    return out;
}

std::vector<MessagingSample> sample_messaging_texts(db::Connection& c, std::int64_t since, std::string_view name,
                                                    std::string_view email) {
    std::vector<MessagingSample> out;
    auto add = [&](std::vector<MessagingSample>& source, std::vector<MessagingSample> found) {
        for (auto& s : found) {
            if (source.size() >= kPerSource) return false;
            source.push_back(std::move(s));
        }
        return source.size() < kPerSource;
    };
    std::vector<MessagingSample> gmail, slack, whatsapp;
    if (!email.empty())
        each_content(c, "Gmail", db::MessagingSurface::gmail, since, 15, [&](const std::string& content) { return add(gmail, gmail_samples(content, email)); });
    if (!name.empty())
        each_content(c, "Slack", db::MessagingSurface::slack, since, 20, [&](const std::string& content) { return add(slack, slack_samples(content, name)); });
    each_content(c, "WhatsApp", db::MessagingSurface::whatsapp_desktop, since, 20,
                 [&](const std::string& content) { return add(whatsapp, whatsapp_samples(content)); });
    for (auto* part : {&gmail, &slack, &whatsapp})
        for (auto& s : *part) out.push_back(std::move(s));
    return out;
}

std::string normalize_voice_text(std::string_view s) {
    std::string plain;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = text::next_code_point(s, pos);
        switch (cp) {
            case U'\u2013':
            case U'\u2014': cp = U'-'; break;
            case U'\u2018':
            case U'\u2019': cp = U'\''; break;
            case U'\u201C':
            case U'\u201D': cp = U'"'; break;
            case U'\u00A0': cp = U' '; break;
            default: break;
        }
        text::append_utf8(plain, cp);
    }
    const std::string lower = text::to_lower(plain);
    std::string out;
    bool space = false;
    pos = 0;
    while (pos < lower.size()) {
        const std::size_t at = pos;
        char32_t cp = text::next_code_point(lower, pos);
        if (text::is_white_space(cp)) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out.append(lower, at, pos - at);
    }
    return out;
}

bool measure_voice_sample(std::string_view sample, const std::vector<std::string>& outputs) {
    const std::string n = normalize_voice_text(sample);
    if (text::char_count(n) < 40) return false;
    for (const auto& o : outputs)
        if (voice_contains(o, n) || voice_contains(n, o)) return true;
    return false;
}

std::string compose_draft_lines(std::string_view file_text, std::int64_t cutoff,
                                const std::vector<std::string>& outputs) {
    std::string_view t = file_text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
        t.remove_prefix(1);
    if (!t.starts_with('[')) return {};
    nlohmann::json arr = nlohmann::json::parse(t, nullptr, false);
    if (arr.is_discarded() || !arr.is_array()) return {};
    std::string out;
    for (const auto& e : arr) {
        if (!e.is_object()) continue;
        auto app = e.find("app_key"), txt = e.find("text"), at = e.find("at");
        if (app == e.end() || !app->is_string() || app->get_ref<const std::string&>().empty()) continue;
        if (txt == e.end() || !txt->is_string() || txt->get_ref<const std::string&>().empty()) continue;
        if (at == e.end() || !at->is_string()) continue;
        auto when = parse_rfc3339(at->get_ref<const std::string&>());
        if (!when || *when < cutoff) continue;
        const auto& text = txt->get_ref<const std::string&>();
        if (measure_voice_sample(text, outputs)) continue;
        if (!out.empty()) out += '\n';
        out += "[compose / " + app->get<std::string>() + "] " + text;
    }
    return out;
}

Result<VoiceSamples> load_voice_samples(db::Connection& c, std::int64_t since, std::string_view name,
                                        std::string_view email, const std::filesystem::path& identity_path,
                                        std::int64_t now) {
    VoiceSamples out;
    auto messaging = sample_messaging_texts(c, since, name, email);
    std::vector<std::string> outputs = TW_TRY(db::output_texts_since(c, since, 40, 2000));
    for (auto& o : outputs) o = normalize_voice_text(o);
    for (auto& m : messaging)
        if (!measure_voice_sample(m.text, outputs)) out.messaging.push_back(std::move(m));
    if (identity_path.has_parent_path()) {
        auto file = try_read_file(identity_path.parent_path() / "chat_voice_samples.json");
        if (file && text::is_valid_utf8(*file)) out.compose_drafts = compose_draft_lines(*file, now - 2'592'000, outputs);
    }
    return out;
}

}  // namespace tarnwick::chronicle
