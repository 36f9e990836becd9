#include "core/desktop/flags.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/log.h"
#include "core/settings/config.h"
#include "platform/known_folders.h"
#include "base/fs.h"

namespace tarnwick::flags {
namespace fs = std::filesystem;
namespace {

log::Logger logger() { return log::get("tarnwick_core::flags"); }

const FlagDef* find_flag(std::string_view name) {
    for (const auto& g : registry())
        for (const auto& f : g.flags)
            if (f.name == name) return &f;
    return nullptr;
}

// Strict JSON reading that refuses a key given twice in any object.
Result<nlohmann::json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> seen;
    std::string duplicate;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) seen.emplace_back();
        else if (ev == E::object_end) seen.pop_back();
        else if (ev == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
            duplicate = parsed.get<std::string>();
        (void)depth;
        return true;
    };
    try {
        auto j = nlohmann::json::parse(text.begin(), text.end(), cb);
        if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
        return j;
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

template <class V>
Result<std::map<std::string, V>> read_map(const nlohmann::json& j, const char* key) {
    std::map<std::string, V> out;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_object()) return fail(std::string("invalid type for `") + key + "`: expected an object");
    for (const auto& [k, v] : it->items()) {
        if constexpr (std::is_same_v<V, bool>) {
            if (!v.is_boolean()) return fail(std::string("invalid type in `") + key + "`: expected a boolean");
            out[k] = v.template get<bool>();
        } else {
            if (!v.is_string()) return fail(std::string("invalid type in `") + key + "`: expected a string");
            out[k] = v.template get<std::string>();
        }
    }
    return out;
}

}  // namespace

const std::vector<FeatureGroup>& registry() {
    static const std::vector<FeatureGroup> groups = {
        {"feature/aquarium-redesign",
         {{"aquarium_redesign", "Aquarium drop",
           "Replaces the sliding chat panel with the drop: a black pill that latches onto any screen edge, opens "
           "into a composer with glass bubbles, shows Tarnwick's messages as notifications, and opens chats in a "
           "floating chat window. Off unless switched on here or by the flag service "
           "for this install. Read once at launch, so a change takes effect on the next launch.",
           false},
          {"aquarium_windows_glass", "Drop glass lens",
           "With a hardware GL renderer and a compositing manager running, draws the drop's floating bubble with the "
           "shader lens over the desktop behind it. Off by default until the lens no longer races the page "
           "at launch (it compiles its shaders after the page has chosen CSS glass); the flag service or Settings → Debug can "
           "turn it on. Read when the drop installs, so a change takes effect on the next launch.",
           false}},
         {{"aquarium_bubble_glass", "Drop bubble glass",
           "The tint of the drop's bubbles where the system draws them as glass (tinted: 30% black in dark mode, 65% "
           "white in light mode; identity: untinted; regular: the drop's earlier glass). Not used on Linux: the page "
           "draws the bubbles itself.",
           "tinted",
           {{"tinted", "Tinted"}, {"identity", "Identity"}, {"regular", "Regular"}}},
          {"aquarium_free_drop", "Free drop",
           "What the quib floats in when the drop is out on the desktop, away from every edge: a clear glass bubble "
           "or none.",
           "glass",
           {{"glass", "Clear glass bubble"}, {"none", "No bubble"}}}}},
        {"feature/tarnwick-key-event-tap",
         {{"tarnwick_key_event_tap", "Tarnwick key chord tap",
           "Watches every keystroke and click made while the Tarnwick key is held, so the key used as a modifier "
           "never fires a rewrite or keeps a voice hold. Not used on Linux: the key poller reads the X server's key "
           "state.",
           true}},
         {}},
        {"main",
         {{"office_ax_mode", "Office accessibility mode",
           "Switches a spreadsheet program that shows its cells to assistive tools only in a screen-reader mode into "
           "that mode for about a second when it comes to the front. Not used on Linux: no such program runs here.",
           false}},
         {}},
    };
    return groups;
}

std::string remote_key(std::string_view name) {
    std::string k = "feature-" + std::string(name);
    for (auto& c : k)
        if (c == '_') c = '-';
    return k;
}

std::string_view source_name(FlagSource s) {
    switch (s) {
        case FlagSource::env: return "env";
        case FlagSource::override_: return "override";
        case FlagSource::remote: return "remote";
        case FlagSource::default_: break;
    }
    return "default";
}

std::string encode(const FlagState& s) {
    nlohmann::ordered_json j;
    j["overrides"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.overrides) j["overrides"][k] = v;
    j["remote"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.remote) j["remote"][k] = v;
    j["remote_fetched_at"] = s.remote_fetched_at ? nlohmann::ordered_json(*s.remote_fetched_at) : nullptr;
    j["settings"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.settings) j["settings"][k] = v;
    return j.dump(2);
}

Result<FlagState> decode(std::string_view text) {
    auto j = TW_TRY(parse_strict(text));
    if (!j.is_object()) return fail("invalid type: expected record FlagState");
    FlagState s;
    s.overrides = TW_TRY(read_map<bool>(j, "overrides"));
    s.remote = TW_TRY(read_map<bool>(j, "remote"));
    s.settings = TW_TRY(read_map<std::string>(j, "settings"));
    if (auto it = j.find("remote_fetched_at"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer()) return fail("invalid type for `remote_fetched_at`: expected a whole number");
        s.remote_fetched_at = it->get<std::int64_t>();
    }
    return s;
}

FlagStore::FlagStore(fs::path file) : path_(std::move(file)) {}

fs::path FlagStore::default_path() {
    if (auto cfg = config::load_config(); cfg && cfg->identity_path.has_parent_path())
        return cfg->identity_path.parent_path() / "flags.json";
    if (auto home = platform::profile_dir()) return *home / ".tarnwick" / "flags.json";
    return "flags.json";
}

FlagState FlagStore::load_file() const {
    auto text = try_read_file(path_);
    if (!text) return {};
    auto s = decode(*text);
    if (!s) {
        logger().warn("flags: {} is unreadable ({}); using defaults", path_.string(), s.error().message());
        return {};
    }
    return *s;
}

FlagState FlagStore::snapshot() {
    MutexLock l(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (cache_ && now - checked_at_ < std::chrono::seconds(1)) return *cache_;
    std::error_code ec;
    std::optional<fs::file_time_type> t;
    if (auto ft = fs::last_write_time(path_, ec); !ec) t = ft;
    if (cache_ && t == file_time_) {
        checked_at_ = now;
        return *cache_;
    }
    cache_ = load_file();
    checked_at_ = now;
    file_time_ = t;
    return *cache_;
}

namespace {
std::pair<bool, FlagSource> resolve(const FlagState& s, std::string_view name) {
    const FlagDef* f = find_flag(name);
    if (!f) {
        logger().warn("flags: '{}' is not a known flag; treating as off", name);
        return {false, FlagSource::default_};
    }
    // This machine's own choices win over the flag service: the environment
    // first, then the overrides in flags.json.
    if (const char* env = std::getenv("TARNWICK_FLAGS")) {
        const auto set = env_overrides(env);
        if (auto it = set.find(std::string(f->name)); it != set.end()) return {it->second, FlagSource::env};
    }
    if (auto it = s.overrides.find(std::string(f->name)); it != s.overrides.end())
        return {it->second, FlagSource::override_};
    if (auto it = s.remote.find(remote_key(f->name)); it != s.remote.end()) return {it->second, FlagSource::remote};
    return {f->default_value, FlagSource::default_};
}
}  // namespace

bool FlagStore::is_enabled(std::string_view name) { return resolve(snapshot(), name).first; }

std::vector<FlagEntry> FlagStore::list_effective() {
    const auto s = snapshot();
    std::vector<FlagEntry> out;
    for (const auto& g : registry())
        for (const auto& f : g.flags) {
            FlagEntry e;
            e.remote_key = remote_key(f.name);
            e.name = f.name;
            e.label = f.label;
            e.description = f.description;
            e.default_value = f.default_value;
            std::tie(e.value, e.source) = resolve(s, f.name);
            if (auto it = s.overrides.find(e.name); it != s.overrides.end()) e.override_value = it->second;
            if (auto it = s.remote.find(e.remote_key); it != s.remote.end()) e.remote_value = it->second;
            out.push_back(std::move(e));
        }
    return out;
}

std::vector<SettingEntry> FlagStore::list_settings() {
    const auto s = snapshot();
    std::vector<SettingEntry> out;
    for (const auto& g : registry())
        for (const auto& d : g.settings) {
            SettingEntry e;
            e.name = d.name;
            e.label = d.label;
            e.description = d.description;
            e.default_value = d.default_value;
            e.value = d.default_value;
            e.choices = d.choices;
            if (auto it = s.settings.find(e.name); it != s.settings.end()) {
                e.stored = it->second;
                // A stored value is used when it is one of the setting's
                // choices (any text for a setting without choices); another
                // one leaves the default.
                const bool valid = e.choices.empty() || std::any_of(e.choices.begin(), e.choices.end(),
                                                                    [&](const Choice& c) { return c.value == it->second; });
                if (valid) e.value = it->second;
            }
            out.push_back(std::move(e));
        }
    return out;
}

Result<FlagState> FlagStore::load_for_change() const {
    auto text = try_read_file(path_);
    if (!text) return FlagState{};
    auto s = decode(*text);
    if (!s) return fail(path_.string() + " cannot be read (" + s.error().message() + "); fix or remove it first");
    return *s;
}

Result<void> FlagStore::write_locked(const FlagState& s) {
    std::error_code ec;
    if (path_.has_parent_path()) {
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return fail("creating " + path_.parent_path().string() + ": " + ec.message());
    }
    fs::path tmp = path_;
    tmp.replace_extension("json.tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << encode(s);
        if (!out.flush()) return fail("writing " + tmp.string() + " failed");
    }
    fs::rename(tmp, path_, ec);
    if (ec) return fail("renaming " + tmp.string() + ": " + ec.message());
    cache_.reset();
    return {};
}

Result<void> FlagStore::persist(const std::map<std::string, bool>& remote, std::int64_t fetched_at) {
    MutexLock l(mutex_);
    FlagState s = load_file();
    s.remote = remote;
    s.remote_fetched_at = fetched_at;
    return write_locked(s);
}

Result<void> FlagStore::set_override(std::string_view name, std::optional<bool> value) {
    if (!find_flag(name)) return fail("no feature flag named `" + std::string(name) + "` in this build");
    MutexLock l(mutex_);
    FlagState s = TW_TRY(load_for_change());
    if (value) s.overrides[std::string(name)] = *value;
    else s.overrides.erase(std::string(name));
    TW_TRY(write_locked(s));
    logger().info("flags: {} override {}", name, value ? (*value ? "on" : "off") : "cleared");
    return {};
}

Result<void> FlagStore::set_setting(std::string_view name, std::optional<std::string> value) {
    const SettingDef* def = nullptr;
    for (const auto& g : registry())
        for (const auto& d : g.settings)
            if (d.name == name) def = &d;
    if (!def) return fail("no experimental setting named `" + std::string(name) + "` in this build");
    if (value && !def->choices.empty() &&
        std::none_of(def->choices.begin(), def->choices.end(), [&](const Choice& c) { return c.value == *value; }))
        return fail("`" + *value + "` is not a choice of " + std::string(name));
    MutexLock l(mutex_);
    FlagState s = TW_TRY(load_for_change());
    if (value) s.settings[std::string(name)] = *value;
    else s.settings.erase(std::string(name));
    TW_TRY(write_locked(s));
    logger().info("flags: setting {} {}", name, value ? "stored" : "cleared");
    return {};
}

Result<void> FlagStore::apply_remote_answer(const nlohmann::json& answer, std::int64_t fetched_at) {
    if (!answer.is_object() || !answer.contains("flags") || !answer["flags"].is_object())
        return fail("flags endpoint returned no flags object");
    std::map<std::string, bool> known;
    for (const auto& g : registry())
        for (const auto& f : g.flags) {
            const auto key = remote_key(f.name);
            auto it = answer["flags"].find(key);
            if (it == answer["flags"].end()) continue;
            if (!it->is_boolean()) return fail("flags endpoint answered " + key + " with a value that is not on/off");
            known[key] = it->get<bool>();
        }
    for (const auto& [k, v] : answer["flags"].items())
        if (!known.contains(k)) logger().debug("flags: the flags endpoint named an unknown flag {}; ignored", k);
    return persist(known, fetched_at);
}

std::map<std::string, bool> env_overrides(std::string_view value) {
    std::map<std::string, bool> out;
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t comma = value.find(',', i);
        std::string_view piece = value.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        if (!piece.empty()) {
            if (piece.front() == '-') out[std::string(piece.substr(1))] = false;
            else out[std::string(piece)] = true;
        }
        if (comma == std::string_view::npos) break;
        i = comma + 1;
    }
    return out;
}

std::optional<std::string> e2e_flags_url() {
    if (!config::is_e2e_mode()) return std::nullopt;
    const char* v = std::getenv("TARNWICK_E2E_FLAGS_URL");
    if (!v) return std::nullopt;
    std::string_view s(v);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace tarnwick::flags
