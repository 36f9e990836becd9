#include "gui/sidecar/health.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <sstream>

#include "core/account/api_token.h"
#include "base/debug_text.h"
#include "base/log.h"
#include "core/desktop/markers.h"
#include "gui/sidecar/port.h"
#include "gui/sidecar/supervisor.h"
#include "base/fs.h"

namespace tarnwick::gui::health {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

log::Logger logger() { return log::get("tarnwick_lib::health"); }

struct Names {
    std::string_view debug, event, report, title;
};
constexpr std::array<Names, 9> kNames{{
    {"Ok", "ok", "ok", "Tarnwick"},
    {"PermissionRevoked", "permission-revoked", "permission-revoked", "Tarnwick: Accessibility permission needed"},
    {"StaleGrant", "stale-grant", "stale-grant", "Tarnwick: checking screen access"},
    {"DaemonDown", "daemon-down", "daemon-down", "Tarnwick: background service not responding"},
    {"DaemonDownCorruptDb", "daemon-down-corrupt-db", "daemon-down-corrupt-db", "Tarnwick: database problem"},
    {"DaemonDownReadOnlyDb", "daemon-down-read-only-db", "daemon-down-readonly-db",
     "Tarnwick: database folder is read-only"},
    {"DaemonDownDiskIoDb", "daemon-down-disk-io-db", "daemon-down-disk-io-db", "Tarnwick: disk I/O problem"},
    {"CaptureStuck", "capture-stuck", "capture-stuck", "Tarnwick: capture appears stuck"},
    {"DaemonStarting", "daemon-starting", "daemon-starting", "Tarnwick: starting up"},
}};
const Names& names(HealthState s) { return kNames[static_cast<std::size_t>(s)]; }

constexpr std::string_view kMsgPermission =
    "Your desktop reports that Tarnwick cannot use its accessibility service. Turn accessibility on in your "
    "desktop's Settings → Accessibility, then reopen Tarnwick to use screen context and keyboard controls.";
constexpr std::string_view kMsgStale =
    "Tarnwick has Accessibility permission, but screen context isn't responding. Try switching to another app. If "
    "this continues, open Tarnwick Settings, find Accessibility under Privacy, and press Re-grant.";
constexpr std::string_view kMsgDown =
    "Tarnwick's background service stopped responding and could not be recovered automatically. Try restarting the "
    "app.";
constexpr std::string_view kMsgCorrupt =
    "Tarnwick couldn't open its database. The file appears to be corrupt and automatic recovery didn't resolve it. "
    "Reset the database to start fresh.";
constexpr std::string_view kMsgReadOnly =
    "Tarnwick couldn't open its database because the file or its folder is read-only. This is often an antivirus or "
    "backup tool holding the file. Check the folder's permissions or pause that tool, then reopen Tarnwick. Don't "
    "reset — your data is safe and wiping it wouldn't fix a read-only folder.";
constexpr std::string_view kMsgDiskIo =
    "Tarnwick couldn't read its database because of a disk problem. This is often a failing disk, a backup pass, or "
    "a database in a cloud-synced or network folder whose file isn't fully on this computer. Tarnwick keeps "
    "retrying on its own; if it doesn't recover, open the folder in your file manager, make sure the file is fully "
    "downloaded, then reopen Tarnwick. Don't reset: your data is safe and wiping it wouldn't fix a disk problem.";
constexpr std::string_view kMsgStuck =
    "Tarnwick stopped capturing activity. Try restarting the app. If the issue persists, check Accessibility "
    "permissions.";

constexpr std::string_view kNoticeDown =
    "Tarnwick's background service stopped running, so it has paused capturing for now. Anything already saved stays "
    "safe on this computer. Quitting Tarnwick and opening it again almost always gets it going. If it keeps "
    "happening, restarting your computer usually clears it.";
constexpr std::string_view kNoticeCorrupt =
    "Tarnwick couldn't open its history file and an automatic repair didn't succeed, so capture is paused. A copy of "
    "the file was kept next to it in case support can recover it. Open Tarnwick and choose Reset database to start a "
    "fresh file. Your settings are kept.";
constexpr std::string_view kNoticeReadOnly =
    "Tarnwick can't write to its history file because the file or its folder is read-only, so capture is paused. "
    "This is often an antivirus or backup tool holding the file. Check the folder's permissions or pause that tool, "
    "then reopen Tarnwick. Your saved data is safe — please don't reset.";
constexpr std::string_view kNoticeDiskIo =
    "Tarnwick can't read its history file because of a disk problem, so capture is paused. This is often a failing "
    "disk, a backup pass, or a history file in a cloud-synced or network folder that isn't fully on this computer. "
    "Tarnwick keeps retrying; if it doesn't recover, open the folder in your file manager and make sure the file is "
    "fully downloaded, then reopen Tarnwick. Your saved data is safe. Please don't reset.";
constexpr std::string_view kNoticeSlowStart =
    "Tarnwick is taking longer than usual to start up. It's still working on it. If it doesn't finish in a few "
    "minutes, quitting Tarnwick and opening it again usually clears it.";

constexpr std::string_view kDiskFull =
    "Your disk is full, so I've had to pause saving new activity for now. Free up some space and I'll pick right "
    "back up — everything already saved stays safe.";
constexpr std::string_view kDiskRoom = "There's room on your disk again — I'm back to saving your activity.";

constexpr auto kNoticeRepeat = std::chrono::seconds(21600);

std::int64_t unix_secs(std::chrono::system_clock::time_point t) {
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::int64_t int_member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

}  // namespace

const std::string_view kRepairingNotice =
    "Tarnwick found a problem in its history file and is repairing it now. On a large memory this can take a few "
    "minutes; capture resumes on its own when it finishes. Please keep Tarnwick open.";

std::string_view debug_name(HealthState s) { return names(s).debug; }
std::string_view event_name(HealthState s) { return names(s).event; }
std::string_view report_name(HealthState s) { return names(s).report; }
std::string_view status_title(HealthState s) { return names(s).title; }

std::string_view status_message(HealthState s) {
    switch (s) {
        case HealthState::Ok:
        case HealthState::DaemonStarting: return "";
        case HealthState::PermissionRevoked: return kMsgPermission;
        case HealthState::StaleGrant: return kMsgStale;
        case HealthState::DaemonDown: return kMsgDown;
        case HealthState::DaemonDownCorruptDb: return kMsgCorrupt;
        case HealthState::DaemonDownReadOnlyDb: return kMsgReadOnly;
        case HealthState::DaemonDownDiskIoDb: return kMsgDiskIo;
        case HealthState::CaptureStuck: return kMsgStuck;
    }
    return "";
}

std::optional<std::string_view> notice_text(HealthState s, bool exhausted) {
    switch (s) {
        case HealthState::Ok:
        case HealthState::CaptureStuck: return std::nullopt;
        case HealthState::PermissionRevoked:
        case HealthState::StaleGrant: return status_message(s);
        case HealthState::DaemonDown: return exhausted ? std::optional(kNoticeDown) : std::nullopt;
        case HealthState::DaemonDownCorruptDb: return kNoticeCorrupt;
        case HealthState::DaemonDownReadOnlyDb: return kNoticeReadOnly;
        case HealthState::DaemonDownDiskIoDb: return kNoticeDiskIo;
        case HealthState::DaemonStarting: return exhausted ? std::optional(kNoticeSlowStart) : std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string_view> user_texts() {
    std::vector<std::string_view> out{kRepairingNotice, kDiskFull, kDiskRoom};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto s = static_cast<HealthState>(i);
        out.push_back(status_title(s));
        out.push_back(status_message(s));
        for (bool exhausted : {false, true})
            if (auto n = notice_text(s, exhausted)) out.push_back(*n);
    }
    return out;
}

bool is_down_state(HealthState s) {
    return s == HealthState::DaemonDown || s == HealthState::DaemonDownCorruptDb ||
           s == HealthState::DaemonDownReadOnlyDb || s == HealthState::DaemonDownDiskIoDb ||
           s == HealthState::DaemonStarting;
}

nlohmann::ordered_json status_payload(HealthState s, bool recovering, bool exhausted) {
    nlohmann::ordered_json j;
    j["state"] = event_name(s);
    j["message"] = status_message(s);
    j["recovering"] = recovering;
    j["exhausted"] = exhausted;
    return j;
}

std::string boot_log_tail(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    const std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    // Keep the last 2000 characters, never splitting a UTF-8 sequence.
    std::size_t chars = 0;
    for (unsigned char c : out)
        if ((c & 0xC0) != 0x80) ++chars;
    if (chars <= 2000) return out;
    std::size_t drop = chars - 2000, i = 0;
    while (i < out.size()) {
        if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
            if (drop == 0) break;
            --drop;
        }
        ++i;
    }
    return out.substr(i);
}

HealthMonitor::HealthMonitor(HealthHooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.build_client)
        hooks_.build_client = [](std::uint16_t) -> client::ClientResult<client::McpClient> {
            return std::unexpected(client::ClientError::plain("no daemon client in this run"));
        };
    if (!hooks_.steady_now) hooks_.steady_now = [] { return Clock::now(); };
    if (!hooks_.wall_now) hooks_.wall_now = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<HealthMonitor> HealthMonitor::create(HealthHooks hooks) {
    return std::shared_ptr<HealthMonitor>(new HealthMonitor(std::move(hooks)));
}

HealthMonitor::~HealthMonitor() { stop_loop(); }

void HealthMonitor::start_loop(std::chrono::milliseconds first_delay) {
    std::weak_ptr<HealthMonitor> weak = weak_from_this();
    loop_ = std::thread([this, first_delay] {
        MutexLock l(loop_mutex_);
        auto stopped = [this]() REQUIRES(loop_mutex_) { return loop_stop_; };
        auto woken = [this]() REQUIRES(loop_mutex_) { return loop_stop_ || loop_wake_; };
        if (loop_cv_.wait_for(loop_mutex_, first_delay, stopped)) return;
        for (;;) {
            loop_wake_ = false;
            l.unlock();
            run_check();
            std::chrono::milliseconds pause;
            {
                MutexLock g(m_);
                pause = revoked_since_                                                          ? 3s
                        : (state_ == HealthState::Ok || state_ == HealthState::CaptureStuck) ? 30s
                                                                                               : 3s;
            }
            l.lock();
            if (loop_cv_.wait_for(loop_mutex_, pause, woken) && loop_stop_) return;
        }
    });
}

void HealthMonitor::suspect() {
    {
        MutexLock l(m_);
        if (state_ != HealthState::Ok && state_ != HealthState::CaptureStuck) return;
    }
    {
        MutexLock l(loop_mutex_);
        const auto t = now();
        // One a health read's patience (15 s): the check it started may
        // still be waiting for the daemon.
        if (last_suspect_ && t >= *last_suspect_ && t - *last_suspect_ < 15s) return;
        last_suspect_ = t;
        loop_wake_ = true;
    }
    logger().info("health: a request to the daemon went unanswered — checking now");
    loop_cv_.notify_all();
}

void HealthMonitor::stop_loop() {
    {
        MutexLock l(loop_mutex_);
        loop_stop_ = true;
    }
    loop_cv_.notify_all();
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void HealthMonitor::note_restart() {
    MutexLock l(m_);
    last_restart_ = now();
}

HealthState HealthMonitor::state() const {
    MutexLock l(m_);
    return state_;
}

bool HealthMonitor::exhausted() const {
    MutexLock l(m_);
    return exhausted_;
}

nlohmann::json HealthMonitor::snapshot_for_report() const {
    MutexLock l(m_);
    return {{"state", report_name(state_)},
            {"exhausted", exhausted_},
            {"restarts_in_window", restart_times_.size()},
            {"consecutive_down", consecutive_down_},
            {"storage_full", storage_full_}};
}

bool HealthMonitor::health_confirmed_ok() const {
    MutexLock l(m_);
    return state_ == HealthState::Ok && confirmed_ok_.load();
}

bool HealthMonitor::capture_permission_required() const {
    MutexLock l(m_);
    return state_ == HealthState::PermissionRevoked;
}

bool HealthMonitor::restart_allowed() {
    MutexLock l(m_);
    const auto t = now();
    const auto cutoff = t.time_since_epoch() < 300s ? t : t - 300s;
    while (!restart_times_.empty() && restart_times_.front() <= cutoff) restart_times_.pop_front();
    return restart_times_.size() < 3;
}

void HealthMonitor::record_restart() {
    MutexLock l(m_);
    restart_times_.push_back(now());
    last_restart_ = now();
}

void HealthMonitor::restart_daemon() {
    if (auto sup = hooks_.supervisor.lock()) sup->request_restart();
}

void HealthMonitor::notify_user(HealthState s, bool exhausted) {
    const auto body = notice_text(s, exhausted);
    if (!body) return;
    {
        MutexLock l(m_);
        if (last_notice_ && last_notice_->first == *body) {
            const auto t = now();
            if (t < last_notice_->second || t - last_notice_->second < kNoticeRepeat) {
                logger().info("health: suppressing repeat user notification state={}", debug_name(s));
                return;
            }
        }
        last_notice_ = std::make_pair(std::string(*body), now());
    }
    if (hooks_.notify) hooks_.notify(std::string(*body));
    if (is_down_state(s)) report_daemon_down(exhausted, s);
}

void HealthMonitor::notify_repairing(const std::optional<client::StartingInfo>& info) {
    if (!info || info->phase != "repairing" || !info->phase_elapsed_ms || *info->phase_elapsed_ms < 15000) return;
    {
        MutexLock l(m_);
        if (last_notice_ && last_notice_->first == kRepairingNotice) {
            const auto t = now();
            if (t < last_notice_->second || t - last_notice_->second < kNoticeRepeat) return;
        }
        last_notice_ = std::make_pair(std::string(kRepairingNotice), now());
    }
    logger().info("health: daemon is repairing the database; telling the user detail={}",
                  debug_text(info ? info->detail : std::nullopt));
    if (hooks_.notify) hooks_.notify(std::string(kRepairingNotice));
}

void HealthMonitor::report_daemon_down(bool exhausted, HealthState s) {
    if (!hooks_.capture_exception) return;
    nlohmann::json props{{"state", debug_name(s)}, {"exhausted", exhausted}};
    std::optional<sidecar::LastDaemonExit> last;
    if (auto sup = hooks_.supervisor.lock()) last = sup->last_exit();
    if (!last) {
        props["last_exit_code"] = nullptr;
    } else {
        props["last_exit_code"] = last->exit_code ? nlohmann::json(*last->exit_code) : nlohmann::json(nullptr);
        props["last_exit_lifetime_secs"] = std::chrono::duration_cast<std::chrono::seconds>(last->lifetime).count();
        const auto t = now();
        props["last_exit_age_secs"] =
            t < last->exited_at ? 0 : std::chrono::duration_cast<std::chrono::seconds>(t - last->exited_at).count();
    }
    if (auto cfg = hooks_.settings()) {
        props["port_bound"] = sidecar::port_is_bound(cfg->mcp_port);
        props["port_holder"] = "not checked on this platform";
        std::string tail;
        if (cfg->db_path.has_parent_path()) {
            tail = boot_log_tail(try_read_file(cfg->db_path.parent_path() / "boot.log").value_or(std::string()));
        }
        props["boot_log_tail"] = tail;
    }
    hooks_.capture_exception("daemon_down", "daemon down: " + std::string(debug_name(s)), props);
}

bool recheck_on_focus(const std::weak_ptr<HealthMonitor>& monitor,
                      const std::function<void(std::function<void()>)>& spawn) {
    auto m = monitor.lock();
    if (!m || m->state() == HealthState::Ok) return false;
    spawn([monitor] {
        if (auto h = monitor.lock()) h->recheck_now();
    });
    return true;
}

void HealthMonitor::recheck_now() {
    {
        MutexLock l(m_);
        if (state_ == HealthState::Ok) return;
        stale_restart_tried_ = false;
        stale_restart_at_.reset();
        emitted_exhausted_ = false;
        exhausted_ = false;
    }
    run_check();
}

void HealthMonitor::run_check() {
    if (check() && hooks_.sync_capture_pause) hooks_.sync_capture_pause();
}

bool HealthMonitor::check() {
    MutexLock tick(tick_lock_);
    // 2. Sleep detection.
    const auto wall = hooks_.wall_now();
    bool slept = false;
    {
        MutexLock l(m_);
        if (last_check_at_ && wall > *last_check_at_ && wall - *last_check_at_ > 120s) slept = true;
        last_check_at_ = wall;
        if (slept) {
            revoked_since_.reset();
            stale_restart_tried_ = false;
            stale_restart_at_.reset();
            revoked_prompt_fired_ = false;
            consecutive_down_ = 0;
            starting_since_.reset();
            storage_full_ = false;
            restart_times_.clear();
            last_restart_ = now();
        }
    }
    if (slept) {
        logger().info("health: detected post-sleep wake — resetting supervisor state");
        return false;
    }
    // 3. Restart grace.
    {
        MutexLock l(m_);
        const auto t = now();
        if (last_restart_ && (t < *last_restart_ || t - *last_restart_ < 20s)) return false;
    }
    // 4. Storage step. The check reads /health and /health/capture once
    // each: the storage step, the repair notice and the probes below all
    // read the same two answers.
    struct Reads {
        std::uint16_t port = 0;
        client::DaemonHealth health;
        client::ClientResult<nlohmann::json> capture = std::unexpected(client::ClientError::plain("not read"));
    };
    std::optional<Reads> reads;
    if (auto cfg = hooks_.settings()) {
        if (auto c = hooks_.build_client(cfg->mcp_port)) {
            reads.emplace();
            reads->port = cfg->mcp_port;
            reads->health = client::fetch_health(*c);
            // Anything but our daemon gets no request that carries the token.
            if (reads->health.kind == client::DaemonHealth::Kind::Ready ||
                reads->health.kind == client::DaemonHealth::Kind::Starting)
                reads->capture = c->get_json(api::routes::get_health_capture);
            if (const auto& cap = reads->capture) {
                bool full = false;
                if (cap->is_object())
                    if (auto it = cap->find("storage_full"); it != cap->end() && it->is_boolean()) full = it->get<bool>();
                bool was;
                {
                    MutexLock l(m_);
                    was = storage_full_;
                    storage_full_ = full;
                }
                if (!was && full && hooks_.notify) hooks_.notify(std::string(kDiskFull));
                if (was && !full && hooks_.notify) hooks_.notify(std::string(kDiskRoom));
            }
            // A repair of the history file at the daemon's start: what it
            // kept and where the damaged copy is, told once per repair.
            if (const auto& h = reads->health.document; h.is_object()) {
                const auto repair = h.find("repair");
                if (repair != h.end() && repair->is_object())
                    if (auto n = repair->find("notice"); n != repair->end() && n->is_string()) {
                        bool fresh;
                        {
                            MutexLock l(m_);
                            fresh = last_repair_notice_ != n->get_ref<const std::string&>();
                            if (fresh) last_repair_notice_ = n->get<std::string>();
                        }
                        if (fresh && hooks_.notify) hooks_.notify(n->get<std::string>());
                    }
            }
        }
    }
    std::optional<std::int64_t> stale_at;
    {
        MutexLock l(m_);
        stale_at = stale_restart_at_;
    }
    // 6.-8. Probes.
    std::optional<HealthState> candidate;
    auto cfg = hooks_.settings();
    if (!cfg) {
        logger().warn("health: Config::load failed ({}) — surfacing as DaemonDown", cfg.error().message());
        candidate = HealthState::DaemonDown;
    } else if (auto c = hooks_.build_client(cfg->mcp_port); !c) {
        // Only the daemon writes the token, before it serves: without one it
        // did not start, or lost the file and must be restarted to write it.
        if (!api_token::read_token_file(api_token::token_path())) {
            logger().warn("health: {} — surfacing as DaemonDown", c.error().message);
            candidate = HealthState::DaemonDown;
        } else {
            logger().warn("health: McpClient::new failed ({}) — skipping tick", c.error().message);
        }
    } else {
        // The storage step's reads, unless the settings moved the port since.
        if (reads && reads->port != cfg->mcp_port) reads.reset();
        const auto h = reads ? reads->health : client::fetch_health(*c);
        {
            MutexLock l(m_);
            last_starting_info_ = h.kind == client::DaemonHealth::Kind::Starting
                                      ? std::optional<client::StartingInfo>(h.starting)
                                      : std::nullopt;
        }
        switch (h.kind) {
            case client::DaemonHealth::Kind::Unreachable:
                // A daemon that could not start for want of disk space says so
                // with a marker; the user hears it is the disk, once, and the
                // storage step tells them when there is room again.
                if (markers::db_full_marker_present(*cfg)) {
                    bool was;
                    {
                        MutexLock l(m_);
                        was = storage_full_;
                        storage_full_ = true;
                    }
                    if (!was && hooks_.notify) hooks_.notify(std::string(kDiskFull));
                }
                candidate = markers::db_corrupt_marker_present(cfg->db_path) ? HealthState::DaemonDownCorruptDb
                            : markers::db_readonly_marker_present(*cfg)      ? HealthState::DaemonDownReadOnlyDb
                            : markers::db_io_marker_present(*cfg)            ? HealthState::DaemonDownDiskIoDb
                                                                             : HealthState::DaemonDown;
                break;
            case client::DaemonHealth::Kind::Foreign: candidate = HealthState::DaemonDown; break;
            case client::DaemonHealth::Kind::Starting: candidate = HealthState::DaemonStarting; break;
            case client::DaemonHealth::Kind::Ready: {
                auto ax = client::fetch_ax_trusted(*c);
                if (!ax) {
                    logger().warn("health: Accessibility status unavailable: {}", ax.error().message);
                    break;
                }
                if (!ax->trusted && ax->uptime_s && *ax->uptime_s <= 59) {
                    logger().info("health: untrusted read from a daemon that just started — inconclusive uptime_s={}",
                                  *ax->uptime_s);
                    break;
                }
                std::int64_t L = 0, A = 0;
                std::uint64_t T = 0;
                const auto cap = reads ? std::move(reads->capture) : c->get_json(api::routes::get_health_capture);
                if (cap) {
                    L = int_member(*cap, "last_real_capture_at");
                    A = int_member(*cap, "last_attempt_at");
                    if (cap->is_object())
                        if (auto it = cap->find("total_attempts"); it != cap->end() && it->is_number_unsigned())
                            T = it->get<std::uint64_t>();
                }
                const std::int64_t N = unix_secs(hooks_.wall_now());
                if (!ax->trusted) candidate = HealthState::PermissionRevoked;
                else if (!ax->working)
                    candidate = ax->control == true                 ? HealthState::Ok
                                : (L <= 0 || N - L >= 60) ? HealthState::StaleGrant
                                                                    : HealthState::Ok;
                else if (stale_at && T >= 20 && ax->control != true && L < *stale_at)
                    candidate = HealthState::StaleGrant;
                else if (T >= 6 && L > 0 && N - L >= 601 && A > 0 && N - A <= 120)
                    candidate = HealthState::CaptureStuck;
                else candidate = HealthState::Ok;
                break;
            }
        }
    }
    // 9. Denial confirmation.
    {
        MutexLock l(m_);
        if (candidate == HealthState::PermissionRevoked) {
            if (!revoked_since_) revoked_since_ = now();
            if (now() - *revoked_since_ < 60s) {
                logger().info("health: first Accessibility denial — awaiting independent confirmation");
                return false;
            }
        } else {
            revoked_since_.reset();
        }
    }
    if (!candidate) return false;
    // 10. Publish.
    HealthState s = *candidate;
    HealthState previous;
    {
        MutexLock l(m_);
        if (s == HealthState::StaleGrant && state_ == HealthState::PermissionRevoked) {
            logger().info(
                "health: tolerating one-tick StaleGrant immediately after PermissionRevoked recovery — daemon's stale "
                "flag is most likely lagging, will re-evaluate next poll");
            s = HealthState::Ok;
        }
        previous = state_;
        state_ = s;
        if (s == HealthState::Ok) {
            stale_restart_tried_ = false;
            stale_restart_at_.reset();
            revoked_prompt_fired_ = false;
        }
        if (s != HealthState::DaemonDown) consecutive_down_ = 0;
        if (s != HealthState::DaemonStarting) starting_since_.reset();
    }
    const bool sync = s == HealthState::Ok || s == HealthState::CaptureStuck;
    bool recovering = false, check_exhausted = false;
    // 11. Act.
    switch (s) {
        case HealthState::Ok: break;
        case HealthState::PermissionRevoked: {
            if (hooks_.onboarding_active && hooks_.onboarding_active()) {
                logger().info("health: accessibility access revoked during onboarding — leaving prompt to onboarding flow");
                return sync;
            }
            bool fire;
            {
                MutexLock l(m_);
                fire = !revoked_prompt_fired_;
                revoked_prompt_fired_ = true;
            }
            if (fire) {
                logger().info("health: accessibility access revoked — firing one-shot system prompt");
                if (auto c = hooks_.build_client(cfg->mcp_port))
                    if (auto r = client::request_accessibility_permission(*c); !r)
                        logger().warn("health: revoked-state prompt request failed: {}", r.error().message);
            }
            break;
        }
        case HealthState::StaleGrant: {
            bool tried;
            {
                MutexLock l(m_);
                tried = stale_restart_tried_;
            }
            if (tried) {
                check_exhausted = true;
            } else if (restart_allowed()) {
                {
                    MutexLock l(m_);
                    stale_restart_tried_ = true;
                    stale_restart_at_ = unix_secs(hooks_.wall_now());
                }
                logger().info("health: attempting silent daemon restart for a stale accessibility grant");
                record_restart();
                restart_daemon();
                recovering = true;
            }
            break;
        }
        case HealthState::DaemonDown: {
            std::uint32_t n;
            {
                MutexLock l(m_);
                if (consecutive_down_ != UINT32_MAX) ++consecutive_down_;
                n = consecutive_down_;
            }
            const auto sup = hooks_.supervisor.lock();
            if (sup && sup->status().phase == sidecar::Phase::ConfigHold) {
                // The supervisor is waiting for the settings file to read and
                // has told the user why; a restart cannot help.
                break;
            }
            if (n < 2) {
                logger().info("health: daemon probe failed once — confirming before restart confirmations={}", n);
                recovering = true;
            } else if (restart_allowed()) {
                logger().warn("health: daemon unhealthy, attempting restart state={} confirmations={}", debug_name(s), n);
                record_restart();
                restart_daemon();
                recovering = true;
            } else {
                logger().warn("health: restart budget exhausted (3 in 300s); escalating to user state={}",
                              debug_name(s));
                check_exhausted = true;
            }
            break;
        }
        case HealthState::DaemonDownCorruptDb:
            logger().warn("health: DB corruption marker present — restart cannot help, escalating");
            check_exhausted = true;
            break;
        case HealthState::DaemonDownReadOnlyDb:
            logger().warn("health: DB read-only marker present — restart cannot help, escalating");
            check_exhausted = true;
            break;
        case HealthState::DaemonDownDiskIoDb:
            logger().warn("health: DB disk-I/O marker present — restart cannot help, escalating");
            check_exhausted = true;
            break;
        case HealthState::CaptureStuck:
            logger().warn("health: capture appears stuck — observing, not restarting stuck_secs=600");
            break;
        case HealthState::DaemonStarting: {
            std::chrono::steady_clock::duration starting_for;
            std::optional<client::StartingInfo> info;
            {
                MutexLock l(m_);
                if (!starting_since_) starting_since_ = now();
                starting_for = now() - *starting_since_;
                info = last_starting_info_;
            }
            const bool progress = info && info->heartbeat_age_ms && *info->heartbeat_age_ms < 240000;
            if (starting_for > 240s && !progress) {
                logger().warn(
                    "health: daemon stuck in 'starting' for over 240s with no progress — surfacing to user phase={}",
                    info && info->phase ? *info->phase : std::string("none"));
                check_exhausted = true;
            } else {
                recovering = true;
                notify_repairing(info);
            }
            break;
        }
    }
    publish(s, previous, recovering, check_exhausted);
    return sync;
}

void HealthMonitor::publish(HealthState s, HealthState previous, bool recovering, bool check_exhausted) {
    // 12. The published give-up flag: it stays while the daemon stays down.
    bool published, previous_emitted;
    {
        MutexLock l(m_);
        if (is_down_state(s)) {
            if (check_exhausted) exhausted_ = true;
            published = exhausted_;
        } else {
            exhausted_ = false;
            published = check_exhausted;
        }
        previous_emitted = emitted_exhausted_;
        emitted_exhausted_ = published;
    }
    // 13. Emit when something changed (and the first confirmed Ok).
    const bool changed = s != previous || published != previous_emitted;
    if (s == HealthState::Ok) {
        const bool was_confirmed = confirmed_ok_.exchange(true);
        if (!changed) {
            if (!was_confirmed && hooks_.emit) hooks_.emit("health-status", status_payload(s, false, false));
            return;
        }
    } else if (!changed) {
        return;
    }
    if (hooks_.emit) hooks_.emit("health-status", status_payload(s, recovering, published));
    // 14. Analytics.
    if (hooks_.analytics) {
        if (s == HealthState::Ok && previous != HealthState::Ok)
            hooks_.analytics("health_recovered", {{"previous_state", report_name(previous)}});
        if (s != HealthState::Ok && s != previous)
            hooks_.analytics("health_problem_detected", {{"state", report_name(s)},
                                                         {"previous_state", report_name(previous)},
                                                         {"recovering", recovering}});
        if (s != HealthState::Ok && published && !previous_emitted)
            hooks_.analytics("health_recovery_exhausted", {{"state", report_name(s)}});
    }
    // 15. Notice.
    if (s != HealthState::Ok && s != HealthState::CaptureStuck &&
        ((published && !previous_emitted) || (!recovering && s != previous)))
        notify_user(s, published);
    // 16. Tray.
    if (hooks_.set_tray_title) hooks_.set_tray_title(std::string(status_title(s)));
}

}  // namespace tarnwick::gui::health
