#include "daemon/app/watchdog.h"

#include "base/thread_name.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "daemon/app/boot_log.h"
#include "daemon/app/telemetry.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tarnwick::watchdog {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::watchdog");
    return l;
}

}  // namespace

std::uint64_t Watchdog::Beat::now_ms() const {
    const auto d = std::chrono::steady_clock::now() - origin;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::optional<std::uint64_t> StallDetector::check(std::uint64_t now, std::uint64_t last) {
    std::uint64_t silence = now > last ? now - last : 0;
    bool stalled = silence > threshold_;
    if (reported_ || !stalled) {
        reported_ = stalled;
        return std::nullopt;
    }
    reported_ = true;
    return silence / 1000;
}

std::string stall_message(std::uint64_t seconds) {
    return fmt::format("RUNTIME STALL: async runtime silent for {}s (reported, not acted on)", seconds);
}

void record_stall(const fs::path& folder, std::uint64_t seconds) {
    auto message = stall_message(seconds);
    std::fprintf(stderr, "tarnwick_d: %s\n", message.c_str());
    std::fflush(stderr);
    // The folder is the boot log's own: the line goes to the log beside the
    // marker, never to a log elsewhere.
    boot_log::append_line_to(folder / "boot.log", message);
    std::ofstream(folder / ".runtime-stall", std::ios::binary | std::ios::trunc) << seconds;
}

void report_previous_stall(const fs::path& folder, telemetry::Client* events) {
    auto marker = folder / ".runtime-stall";
    auto content = read_file(marker);
    if (!content || !text::is_valid_utf8(*content)) return;
    std::error_code ec;
    fs::remove(marker, ec);
    std::string silent(text::trim_ws(*content));
    logger().warn("previous daemon recorded a runtime stall silent_s={}", silent);
    if (events) events->capture("daemon_runtime_stall", {{"silent_s", silent}});
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::start(asio::any_io_executor ex, fs::path folder) {
    beat_->last.store(beat_->now_ms());
    try {
        thread_ = std::thread([this, ex, folder = std::move(folder)] {
            // The kernel keeps 15 bytes of a name, and refuses a longer one
            // outright: "runtime-watchdo" is what /proc shows.
            name_this_thread("runtime-watchdog");
            StallDetector detector;
            MutexLock l(mu_);
            for (;;) {
                // The heartbeat is handed to the runtime once per check: a
                // runtime that still runs the work given to it records it at
                // once, a stalled one falls silent. Nothing wakes the runtime
                // in between.
                asio::post(ex, [beat = beat_] {
                    if (!beat->stopped.load()) beat->last.store(beat->now_ms());
                });
                if (wake_.wait_for(mu_, kCheckInterval, [this]() REQUIRES(mu_) { return stopping_; })) return;
                if (auto seconds = detector.check(beat_->now_ms(), beat_->last.load())) record_stall(folder, *seconds);
            }
        });
    } catch (const std::system_error& e) {
        logger().warn("watchdog: runtime watchdog thread failed to start: {}", e.what());
    }
}

void Watchdog::stop() {
    beat_->stopped.store(true);
    {
        MutexLock l(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tarnwick::watchdog
