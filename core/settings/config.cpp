#include "core/settings/config.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/settings/byok.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"

namespace stdfs = std::filesystem;

namespace tarnwick::config {

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) out += fmt::format("\\u{:04X}", ch);
                else out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}


namespace {

// A folder the platform cannot supply is replaced by ".", as the other
// programs sharing these files do.
stdfs::path or_dot(const Result<stdfs::path>& p) { return p && !p->empty() ? *p : stdfs::path("."); }

bool exists_quietly(const stdfs::path& p) {
    std::error_code ec;
    auto st = stdfs::status(p, ec);
    return !ec && stdfs::exists(st);
}

Error fs_error(const std::error_code& ec) { return Error(ec.message(), "io"); }

// ---- reading ---------------------------------------------------------------

const char* type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return "a date or time";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        default: return "nothing";
    }
}

Error bad_value(std::string_view key, const toml::node& n, std::string_view expected) {
    return Error(fmt::format("invalid value for `{}` at line {}: expected {}, found {}", key,
                             n.source().begin.line, expected, type_name(n)),
                 "parse");
}

Result<std::string> read_string(std::string_view key, const toml::node& n) {
    if (auto s = n.value_exact<std::string>()) return *s;
    return fail(bad_value(key, n, "a string"));
}

Result<bool> read_bool(std::string_view key, const toml::node& n) {
    if (auto b = n.value_exact<bool>()) return *b;
    return fail(bad_value(key, n, "a boolean"));
}

Result<std::uint64_t> read_unsigned(std::string_view key, const toml::node& n, std::uint64_t max) {
    auto i = n.value_exact<std::int64_t>();
    std::string expected = fmt::format("an integer from 0 to {}", max);
    if (!i) return fail(bad_value(key, n, expected));
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max)
        return fail(Error(fmt::format("invalid value for `{}` at line {}: {} is out of range, expected {}",
                                      key, n.source().begin.line, *i, expected),
                          "parse"));
    return static_cast<std::uint64_t>(*i);
}

Result<std::vector<blacklist::BlacklistRule>> read_rules(const toml::node& n) {
    const auto* arr = n.as_array();
    if (!arr) return fail(bad_value("capture_blacklist", n, "an array of tables"));
    std::vector<blacklist::BlacklistRule> rules;
    std::size_t index = 0;
    for (const auto& el : *arr) {
        ++index;
        const auto* t = el.as_table();
        if (!t)
            return fail(Error(fmt::format("invalid rule {} of `capture_blacklist` at line {}: expected a "
                                          "table with `kind` and `pattern`, found {}",
                                          index, el.source().begin.line, type_name(el)),
                              "parse"));
        blacklist::BlacklistRule rule;
        for (auto [field, slot] : {std::pair{"kind", &rule.kind}, std::pair{"pattern", &rule.pattern}}) {
            const auto* v = t->get(field);
            if (!v)
                return fail(Error(fmt::format("missing field `{}` in rule {} of `capture_blacklist` at line {}",
                                              field, index, el.source().begin.line),
                                  "parse"));
            auto s = v->value_exact<std::string>();
            if (!s)
                return fail(Error(fmt::format("invalid value for `{}` in rule {} of `capture_blacklist` at "
                                              "line {}: expected a string, found {}",
                                              field, index, v->source().begin.line, type_name(*v)),
                                  "parse"));
            *slot = *s;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

// The stored keys, in the order they are written.
// Clock and Mode are texts with a form of their own, checked when read so
// that a value the daemon would misread is named instead of followed.
enum class Kind { Path, Text, Clock, Mode, U64, U16, U32, Bool, Rules };
struct KeyDef {
    std::string_view name;
    Kind kind;
};
constexpr KeyDef KEYS[] = {
    {"db_path", Kind::Path},
    {"identity_path", Kind::Path},
    {"log_dir", Kind::Path},
    {"capture_interval_ms", Kind::U64},
    {"flush_interval_ms", Kind::U64},
    {"coalesce_window_secs", Kind::U64},
    {"working_memory_capacity", Kind::U64},
    {"enable_vector_search", Kind::Bool},
    {"mcp_port", Kind::U16},
    {"capture_blacklist", Kind::Rules},
    {"nudges_enabled", Kind::Bool},
    {"meeting_briefs_enabled", Kind::Bool},
    {"morning_brief_enabled", Kind::Bool},
    {"morning_brief_time", Kind::Clock},
    {"evening_wrap_enabled", Kind::Bool},
    {"evening_wrap_time", Kind::Clock},
    {"morning_brief_prompt", Kind::Text},
    {"evening_wrap_prompt", Kind::Text},
    {"capture_window_weekday_mode", Kind::Mode},
    {"capture_window_weekday_start", Kind::Clock},
    {"capture_window_weekday_end", Kind::Clock},
    {"capture_window_weekend_mode", Kind::Mode},
    {"capture_window_weekend_start", Kind::Clock},
    {"capture_window_weekend_end", Kind::Clock},
    {"redact_sensitive", Kind::Bool},
    {"reduce_visual_effects", Kind::Bool},
    {"caret_sounds_enabled", Kind::Bool},
    {"notification_sound_enabled", Kind::Bool},
    {"clipboard_capture_enabled", Kind::Bool},
    {"builtin_rules_version", Kind::U32},
};
// Deployment keys: optional, written only when they differ from the default.
constexpr std::string_view DEPLOYMENT_KEYS[] = {"gateway_base_url", "account_service_base_url",
                                                "gateway_api_key", "model_hub_base_url",
                                                "feedback_base_url"};

// A stored value of a Config, for reading, rendering and comparing.
using Value = std::variant<std::string, std::uint64_t, bool, std::vector<blacklist::BlacklistRule>>;

struct FieldRef {
    Config& c;
    void set(std::string_view key, Value v) {
        auto str = [&]() { return std::get<std::string>(v); };
        auto num = [&]() { return std::get<std::uint64_t>(v); };
        auto flag = [&]() { return std::get<bool>(v); };
        if (key == "db_path") c.db_path = str();
        else if (key == "identity_path") c.identity_path = str();
        else if (key == "log_dir") c.log_dir = str();
        else if (key == "capture_interval_ms") c.capture_interval_ms = num();
        else if (key == "flush_interval_ms") c.flush_interval_ms = num();
        else if (key == "coalesce_window_secs") c.coalesce_window_secs = num();
        else if (key == "working_memory_capacity") c.working_memory_capacity = num();
        else if (key == "enable_vector_search") c.enable_vector_search = flag();
        else if (key == "mcp_port") c.mcp_port = static_cast<std::uint16_t>(num());
        else if (key == "capture_blacklist") c.capture_blacklist = std::get<std::vector<blacklist::BlacklistRule>>(v);
        else if (key == "nudges_enabled") c.nudges_enabled = flag();
        else if (key == "meeting_briefs_enabled") c.meeting_briefs_enabled = flag();
        else if (key == "morning_brief_enabled") c.morning_brief_enabled = flag();
        else if (key == "morning_brief_time") c.morning_brief_time = str();
        else if (key == "evening_wrap_enabled") c.evening_wrap_enabled = flag();
        else if (key == "evening_wrap_time") c.evening_wrap_time = str();
        else if (key == "morning_brief_prompt") c.morning_brief_prompt = str();
        else if (key == "evening_wrap_prompt") c.evening_wrap_prompt = str();
        else if (key == "capture_window_weekday_mode") c.capture_window_weekday_mode = str();
        else if (key == "capture_window_weekday_start") c.capture_window_weekday_start = str();
        else if (key == "capture_window_weekday_end") c.capture_window_weekday_end = str();
        else if (key == "capture_window_weekend_mode") c.capture_window_weekend_mode = str();
        else if (key == "capture_window_weekend_start") c.capture_window_weekend_start = str();
        else if (key == "capture_window_weekend_end") c.capture_window_weekend_end = str();
        else if (key == "redact_sensitive") c.redact_sensitive = flag();
        else if (key == "reduce_visual_effects") c.reduce_visual_effects = flag();
        else if (key == "caret_sounds_enabled") c.caret_sounds_enabled = flag();
        else if (key == "notification_sound_enabled") c.notification_sound_enabled = flag();
        else if (key == "clipboard_capture_enabled") c.clipboard_capture_enabled = flag();
        else if (key == "builtin_rules_version") c.builtin_rules_version = static_cast<std::uint32_t>(num());
        else if (key == "gateway_base_url") c.gateway_base_url = str();
        else if (key == "account_service_base_url") c.account_service_base_url = str();
        else if (key == "gateway_api_key") c.gateway_api_key = str();
        else if (key == "model_hub_base_url") c.model_hub_base_url = str();
        else if (key == "feedback_base_url") c.feedback_base_url = str();
    }
};

Value get_value(const Config& c, std::string_view key) {
    if (key == "db_path") return c.db_path.string();
    if (key == "identity_path") return c.identity_path.string();
    if (key == "log_dir") return c.log_dir.string();
    if (key == "capture_interval_ms") return c.capture_interval_ms;
    if (key == "flush_interval_ms") return c.flush_interval_ms;
    if (key == "coalesce_window_secs") return c.coalesce_window_secs;
    if (key == "working_memory_capacity") return c.working_memory_capacity;
    if (key == "enable_vector_search") return c.enable_vector_search;
    if (key == "mcp_port") return std::uint64_t{c.mcp_port};
    if (key == "capture_blacklist") return c.capture_blacklist;
    if (key == "nudges_enabled") return c.nudges_enabled;
    if (key == "meeting_briefs_enabled") return c.meeting_briefs_enabled;
    if (key == "morning_brief_enabled") return c.morning_brief_enabled;
    if (key == "morning_brief_time") return c.morning_brief_time;
    if (key == "evening_wrap_enabled") return c.evening_wrap_enabled;
    if (key == "evening_wrap_time") return c.evening_wrap_time;
    if (key == "morning_brief_prompt") return c.morning_brief_prompt;
    if (key == "evening_wrap_prompt") return c.evening_wrap_prompt;
    if (key == "capture_window_weekday_mode") return c.capture_window_weekday_mode;
    if (key == "capture_window_weekday_start") return c.capture_window_weekday_start;
    if (key == "capture_window_weekday_end") return c.capture_window_weekday_end;
    if (key == "capture_window_weekend_mode") return c.capture_window_weekend_mode;
    if (key == "capture_window_weekend_start") return c.capture_window_weekend_start;
    if (key == "capture_window_weekend_end") return c.capture_window_weekend_end;
    if (key == "redact_sensitive") return c.redact_sensitive;
    if (key == "reduce_visual_effects") return c.reduce_visual_effects;
    if (key == "caret_sounds_enabled") return c.caret_sounds_enabled;
    if (key == "notification_sound_enabled") return c.notification_sound_enabled;
    if (key == "clipboard_capture_enabled") return c.clipboard_capture_enabled;
    if (key == "builtin_rules_version") return std::uint64_t{c.builtin_rules_version};
    if (key == "gateway_base_url") return c.gateway_base_url;
    if (key == "account_service_base_url") return c.account_service_base_url;
    if (key == "model_hub_base_url") return c.model_hub_base_url;
    if (key == "feedback_base_url") return c.feedback_base_url;
    return c.gateway_api_key;
}

std::uint64_t max_of(Kind k) {
    switch (k) {
        case Kind::U16: return std::numeric_limits<std::uint16_t>::max();
        case Kind::U32: return std::numeric_limits<std::uint32_t>::max();
        default: return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
}

Result<Value> read_value(const KeyDef& def, const toml::node& n) {
    switch (def.kind) {
        case Kind::Path:
        case Kind::Text: return Value{TW_TRY(read_string(def.name, n))};
        case Kind::Clock:
        case Kind::Mode: {
            auto s = TW_TRY(read_string(def.name, n));
            const bool clock = def.kind == Kind::Clock;
            if (clock ? valid_clock_time(s) : valid_window_mode(s)) return Value{std::move(s)};
            return fail(Error(fmt::format("invalid value for `{}` at line {}: expected {}, found {}", def.name,
                                          n.source().begin.line,
                                          clock ? "a time \"HH:MM\" from 00:00 to 23:59"
                                                : "\"always\", \"never\" or \"custom\"",
                                          toml_string(s)),
                              "parse"));
        }
        case Kind::Bool: return Value{TW_TRY(read_bool(def.name, n))};
        case Kind::Rules: return Value{TW_TRY(read_rules(n))};
        default: return Value{TW_TRY(read_unsigned(def.name, n, max_of(def.kind)))};
    }
}

Result<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(Error(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                      e.source().begin.column),
                          "parse"));
    }
}

// ---- writing ---------------------------------------------------------------

std::string rule_inline(const blacklist::BlacklistRule& r) {
    return fmt::format("{{ kind = {}, pattern = {} }}", toml_string(r.kind), toml_string(r.pattern));
}

std::string render_rules(const std::vector<blacklist::BlacklistRule>& rules, std::string_view nl) {
    if (rules.empty()) return "[]";
    std::string out = "[";
    out += nl;
    for (const auto& r : rules) out += fmt::format("    {},{}", rule_inline(r), nl);
    return out + "]";
}

Result<std::string> render_value(std::string_view key, Kind kind, const Value& v, std::string_view nl) {
    switch (kind) {
        case Kind::Path:
        case Kind::Text:
        case Kind::Clock:
        case Kind::Mode: {
            const auto& s = std::get<std::string>(v);
            if (!text::is_valid_utf8(s))
                return fail(kind == Kind::Path ? Error("path contains invalid UTF-8 characters", "encode")
                                               : Error(fmt::format("`{}` contains invalid UTF-8", key), "encode"));
            return toml_string(s);
        }
        case Kind::Bool: return std::string(std::get<bool>(v) ? "true" : "false");
        case Kind::Rules: {
            for (const auto& r : std::get<std::vector<blacklist::BlacklistRule>>(v))
                if (!text::is_valid_utf8(r.kind) || !text::is_valid_utf8(r.pattern))
                    return fail(Error("a capture_blacklist rule contains invalid UTF-8", "encode"));
            return render_rules(std::get<std::vector<blacklist::BlacklistRule>>(v), nl);
        }
        default: {
            auto n = std::get<std::uint64_t>(v);
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(Error(fmt::format("out of range integral type conversion attempted: u64 value {} "
                                              "of `{}` does not fit a TOML integer",
                                              n, key),
                                  "encode"));
            return std::to_string(n);
        }
    }
}

// Does the node already hold this value (same TOML type, same value)?
bool node_equals(const toml::node& n, Kind kind, const Value& v) {
    switch (kind) {
        case Kind::Path:
        case Kind::Text:
        case Kind::Clock:
        case Kind::Mode: {
            auto s = n.value_exact<std::string>();
            return s && *s == std::get<std::string>(v);
        }
        case Kind::Bool: {
            auto b = n.value_exact<bool>();
            return b && *b == std::get<bool>(v);
        }
        case Kind::Rules: {
            auto rules = read_rules(n);
            return rules && *rules == std::get<std::vector<blacklist::BlacklistRule>>(v);
        }
        default: {
            auto i = n.value_exact<std::int64_t>();
            return i && *i >= 0 && static_cast<std::uint64_t>(*i) == std::get<std::uint64_t>(v);
        }
    }
}

// Byte offsets of (line, column) source positions; toml++ counts columns in
// code points, from 1, and region ends are one past the last character.
struct Offsets {
    std::string_view text;
    std::vector<std::size_t> line_starts{0};
    explicit Offsets(std::string_view t) : text(t) {
        for (std::size_t i = 0; i < t.size(); ++i)
            if (t[i] == '\n') line_starts.push_back(i + 1);
    }
    std::size_t at(const toml::source_position& p) const {
        if (p.line == 0 || p.line > line_starts.size()) return text.size();
        std::size_t i = line_starts[p.line - 1];
        for (std::uint32_t col = 1; col < p.column && i < text.size();) {
            ++i;
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++col;
        }
        return i;
    }
    std::size_t line_end(std::size_t off) const {  // just past the '\n' ending the line of off
        auto nl = text.find('\n', off);
        return nl == std::string_view::npos ? text.size() : nl + 1;
    }
};

struct Edit {
    std::size_t begin, end;
    std::string text;
};

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool is_header_line(std::string_view line) { return trim_ascii(line).starts_with("["); }

bool is_blacklist_array_header(std::string_view line) {
    auto t = trim_ascii(line);
    if (!t.starts_with("[[")) return false;
    auto close = t.find("]]");
    if (close == std::string_view::npos) return false;
    auto name = trim_ascii(t.substr(2, close - 2));
    return name == "capture_blacklist" || name == "\"capture_blacklist\"" || name == "'capture_blacklist'";
}

Error io_context_error(const Error& e, std::string what) {
    Error out = e;
    out.context(std::move(what));
    return out;
}

}  // namespace

// ---- forms -----------------------------------------------------------------

namespace {
// An unsigned decimal number: an optional '+', then at least one digit.
bool unsigned_number(std::string_view s, unsigned& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 9) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    return true;
}
}  // namespace

bool valid_clock_time(std::string_view text_in) {
    std::string_view t = text::trim_ws(text_in);
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned h = 0, m = 0;
    if (!unsigned_number(t.substr(0, colon), h) || !unsigned_number(t.substr(colon + 1), m)) return false;
    return h < 24 && m < 60;
}

bool valid_window_mode(std::string_view text_in) {
    std::string_view t = text::trim_ws(text_in);
    return t == "always" || t == "never" || t == "custom";
}

// ---- paths -----------------------------------------------------------------

stdfs::path data_dir() { return or_dot(platform::profile_dir()) / ".tarnwick"; }
stdfs::path app_dir() { return or_dot(platform::roaming_appdata_dir()) / "tarnwick"; }
stdfs::path config_path() { return data_dir() / "config.toml"; }
stdfs::path desktop_typing_yes_file(const stdfs::path& data_dir) { return data_dir / "desktop-typing-yes"; }
stdfs::path legacy_config_path() { return app_dir() / "config.toml"; }

Config Config::defaults() {
    Config c;
    c.db_path = app_dir() / "tarnwick.db";
    c.identity_path = data_dir() / "identity.txt";
    c.log_dir = app_dir() / "logs";
    c.llm_api_key = c.gateway_api_key;
    return c;
}

// ---- load ------------------------------------------------------------------

namespace {
// The settings file is for this user alone.
constexpr stdfs::perms kPrivateFileMode = stdfs::perms::owner_read | stdfs::perms::owner_write;
Result<platform::FileLock> lock_for_writing(const stdfs::path& config_file);
}  // namespace

Result<void> migrate_legacy_config(const stdfs::path& config_file, const stdfs::path& legacy_file) {
    if (exists_quietly(config_file)) return {};
    if (!exists_quietly(legacy_file)) return {};
    if (config_file == legacy_file) return {};
    // Copy under the writers' lock and through a sibling file and a rename,
    // so that a reader never sees a half-copied settings file.
    auto lock = TW_TRY(lock_for_writing(config_file));
    if (exists_quietly(config_file)) return {};
    auto bytes = TW_TRY(read_file(legacy_file));
    TW_TRY(write_file_atomic(config_file, bytes, kPrivateFileMode));
    log::get("tarnwick_core::config")
        .info("Migrated config to ~/.tarnwick/config.toml from={} to={}", legacy_file.string(),
              config_file.string());
    return {};
}

// A file holding only the keys the user changed is a whole settings file:
// every key left out keeps its default.
Result<Config> parse_config_text(std::string_view text) {
    auto doc = TW_TRY(parse_toml(text));
    Config cfg = Config::defaults();
    FieldRef ref{cfg};
    std::vector<std::string_view> seen;
    for (const auto& def : KEYS) {
        const toml::node* n = doc.get(def.name);
        if (!n) continue;
        ref.set(def.name, TW_TRY(read_value(def, *n)));
        seen.push_back(def.name);
    }
    for (auto key : DEPLOYMENT_KEYS)
        if (const toml::node* n = doc.get(key)) ref.set(key, TW_TRY(read_string(key, *n)));
    // A file from before the built-in rules reads as generation 0.
    if (std::find(seen.begin(), seen.end(), "builtin_rules_version") == seen.end())
        cfg.builtin_rules_version = 0;
    cfg.llm_api_key = cfg.gateway_api_key;
    cfg.llm_base_url = cfg.gateway_base_url;
    return cfg;
}

namespace {

// Keys that other parts of the program read from config.toml themselves
// (analytics, updates, help and tutorial links, the telemetry relay).
constexpr std::string_view OTHER_KEYS[] = {"analytics_host",        "analytics_project_key", "web_origin",
                                           "tutorial_videos",       "tutorial_playlist_url", "help_links",
                                           "update_server_base_url", "update_public_key",   "telemetry_relay_host"};

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::vector<UnknownKey> unknown_keys(std::string_view text) {
    std::vector<UnknownKey> out;
    auto doc = parse_toml(text);
    if (!doc) return out;
    std::vector<std::string_view> known;
    for (const auto& def : KEYS) known.push_back(def.name);
    for (auto k : DEPLOYMENT_KEYS) known.push_back(k);
    for (auto k : OTHER_KEYS) known.push_back(k);
    for (const auto& [k, v] : *doc) {
        const std::string_view name = k.str();
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        UnknownKey u{std::string(name), k.source().begin.line, std::nullopt};
        // Near enough to be a slip of the keyboard: a third of the key's
        // letters at most.
        std::size_t best = std::max<std::size_t>(2, name.size() / 3) + 1;
        const std::string lowered = text::to_lower_ascii(name);
        for (auto cand : known) {
            const std::size_t d = edit_distance(lowered, cand);
            if (d < best) {
                best = d;
                u.nearest = std::string(cand);
            }
        }
        out.push_back(std::move(u));
    }
    std::sort(out.begin(), out.end(), [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
    return out;
}

std::string unknown_key_sentence(const UnknownKey& k) {
    std::string s = fmt::format("config.toml line {}: {} is not a Tarnwick setting, so it changes nothing.", k.line,
                                k.key);
    if (k.nearest) s += fmt::format(" Did you mean {}?", *k.nearest);
    return s;
}

std::vector<std::string> unknown_key_sentences(const std::filesystem::path& config_file) {
    std::vector<std::string> out;
    if (!exists_quietly(config_file)) return out;
    auto bytes = read_file(config_file);
    if (!bytes || !text::is_valid_utf8(*bytes)) return out;
    for (const auto& k : unknown_keys(*bytes)) out.push_back(unknown_key_sentence(k));
    return out;
}

Result<Config> load_config() { return load_config_at(config_path(), legacy_config_path()); }

Result<Config> load_config_at(const stdfs::path& config_file, const stdfs::path& legacy_file) {
    TW_TRY(migrate_legacy_config(config_file, legacy_file));
    Config cfg;
    if (exists_quietly(config_file)) {
        auto bytes = TW_TRY(read_file(config_file));
        if (!text::is_valid_utf8(bytes))
            return fail(Error(fmt::format("{} is not valid UTF-8", config_file.string()), "parse"));
        cfg = TW_TRY(parse_config_text(bytes));
        cfg.capture_blacklist = blacklist::clean_user_rules(cfg.capture_blacklist, cfg.builtin_rules_version);
        cfg.builtin_rules_version = blacklist::CURRENT_BUILTIN_RULES_VERSION;
    } else {
        cfg = Config::defaults();
        cfg.llm_base_url = cfg.gateway_base_url;
        TW_TRY(save_at(cfg, config_file));
    }
    byok::apply_to_config(cfg, config_file.parent_path() / "byok.toml");
    apply_e2e_llm_override(cfg);
    return cfg;
}

// ---- save ------------------------------------------------------------------

Result<std::string> render_config(const Config& cfg) { return update_config_text("", cfg); }

Result<std::string> update_config_text(std::string_view existing, const Config& cfg) {
    auto doc = TW_TRY(parse_toml(existing));
    Offsets off(existing);
    const std::string nl = existing.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

    // Where new root keys go: after the last plain key of the root table,
    // else before the first table header, else at the end.
    std::size_t insert_at = existing.size();
    bool have_root_value = false;
    std::size_t last_root_end = 0;
    for (const auto& [k, v] : doc) {
        bool header_table = v.is_table() && !v.as_table()->is_inline();
        bool header_array = v.is_array_of_tables() && v.source().begin < k.source().begin;
        if (header_table || header_array) continue;
        have_root_value = true;
        last_root_end = std::max(last_root_end, off.line_end(off.at(v.source().end)));
    }
    if (have_root_value) {
        insert_at = last_root_end;
    } else {
        for (std::size_t i = 0; i < off.line_starts.size(); ++i) {
            std::size_t b = off.line_starts[i];
            std::size_t e = off.line_end(b);
            if (b < existing.size() && is_header_line(existing.substr(b, e - b))) {
                insert_at = b;
                break;
            }
        }
    }

    std::vector<Edit> edits;
    std::string inserted;
    auto add_line = [&](std::string_view key, const std::string& value) {
        inserted += fmt::format("{} = {}{}", key, value, nl);
    };

    auto handle = [&](std::string_view key, Kind kind, bool write_when_missing) -> Result<void> {
        Value v = get_value(cfg, key);
        std::string rendered = TW_TRY(render_value(key, kind, v, nl));
        auto it = doc.find(key);
        if (it == doc.end()) {
            if (write_when_missing) add_line(key, rendered);
            return {};
        }
        const toml::key& k = it->first;
        const toml::node& n = it->second;
        if (node_equals(n, kind, v)) return {};
        bool header_array = n.is_array_of_tables() && n.source().begin < k.source().begin;
        bool header_table = n.is_table() && !n.as_table()->is_inline();
        if (header_array || header_table) {
            // Rules written as [[capture_blacklist]] sections (or a stray
            // [section] of that name): drop those sections and write the new
            // list as a root key.
            for (std::size_t i = 0; i < off.line_starts.size(); ++i) {
                std::size_t b = off.line_starts[i];
                if (b >= existing.size()) break;
                std::size_t e = off.line_end(b);
                auto line = existing.substr(b, e - b);
                bool ours = is_blacklist_array_header(line) ||
                            (header_table && trim_ascii(line).starts_with("[") &&
                             trim_ascii(trim_ascii(line).substr(1)).starts_with(key));
                if (!ours) continue;
                std::size_t end = e;
                while (end < existing.size() && !is_header_line(existing.substr(end, off.line_end(end) - end)))
                    end = off.line_end(end);
                edits.push_back({b, end, ""});
                i = static_cast<std::size_t>(std::upper_bound(off.line_starts.begin(), off.line_starts.end(),
                                                              end - 1) -
                                             off.line_starts.begin()) -
                    1;
            }
            add_line(key, rendered);
            return {};
        }
        edits.push_back({off.at(n.source().begin), off.at(n.source().end), rendered});
        return {};
    };

    for (const auto& def : KEYS) TW_TRY(handle(def.name, def.kind, true));
    Config defaults;
    for (auto key : DEPLOYMENT_KEYS) {
        bool differs = get_value(cfg, key) != get_value(defaults, key);
        TW_TRY(handle(key, Kind::Text, differs));
    }

    if (!inserted.empty()) {
        std::string prefix;
        if (insert_at > 0 && existing[insert_at - 1] != '\n') prefix = nl;
        edits.push_back({insert_at, insert_at, prefix + inserted});
    }
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    std::string out(existing);
    for (const auto& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
    return out;
}

Result<void> save(const Config& cfg) { return save_at(cfg, config_path()); }

namespace {

stdfs::path lock_path_for(const stdfs::path& config_file) {
    stdfs::path p = config_file;
    p += ".lock";
    return p;
}

// One writer at a time across processes; readers need no lock because the
// file is only ever replaced by a rename.
Result<platform::FileLock> lock_for_writing(const stdfs::path& config_file) {
    std::error_code ec;
    stdfs::create_directories(config_file.parent_path(), ec);
    if (ec) return fail(fs_error(ec));
    auto lock = platform::FileLock::lock(lock_path_for(config_file), std::chrono::seconds(10));
    if (!lock) return fail(io_context_error(lock.error(), "settings are being written by another program"));
    return lock;
}

// The current text of the file ("" when absent), refusing text that cannot
// be edited safely.
Result<std::optional<std::string>> current_text(const stdfs::path& config_file) {
    if (!exists_quietly(config_file)) return std::optional<std::string>();
    auto bytes = TW_TRY(read_file(config_file));
    if (!text::is_valid_utf8(bytes))
        return fail(Error(fmt::format("{} is not valid UTF-8; it was left unchanged", config_file.string()),
                          "parse"));
    return std::optional<std::string>(std::move(bytes));
}

Result<void> write_locked(const Config& cfg, const stdfs::path& config_file,
                          const std::optional<std::string>& existing) {
    std::string out;
    std::optional<stdfs::perms> mode;
    if (existing) {
        auto updated = update_config_text(*existing, cfg);
        if (!updated)
            return fail(io_context_error(updated.error(), fmt::format("{} could not be read, so it was left unchanged",
                                                                      config_file.string())));
        out = std::move(*updated);
        std::error_code ec;
        // The user's own permission bits are kept; the settings are never
        // readable or writable by other accounts.
        mode = stdfs::status(config_file, ec).permissions() & stdfs::perms::owner_all;
        if (ec) mode = kPrivateFileMode;
    } else {
        out = TW_TRY(render_config(cfg));
        mode = kPrivateFileMode;
    }
    // Never write text that would not read back as exactly these settings
    // (for example a hand-written file whose layout the editor cannot follow).
    auto back = parse_config_text(out);
    bool same = back.has_value();
    for (const auto& def : KEYS) same = same && get_value(*back, def.name) == get_value(cfg, def.name);
    for (auto key : DEPLOYMENT_KEYS) same = same && get_value(*back, key) == get_value(cfg, key);
    if (!same)
        return fail(Error(fmt::format("{} could not be updated in place without changing other settings; it was "
                                      "left unchanged{}",
                                      config_file.string(), back ? "" : ": " + back.error().message()),
                          "encode"));
    return write_file_atomic(config_file, out, mode);
}

}  // namespace

Result<void> save_at(const Config& cfg, const stdfs::path& config_file) {
    auto lock = TW_TRY(lock_for_writing(config_file));
    auto existing = TW_TRY(current_text(config_file));
    return write_locked(cfg, config_file, existing);
}

Result<Config> update(const std::function<void(Config&)>& change) { return update_at(config_path(), change); }

Result<Config> update_at(const stdfs::path& config_file, const std::function<void(Config&)>& change) {
    auto lock = TW_TRY(lock_for_writing(config_file));
    auto existing = TW_TRY(current_text(config_file));
    Config cfg = Config::defaults();
    if (existing) {
        cfg = TW_TRY(parse_config_text(*existing));
        cfg.capture_blacklist = blacklist::clean_user_rules(cfg.capture_blacklist, cfg.builtin_rules_version);
        cfg.builtin_rules_version = blacklist::CURRENT_BUILTIN_RULES_VERSION;
    }
    change(cfg);
    TW_TRY(write_locked(cfg, config_file, existing));
    byok::apply_to_config(cfg, config_file.parent_path() / "byok.toml");
    apply_e2e_llm_override(cfg);
    return cfg;
}

// ---- test mode ---------------------------------------------------------------

namespace {
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}
}  // namespace

bool is_e2e_mode() {
    auto v = env_text("TARNWICK_E2E");
    if (!v) return false;
    std::string t = text::to_lower_ascii(text::trim_ws(*v));
    // Only an explicit yes turns test mode on; "off", "n", "00" and anything
    // unexpected leave the product talking to its real services.
    return t == "1" || t == "true" || t == "yes" || t == "on";
}

namespace {
std::optional<std::string> e2e_url(const char* name) {
    if (!is_e2e_mode()) return std::nullopt;
    auto v = env_text(name);
    if (!v) return std::nullopt;
    std::string t(text::trim_ws(*v));
    while (!t.empty() && t.back() == '/') t.pop_back();
    if (t.empty()) return std::nullopt;
    return t;
}
}  // namespace

std::optional<std::string> e2e_llm_base_url() { return e2e_url("TARNWICK_E2E_LLM_BASE_URL"); }

std::string model_hub_base_url(const Config& cfg) {
    if (is_e2e_mode()) return e2e_url("TARNWICK_E2E_MODEL_HUB_URL").value_or("");
    return cfg.model_hub_base_url;
}

std::string service_base_url(const Config& cfg) {
    if (auto e2e = e2e_llm_base_url()) return *e2e;
    return cfg.gateway_base_url;
}

std::optional<AnalyticsCapture> analytics_capture(const std::filesystem::path& config_file) {
    if (is_e2e_mode()) return std::nullopt;
    const auto text = try_read_file(config_file);
    if (!text) return std::nullopt;
    toml::table t;
    try {
        t = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    std::string host(text::trim_ws(t["analytics_host"].value_or(std::string())));
    const std::string key(text::trim_ws(t["analytics_project_key"].value_or(std::string())));
    if (host.empty() || key.empty()) return std::nullopt;
    if (host.find("://") == std::string::npos) host = "https://" + host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return AnalyticsCapture{host + "/capture/", key};
}

std::string feedback_base_url(const Config& cfg) {
    std::string base = is_e2e_mode() ? e2e_llm_base_url().value_or("") : cfg.feedback_base_url;
    while (base.ends_with('/')) base.pop_back();
    return base;
}

void apply_e2e_llm_override(Config& cfg) {
    if (auto e2e = e2e_llm_base_url()) {
        cfg.llm_provider = "openai_compat";
        cfg.llm_base_url = *e2e;
    }
}

}  // namespace tarnwick::config
