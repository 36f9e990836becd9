// What the running capture costs: the real capture loop (its task on an
// asynchronous runtime, its readings on a blocking pool, as the daemon wires
// them) over a simulated desktop with one window of about 200 KB of text,
// for a while in real time. Reported per case: readings per second, CPU share
// of one core, bytes the database files were written (counted at SQLite's
// file layer, so the write-ahead log and the main file both count), syncs of
// those files (each an fdatasync), the kernel's write_bytes for the process
// and how much the files grew.
//
// Cases: "unchanged" (the window stays as it is, and its program does not
// report changes, so every reading walks it), "notified" (unchanged, and its
// program reports changes as programs on the Linux desktop do, so a reading
// takes the last walk), "changing" (a word is added to its last line five
// times a second, and reported), "keys-page" and "keys-rows" (a key a second
// typed into the field at the top of the 200 KB page, or of a window of
// 1,000 short rows, about 30 KB, and reported).
//
//   capture_loop_bench [seconds per case, default 60] [flush interval ms, default 5000] [case, default both]
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking.h"
#include "bench/proc_counters.h"
#include "daemon/capture/loop.h"
#include "daemon/capture/sightings.h"
#include "daemon/capture/windows.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/stamped_automation.h"
#include "testing/corpus.h"
#include "testing/counting_vfs.h"
#include "testing/sim_scene.h"

namespace {

using namespace tarnwick;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- the desktop

constexpr int kLines = 2000;

// One browser window whose page holds kLines lines of generated English,
// about 200 KB in all; or (`rows`) a window of 1,000 short rows, about
// 30 KB, like the GTK test program's list. Either way a field comes first.
std::shared_ptr<platform::sim::SimDesktop> window_of_200kb(bool rows = false) {
    testing::EnglishText words(17);
    json lines = json::array();
    lines.push_back({{"id", "field"}, {"role", "entry"}, {"name", "Search the survey"}});
    for (int i = 0; i < (rows ? 1000 : kLines); ++i) {
        std::string line = rows ? "Row " + std::to_string(i) + " of the benchmark list" : words.prose(18);
        if (line.size() > 100) line.resize(line.find_last_of(' ', 100));
        lines.push_back({{"id", "l" + std::to_string(i)}, {"role", "label"}, {"name", line}});
    }
    const json scene = testing::browser_document_scene("Quarterly plan", "https://docs.example/plan", std::move(lines));
    auto d = platform::sim::SimDesktop::load_json(scene);
    if (!d) {
        std::fprintf(stderr, "scene: %s\n", d.error().to_string().c_str());
        std::exit(1);
    }
    return *d;
}

// ---- measuring

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::uint64_t files_size(const fs::path& dir) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) n += e.file_size(ec);
    return n;
}

struct Figures {
    double readings_per_s, core_percent, bytes_per_hour, syncs_per_s, kernel_bytes_per_hour, growth_bytes, wakeups_per_s;
    std::uint64_t content_bytes;
};

enum class Case { unchanged, notified, changing, typing_page, typing_rows };

// The log frames of the measured stretch per tree (table or index), as
// frames a minute; pages no tree holds any more are "(free)".
void print_pages_by_tree(const fs::path& file, double secs) {
    std::map<std::uint32_t, std::string> owner;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, "SELECT pageno, name FROM dbstat", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                owner[static_cast<std::uint32_t>(sqlite3_column_int64(st, 0))] =
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        sqlite3_finalize(st);
    }
    sqlite3_close(c);
    std::map<std::string, std::uint64_t> by_tree;
    for (auto [page, n] : testing::counting_vfs::wal_pages()) {
        auto it = owner.find(page);
        by_tree[it == owner.end() ? "(free)" : it->second] += n;
    }
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    for (auto& [name, n] : by_tree) rows.emplace_back(n, name);
    std::sort(rows.rbegin(), rows.rend());
    std::printf("    log frames a minute by tree:");
    for (auto& [n, name] : rows) std::printf(" %s %.1f", name.c_str(), static_cast<double>(n) * 60 / secs);
    std::printf("\n");
}

Figures run_case(Case which, std::chrono::seconds length, std::chrono::milliseconds flush) {
    const bool changing = which == Case::changing;
    const bool keys = which == Case::typing_page || which == Case::typing_rows;
    auto desk = window_of_200kb(which == Case::typing_rows);
    auto stamp = std::make_shared<std::atomic<std::uint64_t>>(1);
    platform::Services services = desk->services();
    if (which != Case::unchanged)
        services.automation = std::make_shared<platform::sim::StampedAutomationFactory>(services.automation, stamp);
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("tw-capture-loop-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    auto db = db::open_database(dir);
    if (!db) {
        std::fprintf(stderr, "database: %s\n", db.error().to_string().c_str());
        std::exit(1);
    }

    capture::LoopDeps deps;
    deps.db = *db;
    deps.state = state::AppState::restore(state::StateSettings{});
    deps.tracker = capture::ForegroundTracker::create();
    auto source = std::make_shared<capture::PlatformSource>(services);
    deps.source = source;
    deps.sightings = std::make_shared<capture::Sightings>(flush);
    auto live = deps.live;
    auto loop = std::make_shared<capture::CaptureLoop>(std::move(deps));

    boost::asio::io_context io;
    BlockingPool pool(2);
    boost::asio::co_spawn(io, capture::run_loop(pool, loop, source), [](std::exception_ptr, Result<void>) {});
    std::thread runner([&] { io.run(); });

    std::atomic<bool> typing{changing || keys};
    std::thread typist([&] {
        testing::EnglishText words(99);
        std::string last = "And the last line grows";
        const std::string keys_typed = "tide gauge at pier seven ";
        std::string field;
        for (std::size_t k = 0; typing; ++k) {
            if (keys) {
                // A key a second into the field.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                field += keys_typed[k % keys_typed.size()];
                (void)desk->set_name("field", field);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                last += " " + words.word();
                (void)desk->set_name("l" + std::to_string(kLines - 1), last);
            }
            ++*stamp;
        }
    });

    // The first readings store the window and the first flush gives its row
    // its lasting size (a duration of 0 takes no room); the measured stretch
    // starts after.
    std::this_thread::sleep_for(std::chrono::seconds(3) + flush);
    const auto walks0 = live->meter.get(capture::PowerSlot::walks);
    const auto counts0 = testing::counting_vfs::counts();
    const auto kernel0 = bench::write_bytes();
    const auto size0 = files_size(dir);
    testing::counting_vfs::clear_wal_pages();
    testing::counting_vfs::count_wal_pages(true);
    const double cpu0 = cpu_seconds();
    const auto switches0 = bench::context_switches();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    testing::counting_vfs::count_wal_pages(false);
    const double cpu = cpu_seconds() - cpu0;
    const auto woke = bench::context_switches() - switches0;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto walks = live->meter.get(capture::PowerSlot::walks) - walks0;
    const auto counts1 = testing::counting_vfs::counts();
    const auto written = counts1.written - counts0.written, syncs = counts1.syncs - counts0.syncs;
    const auto kernel = bench::write_bytes() - kernel0;
    const auto growth = static_cast<double>(files_size(dir)) - static_cast<double>(size0);

    typing = false;
    typist.join();
    pool.close(std::chrono::seconds(5));
    io.stop();
    runner.join();
    std::uint64_t content = 0;
    if (auto f = live->latest.if_fresh(std::chrono::system_clock::now(), std::chrono::hours(1))) content = f->content.size();
    loop.reset();
    db->reset();
    print_pages_by_tree(dir / "tarnwick.db", secs);
    fs::remove_all(dir);
    return Figures{static_cast<double>(walks) / secs,
                   100.0 * cpu / secs,
                   static_cast<double>(written) / secs * 3600,
                   static_cast<double>(syncs) / secs,
                   static_cast<double>(kernel) / secs * 3600,
                   growth,
                   static_cast<double>(woke) / secs,
                   content};
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 60);
    const std::chrono::milliseconds flush(argc > 2 ? std::atoi(argv[2]) : 5000);
    const std::string only = argc > 3 ? argv[3] : "";
    testing::counting_vfs::install();
    std::printf("%-10s %10s %10s %14s %10s %16s %12s %10s %10s\n", "case", "readings/s", "core %", "written/hour",
                "syncs/s", "kernel w/hour", "file growth", "window", "wakeups/s");
    for (auto [which, name] : {std::pair{Case::unchanged, "unchanged"}, std::pair{Case::notified, "notified"},
                               std::pair{Case::changing, "changing"}, std::pair{Case::typing_page, "keys-page"},
                               std::pair{Case::typing_rows, "keys-rows"}}) {
        if (!only.empty() && only != name) continue;
        Figures f = run_case(which, length, flush);
        std::printf("%-10s %10.2f %10.3f %11.2f MB %10.3f %13.2f MB %9.0f KB %7.0f KB %10.1f\n", name, f.readings_per_s,
                    f.core_percent, f.bytes_per_hour / 1e6, f.syncs_per_s, f.kernel_bytes_per_hour / 1e6,
                    f.growth_bytes / 1e3, static_cast<double>(f.content_bytes) / 1e3, f.wakeups_per_s);
    }
    return 0;
}
