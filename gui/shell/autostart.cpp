#include "gui/shell/autostart.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "gui/commands/args.h"
#include "gui/shell/app_info.h"
#include "gui/shell/desktop_exec.h"
#include "gui/shell/entry_rename.h"
#include "gui/shell/lifecycle.h"
#include "platform/app_id.h"

namespace tarnwick::gui::autostart {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const auto& logger() {
    static const auto l = log::get("tarnwick_lib::autostart");
    return l;
}

constexpr const char* kPrefFile = "autostart.json";
constexpr const char* kSeeded = "autostart.seeded";

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.string()); }

void write_seeded(const fs::path& folder) {
    std::ofstream f(folder / kSeeded, std::ios::binary | std::ios::trunc);
    f << "1";
}

void record_current(const fs::path& folder, const fs::path& exe, const std::string& version) {
    (void)save_pref(folder, Pref{true, path_text(exe), version, kMechanism, 0});
}

bool record_is_stale(const Pref& p, const fs::path& exe, const std::string& version) {
    return !(paths_equal(p.path, exe) && p.version == version);
}

std::optional<std::string> exe_missing_reason(const fs::path& exe) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(exe, ec))) return "executable path does not exist";
    return std::nullopt;
}

// Splits "Key=Value" lines of the [Desktop Entry] group.
std::vector<std::pair<std::string, std::string>> entry_keys(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        out.emplace_back(std::string(text::trim_ws(line.substr(0, eq))), std::string(text::trim_ws(line.substr(eq + 1))));
    }
    return out;
}

// The program an Exec line starts: its quoted first argument, read as the
// desktop reads it; else (an entry written by hand) the longest run of
// leading words that names an existing file, else the whole line.
fs::path program_of_exec(std::string_view exec) {
    exec = text::trim_ws(exec);
    if (exec.starts_with('"')) return fs::path(desktop_exec::exec_first_argument(exec).value_or(""));
    std::size_t pos = 0;
    for (;;) {
        auto sp = exec.find(' ', pos);
        auto candidate = fs::path(std::string(exec.substr(0, sp)));
        std::error_code ec;
        auto st = fs::symlink_status(candidate, ec);
        if (!ec && fs::is_regular_file(st)) return candidate;
        if (sp == std::string_view::npos) break;
        pos = sp + 1;
    }
    return fs::path(std::string(exec));
}

}  // namespace

std::optional<Pref> load_pref(const fs::path& folder) {
    auto text = try_read_file(folder / kPrefFile);
    if (!text) {
        std::error_code ec;
        if (fs::exists(folder / kSeeded, ec)) return Pref{true, "", "", "", 0};
        return std::nullopt;
    }
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    Pref p;
    auto str = [](const json& v) -> std::optional<std::string> {
        return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    };
    if (j.is_array()) {
        if (j.size() != 5 || !j[0].is_boolean() || !j[1].is_string() || !j[2].is_string() || !j[3].is_string() ||
            !j[4].is_number_unsigned())
            return std::nullopt;
        return Pref{j[0].get<bool>(), j[1].get<std::string>(), j[2].get<std::string>(), j[3].get<std::string>(),
                    static_cast<std::uint32_t>(j[4].get<std::uint64_t>())};
    }
    if (!j.is_object() || !j.contains("enabled") || !j["enabled"].is_boolean()) return std::nullopt;
    p.enabled = j["enabled"].get<bool>();
    if (j.contains("path")) {
        auto s = str(j["path"]);
        if (!s) return std::nullopt;
        p.path = *s;
    }
    if (j.contains("version")) {
        auto s = str(j["version"]);
        if (!s) return std::nullopt;
        p.version = *s;
    }
    if (j.contains("mechanism")) {
        auto s = str(j["mechanism"]);
        if (!s) return std::nullopt;
        p.mechanism = *s;
    }
    if (j.contains("agent_revision")) {
        if (!j["agent_revision"].is_number_unsigned()) return std::nullopt;
        p.agent_revision = static_cast<std::uint32_t>(j["agent_revision"].get<std::uint64_t>());
    }
    return p;
}

Result<void> save_pref(const fs::path& folder, const Pref& pref) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    nlohmann::ordered_json j;
    j["enabled"] = pref.enabled;
    j["path"] = pref.path;
    j["version"] = pref.version;
    j["mechanism"] = pref.mechanism;
    j["agent_revision"] = pref.agent_revision;
    std::ofstream f(folder / kPrefFile, std::ios::binary | std::ios::trunc);
    f << j.dump(2);
    f.flush();
    if (!f) return fail("could not write " + (folder / kPrefFile).string());
    return {};
}

RunEntry read_run_entry(const fs::path& entry_file) {
    std::error_code ec;
    if (!fs::exists(entry_file, ec)) return ec ? RunEntry{RunEntry::Kind::Unreadable} : RunEntry{};
    auto text = read_file(entry_file);
    if (!text) return RunEntry{RunEntry::Kind::Unreadable};
    RunEntry e;
    std::optional<std::string> exec;
    for (const auto& [k, v] : entry_keys(*text)) {
        if (k == "Exec") exec = v;
        if ((k == "Hidden" && v == "true") || (k == "X-GNOME-Autostart-enabled" && v == "false")) e.disabled = true;
    }
    // An entry without a program starts nothing.
    if (!exec) return RunEntry{};
    e.kind = RunEntry::Kind::Present;
    e.path = program_of_exec(*exec);
    return e;
}

Result<void> write_run_entry(const fs::path& entry_file, const fs::path& exe) {
    const auto p = exe.string();
    // The path as one quoted argument, escaped as desktops read it (the
    // link handler's entry writes it the same way).
    auto exec = desktop_exec::exec_program(p);
    if (!exec)
        return fail("write autostart entry: the path " + text::from_utf8_lossy(p) +
                    " cannot be written to an Exec line: " + exec.error().message());
    std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(kProductName) + "\nComment=" +
                       kDescription + "\nExec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (auto w = write_file_atomic(entry_file, text); !w) return fail("write autostart entry: " + w.error().to_string());
    return {};
}

bool paths_equal(const fs::path& a, const fs::path& b) {
    auto norm = [](const fs::path& p) {
        std::string s = text::from_utf8_lossy(p.string());
        while (!s.empty() && s.front() == '"') s.erase(0, 1);
        while (!s.empty() && s.back() == '"') s.pop_back();
        return text::to_lower(s);
    };
    return norm(a) == norm(b);
}

Places default_places() {
    Places p;
    p.app_data = lifecycle::app_data_folder();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    fs::path config = (xdg != nullptr && *xdg == '/') ? fs::path(xdg) : fs::path(home != nullptr ? home : ".") / ".config";
    p.entry_file = config / "autostart" / platform::kDesktopEntryName;
    p.old_entry_file = config / "autostart" / kOldEntryName;
    p.current_exe = []() -> Result<fs::path> {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fail(ec.message());
        return exe;
    };
    p.version = kVersion;
    return p;
}

void Autostart::set_outcome(std::string text) {
    logger().info("autostart: {}", text);
    MutexLock l(mu_);
    last_outcome_ = std::move(text);
}

std::string Autostart::reconcile_at_launch() {
    std::string outcome;
    // The old entry moves as it is, so the choices read below (switched off
    // in the startup manager) are read from it under its new name.
    if (!places_.old_entry_file.empty()) {
        if (auto moved = move_old_entry(places_.old_entry_file, places_.entry_file); !moved) {
            outcome = "old login entry not moved, left alone: " + moved.error().message();
            set_outcome(outcome);
            return outcome;
        }
    }
    auto decide = [&]() -> std::string {
        if (places_.app_data.empty()) return "skipped: no app data dir";
        const auto pref = load_pref(places_.app_data);
        auto exe = places_.current_exe();
        if (!exe) return "skipped: current_exe failed: " + exe.error().message();
        if (pref && !pref->enabled) return "off by user choice";
        if (auto missing = exe_missing_reason(*exe)) return "skipped: " + *missing + " (" + path_text(*exe) + ")";
        const auto entry = read_run_entry(places_.entry_file);
        std::string reason;
        switch (entry.kind) {
            case RunEntry::Kind::Unreadable: return "unreadable login entry, left alone";
            case RunEntry::Kind::Present:
                if (entry.disabled) return "disabled in the OS startup manager, left alone";
                if (paths_equal(entry.path, *exe)) {
                    if (!pref || record_is_stale(*pref, *exe, places_.version))
                        record_current(places_.app_data, *exe, places_.version);
                    return "present and pointing at this build";
                }
                reason = "stale path " + path_text(entry.path) + " \u2192 " + path_text(*exe);
                break;
            case RunEntry::Kind::Missing: reason = "missing"; break;
        }
        if (auto w = write_run_entry(places_.entry_file, *exe); !w)
            return "repair failed (" + reason + "): " + w.error().message();
        record_current(places_.app_data, *exe, places_.version);
        write_seeded(places_.app_data);
        return "repaired (" + reason + ")";
    };
    outcome = decide();
    set_outcome(outcome);
    return outcome;
}

Result<json> Autostart::set_enabled(bool enabled) {
    if (places_.app_data.empty()) return fail("no app data dir");
    // An old entry left in place would start the program at login beside
    // (or despite) the choice made now.
    if (!places_.old_entry_file.empty()) TW_TRY(move_old_entry(places_.old_entry_file, places_.entry_file));
    if (enabled) {
        auto exe = TW_TRY(places_.current_exe());
        if (exe_missing_reason(exe)) return fail("executable path does not exist: " + path_text(exe));
        TW_TRY(write_run_entry(places_.entry_file, exe));
        record_current(places_.app_data, exe, places_.version);
        write_seeded(places_.app_data);
    } else {
        TW_TRY(save_pref(places_.app_data, Pref{false, "", places_.version, kMechanism, 0}));
        std::error_code ec;
        fs::remove(places_.entry_file, ec);
        if (ec) {
            if (read_run_entry(places_.entry_file).kind != RunEntry::Kind::Missing) return fail(ec.message());
            logger().debug("autostart: disable reported {}, entry already absent", ec.message());
        }
    }
    {
        MutexLock l(mu_);
        last_outcome_ = std::string("set by user to ") + (enabled ? "true" : "false");
    }
    return report_status();
}

json Autostart::report_status() {
    const auto pref = places_.app_data.empty() ? std::nullopt : load_pref(places_.app_data);
    const auto entry = read_run_entry(places_.entry_file);
    auto exe = places_.current_exe ? places_.current_exe() : Result<fs::path>(fail("unknown"));
    std::optional<std::string> outcome;
    {
        MutexLock l(mu_);
        outcome = last_outcome_;
    }
    json j;
    j["enabled"] = pref ? pref->enabled : true;
    j["asked"] = pref.has_value();
    j["state"] = entry.kind == RunEntry::Kind::Present ? "present"
                 : entry.kind == RunEntry::Kind::Missing ? "missing"
                                                          : "unknown";
    j["entry_path"] = entry.kind == RunEntry::Kind::Present ? json(path_text(entry.path)) : json(nullptr);
    j["user_disabled"] = entry.kind == RunEntry::Kind::Present && entry.disabled;
    j["exe_path"] = exe ? json(path_text(*exe)) : json(nullptr);
    j["recorded_version"] = pref ? json(pref->version) : json(nullptr);
    j["last_outcome"] = outcome ? json(*outcome) : json(nullptr);
    j["mechanism"] = kMechanism;
    j["os_status"] = nullptr;
    return j;
}

void register_autostart_commands(CommandTable& table, std::shared_ptr<Autostart> a) {
    register_command(table, "autostart_status",
                     [a](const json&, CommandContext&) -> Result<json> { return a->report_status(); });
    register_command(table, "autostart_set", [a](const json& args, CommandContext& ctx) -> Result<json> {
        auto enabled = TW_TRY(args::boolean(args, ctx, "enabled"));
        return a->set_enabled(enabled);
    });
}

}  // namespace tarnwick::gui::autostart
