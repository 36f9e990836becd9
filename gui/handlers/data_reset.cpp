#include "gui/handlers/data_reset.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/workers.h"

namespace tarnwick::gui::handlers {

namespace fs = std::filesystem;

namespace {

const auto& reset_log() {
    static const auto l = log::get("tarnwick_lib");
    return l;
}

// The spool's recovery copies in `folder`, by name.
std::vector<fs::path> succession_recovery_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("pending-succession.recovery-") && name.ends_with(".json")) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

bool wait_for_marker_removed(const std::filesystem::path& marker, const std::stop_token& stop,
                             std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::error_code ec;
    while (std::filesystem::exists(marker, ec)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!sleep_unless_stopped(stop, std::chrono::milliseconds(200))) return false;
    }
    return true;
}

Result<bool> delete_all_data(const DataResetDeps& d, HostServices* host) {
    auto cfg = d.settings();
    if (!cfg) return fail(cfg.error().message());
    if (!cfg->identity_path.has_parent_path()) return fail("could not determine tarnwick home dir");
    const fs::path home = cfg->identity_path.parent_path();

    // The daemon's erase is started by this marker: it is written first, and
    // nothing else is touched when it cannot be.
    const fs::path marker = home / ".reset-pending";
    if (auto w = write_file_atomic(marker, ""); !w) return fail(w.error().message());

    // Nothing is captured again before the new consent: the daemon, started
    // again, restores this indefinite pause (its erase keeps the file), and
    // the consent lifts it.
    if (auto w = write_file_atomic(home / "capture-pause.json", "\"indefinite\""); !w)
        reset_log().warn("delete_all_data: could not hold capture until the consent: {}", w.error().message());
    else if (auto m = write_file_atomic(capture_hold_marker(*cfg), "1"); !m)
        reset_log().warn("delete_all_data: could not mark the capture hold: {}", m.error().message());

    std::error_code ec;
    // The local copies of sent bug reports carry captured text.
    fs::remove_all(cfg->log_dir / "bug-reports", ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        reset_log().warn("delete_all_data: bug-report copies not removed: {}", ec.message());

    // Chat history; the pages hear of it only once the folder is gone.
    const fs::path chats = cfg->db_path.parent_path() / "chats";
    ec.clear();
    // Under the chat history's lock, so that no save lands in a folder
    // being removed.
    auto wipe = [&] { fs::remove_all(chats, ec); };
    if (d.with_history_lock) d.with_history_lock(wipe);
    else wipe();
    if (ec && ec != std::errc::no_such_file_or_directory) {
        reset_log().warn("delete_all_data: chat history wipe failed: wipe {}: {}", chats.string(), ec.message());
    } else if (host != nullptr) {
        host->emit("tarnwick:chat-history-wiped", nlohmann::json(nullptr));
    }

    // The companion's waiting notes.
    if (d.remove_notes) {
        if (auto r = d.remove_notes(); !r)
            log::get("tarnwick_lib::aquarium").warn("aquarium: waiting messages not removed: {}", r.error().to_string());
    } else if (d.app_data) {
        const fs::path notes = d.app_data() / "aquarium-notes.json";
        if (!fs::remove(notes, ec) && ec && ec != std::errc::no_such_file_or_directory)
            log::get("tarnwick_lib::aquarium").warn("aquarium: waiting messages not removed: {}", ec.message());
    }

    // The inline rewrites' series in memory first, so that no spool write
    // they queued lands after the files below are gone; then the spool and
    // its recovery copies.
    if (d.reset_successions) d.reset_successions();
    std::vector<fs::path> spool{home / "pending-succession.json", home / "pending-succession.json.tmp"};
    for (auto& f : succession_recovery_files(home)) spool.push_back(std::move(f));
    for (const auto& f : spool) fs::remove(f, ec);

    // The counts and the first and last activity times of the dashboard.
    if (d.reset_usage) d.reset_usage();
    if (d.wipe_sign_in) d.wipe_sign_in();
    if (d.reopen_consent) d.reopen_consent();
    // The daemon, started again, finds the marker and erases its data.
    if (d.restart_daemon) d.restart_daemon();
    const bool erased = d.wait_for_erase ? d.wait_for_erase(marker) : false;
    if (d.refresh) d.refresh();
    // The onboarding page starts again from its first step.
    if (d.reload_onboarding) d.reload_onboarding();
    return erased;
}

fs::path capture_hold_marker(const config::Config& cfg) {
    const fs::path home = cfg.identity_path.has_parent_path() ? cfg.identity_path.parent_path() : fs::path(".");
    return home / ".capture-held-for-consent";
}

bool release_capture_hold(const config::Config& cfg) {
    std::error_code ec;
    return fs::remove(capture_hold_marker(cfg), ec);
}

void register_data_reset(CommandTable& table, DataResetDeps deps) {
    register_command(table, "delete_all_data",
                     [deps](const nlohmann::json&, CommandContext& ctx) -> Result<nlohmann::json> {
                         const bool erased = TW_TRY(delete_all_data(deps, ctx.host));
                         return nlohmann::json{{"erased", erased}};
                     });
}

}  // namespace tarnwick::gui::handlers
