#include "gui/shell/analytics_outbox.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "base/fs.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"

namespace tarnwick::gui::analytics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Properties whose value is a text the user wrote or read (a field, a
// selection, a dictation, a prompt): never kept on disk, whatever their size.
constexpr std::array<std::string_view, 10> kTextProperties = {
    "text", "field_text", "selection", "transcript", "prompt", "instruction", "output", "draft", "content", "snippet"};

bool names_a_text(std::string_view key) {
    for (auto k : kTextProperties)
        if (k == key) return true;
    return false;
}

json withheld(const std::string& s) { return "[withheld: " + std::to_string(s.size()) + " bytes]"; }

void withhold_long_strings(json& v) {
    if (v.is_string()) {
        if (v.get_ref<const std::string&>().size() > kOutboxMaxString) v = withheld(v.get_ref<const std::string&>());
    } else if (v.is_array() || v.is_object()) {
        for (auto& child : v) withhold_long_strings(child);
    }
}

std::size_t line_bytes(const json& event) { return event.dump(-1, ' ', false, json::error_handler_t::replace).size() + 1; }

template <class T>
bool read_number(std::string_view& s, std::size_t digits, T& out) {
    if (s.size() < digits) return false;
    auto r = std::from_chars(s.data(), s.data() + digits, out);
    if (r.ec != std::errc() || r.ptr != s.data() + digits) return false;
    s.remove_prefix(digits);
    return true;
}

bool take(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> hms{ms - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+00:00", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                  static_cast<int>(hms.subseconds().count()));
    return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (!read_number(s, 4, y) || !take(s, '-') || !read_number(s, 2, mo) || !take(s, '-') || !read_number(s, 2, d))
        return std::nullopt;
    if (s.empty() || (s.front() != 'T' && s.front() != 't' && s.front() != ' ')) return std::nullopt;
    s.remove_prefix(1);
    if (!read_number(s, 2, h) || !take(s, ':') || !read_number(s, 2, mi) || !take(s, ':') || !read_number(s, 2, se))
        return std::nullopt;
    nanoseconds frac{0};
    if (take(s, '.')) {
        std::size_t n = 0;
        std::int64_t scale = 100000000, value = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
            if (scale > 0) value += (s[n] - '0') * scale;
            scale /= 10;
            ++n;
        }
        if (n == 0) return std::nullopt;
        s.remove_prefix(n);
        frac = nanoseconds(value);
    }
    minutes offset{0};
    if (take(s, 'Z') || take(s, 'z')) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        const int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        unsigned oh = 0, om = 0;
        if (!read_number(s, 2, oh) || !take(s, ':') || !read_number(s, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = minutes(sign * static_cast<int>(oh * 60 + om));
    } else {
        return std::nullopt;
    }
    if (!s.empty()) return std::nullopt;
    const year_month_day ymd{year{y}, month{mo}, day{d}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + frac - offset;
    return time_point_cast<system_clock::duration>(t);
}

json queued_copy(const json& envelope, std::chrono::system_clock::time_point captured) {
    json copy = envelope.is_object() ? envelope : json::object();
    json& props = copy["properties"];
    if (!props.is_object()) props = json::object();
    for (auto& [key, value] : props.items())
        if (names_a_text(key) && !value.is_null()) value = value.is_string() ? withheld(value.get<std::string>()) : json("[withheld]");
    withhold_long_strings(props);
    // What is left (titles, app names, error texts) stays on disk until it
    // is sent: secrets in it are masked as the store masks them.
    redact::redact_json(*redact::Redactor::shared(true), props);
    props["telemetry_queued"] = true;
    copy["timestamp"] = rfc3339_utc(captured);
    return copy;
}

std::vector<json> read_outbox(const fs::path& file, std::chrono::system_clock::time_point now) {
    std::vector<json> out;
    auto text = try_read_file(file);
    if (!text || !text::is_valid_utf8(*text)) return out;
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        auto uuid = j.find("uuid");
        auto ts = j.find("timestamp");
        if (uuid == j.end() || !uuid->is_string() || ts == j.end() || !ts->is_string()) continue;
        auto at = parse_rfc3339(ts->get_ref<const std::string&>());
        if (!at || now - *at > kOutboxMaxAge) continue;
        out.push_back(std::move(j));
    }
    return out;
}

Result<void> write_outbox(const fs::path& file, const std::vector<json>& events) {
    std::error_code ec;
    if (events.empty()) {
        fs::remove(file, ec);
        if (ec) return fail(ec.message(), "io");
        return {};
    }
    std::string text;
    for (const auto& e : events) {
        text += e.dump(-1, ' ', false, json::error_handler_t::replace);
        text += '\n';
    }
    return write_file_atomic(file, text, fs::perms::owner_read | fs::perms::owner_write);
}

bool append_bounded(std::vector<json>& events, json event) {
    if (line_bytes(event) > kOutboxMaxEventBytes) return false;
    events.push_back(std::move(event));
    std::size_t total = 0;
    for (const auto& e : events) total += line_bytes(e);
    std::size_t drop = 0;
    while (events.size() - drop > kOutboxMaxEvents || total > kOutboxMaxBytes) {
        total -= line_bytes(events[drop]);
        ++drop;
    }
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(drop));
    return true;
}

}  // namespace tarnwick::gui::analytics
