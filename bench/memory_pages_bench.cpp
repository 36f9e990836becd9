// The daemon's half of the dashboard's memory pages at first paint, on a
// store of 100,000 generated snapshots (testing/corpus.h) with a month of
// chronicles, 1,000 wiki pages and 40 open to-dos: each page's first-paint
// commands, sent at once as the page sends them, through the desktop
// program's own command handlers to the real daemon. Prints the time until
// the last answer per page (median / p95 / worst) and writes the answers to
// a file that bench/memory_pages_paint.mjs feeds the pages with, so the
// page's half is measured on the same data. bench/memory_pages_paint.sh runs
// both; the sum of the two halves is the page's first paint. Goal: 200 ms.
//
// Run: build/bench/memory_pages_bench [snapshots=100000] [answers.json]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "gui/chat/chat_commands.h"
#include "gui/commands/command.h"
#include "gui/handlers/daemon_commands.h"
#include "gui/shell/usage_stats.h"
#include "testing/corpus_store.h"
#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/scoped_env.h"
#include "gui/chat/test_clients.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t kSeed = 20261218;

fs::path bench_data() {
    if (const char* dir = std::getenv("TARNWICK_BENCH_DATA")) return dir;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-data";
}

std::string local_day(int days_back) {
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// A month of hour and day chronicles, wiki pages linked in a ring with
// chords, and to-dos the user wrote down.
std::string seed_sql() {
    const std::string now = std::to_string(std::time(nullptr));
    std::string sql = "BEGIN;";
    for (int d = 0; d < 31; ++d) {
        const auto day = local_day(d);
        sql += "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, generated_at) VALUES ('d" + day +
               "', 'day', '" + day + "', 'Worked through the launch plan, reviewed the budget and wrote to the team.', " +
               now + ");";
        for (int h = 8; h < 18; ++h) {
            char hour[8];
            std::snprintf(hour, sizeof hour, "T%02d", h);
            sql += "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, generated_at) VALUES ('h" + day +
                   hour + "', 'hour', '" + day + hour + "', '- Drafted the launch notes\n- Called about the budget', " +
                   now + ");";
        }
    }
    constexpr int kPages = 1000;
    for (int i = 0; i < kPages; ++i) {
        const auto slug = "topic-" + std::to_string(i);
        const json links = {"topic-" + std::to_string((i + 1) % kPages), "topic-" + std::to_string((i * 7 + 3) % kPages)};
        sql += "INSERT INTO wiki_pages (slug, page_type, title, summary, body, links, mention_count, first_seen, last_seen, "
               "updated_at) VALUES ('" + slug + "', '" + (i % 3 == 0 ? "person" : i % 3 == 1 ? "project" : "topic") +
               "', 'Topic " + std::to_string(i) + "', 'What the memory holds about topic " + std::to_string(i) +
               ".', 'Notes on topic " + std::to_string(i) + ", seen across several days of work.', '" + links.dump() +
               "', " + std::to_string(1 + i % 50) + ", " + now + ", " + now + ", " + now + ");";
    }
    for (int i = 0; i < 40; ++i)
        sql += "INSERT INTO open_loops (loop_id, summary, source_kind, first_seen_at, last_seen_at) VALUES ('user:" +
               std::to_string(i) + "', 'Follow up on item " + std::to_string(i) + "', 'user', " + now + ", " + now + ");";
    return sql + "COMMIT;";
}

struct Figures {
    double p50, p95, max;
};

std::optional<std::uint16_t> port_of(const fs::path& home) {
    std::ifstream f(home / ".tarnwick" / "effective-port");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(text));
}

// The daemon's port once it answers "ok" (a store this size takes a while
// on its first start).
std::optional<std::uint16_t> serving(const fs::path& home, tarnwick::testing::DaemonProcess& d) {
    std::optional<std::uint16_t> port;
    tarnwick::testing::eventually(
        [&] {
            if (!d.running()) return true;
            auto p = port_of(home);
            auto h = p ? tarnwick::testing::health(*p) : std::nullopt;
            if (h && h->value("status", "") == "ok") port = p;
            return port.has_value();
        },
        std::chrono::minutes(10));
    if (!port) std::fprintf(stderr, "the daemon did not reach ok:\n%s\n", d.err().c_str());
    return port;
}

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const fs::path answers_file = argc > 2 ? fs::path(argv[2]) : fs::path();
    const fs::path home = bench_data() / ("memory-pages-" + std::to_string(n));
    const fs::path db_file = home / ".local" / "share" / "tarnwick" / "tarnwick.db";
    const auto program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "daemon" / "tarnwick_d";
    const std::map<std::string, std::string> daemon_env{{"TARNWICK_LOG", "warn"}, {"TARNWICK_MCP_PORT", "0"}};
    if (!fs::exists(home / "store.done")) {
        fs::remove_all(home);
        fs::create_directories(home);
        {
            // A first start makes the schema.
            tarnwick::testing::DaemonProcess first(program, home, {}, daemon_env);
            if (!serving(home, first)) return 1;
            first.signal(SIGTERM);
            first.wait();
        }
        std::printf("writing %zu snapshots...\n", n);
        if (!tarnwick::testing::write_generated_snapshots(db_file, kSeed, n)) return 1;
        if (!tarnwick::testing::exec(db_file, seed_sql())) {
            std::fprintf(stderr, "seeding failed\n");
            return 1;
        }
        std::ofstream(home / "store.done") << n;
    }
    std::printf("store: %zu snapshots, %.0f MB\n", n, static_cast<double>(fs::file_size(db_file)) / 1e6);

    fs::remove(home / ".tarnwick" / "effective-port");
    tarnwick::testing::DaemonProcess daemon(program, home, {}, daemon_env);
    auto port = serving(home, daemon);
    if (!port) return 1;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home.string());
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
    (void)tarnwick::config::update([p = *port](tarnwick::config::Config& c) { c.mcp_port = p; });

    tarnwick::gui::CommandTable table;
    const auto daemons = tarnwick::gui::client::test::daemon_clients();
    tarnwick::gui::handlers::register_daemon_commands(table, {{}, {}, {}, daemons});
    tarnwick::gui::usage_stats::register_usage_stats_command(table,
                                                             std::make_shared<tarnwick::gui::usage_stats::UsageCounters>(
                   tarnwick::gui::usage_stats::file_path(tarnwick::config::config_path())), daemons);

    const auto today = local_day(0);
    // Each page's commands at its first paint, as the page sends them.
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, json>>>> pages = {
        {"home",
         {{"get_usage_stats", json::object()},
          {"memory_stats_places", {{"days", 1}, {"since", nullptr}, {"limit", 100}}},
          {"memory_time_report", {{"from", today}, {"to", today}}},
          {"memory_timeline", {{"days", 31}}},
          {"loops_list", json::object()}}},
        {"timeline", {{"memory_timeline", {{"days", 31}}}}},
        {"wiki", {{"memory_wiki_list", {{"kind", nullptr}, {"limit", 500}}}}},
        {"writingstyle", {{"personalization_read", {{"kind", "style"}}}}},
        {"memorymap", {{"memory_wiki_graph", {{"limit", 4000}}}}},
        {"identity", {{"memory_identity", json::object()}}},
    };
    json answers = json::object();
    std::atomic<int> failures{0};
    // The editors' reader is the chat module's command; the rest are the
    // daemon-forwarding handlers and the usage report.
    tarnwick::gui::chat::register_chat_commands(table, {.clients = tarnwick::gui::chat::chat_client_cache()});
    auto run = [&](const std::string& cmd, const json& args) -> json {
        tarnwick::gui::CommandContext ctx{cmd, "settings", nullptr};
        const auto* handler = table.find(cmd);
        if (handler == nullptr) {
            std::fprintf(stderr, "no command %s\n", cmd.c_str());
            ++failures;
            return nullptr;
        }
        auto r = (*handler)(args, ctx);
        if (!r) {
            std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), r.error().message().c_str());
            ++failures;
            return nullptr;
        }
        return *r;
    };
    for (const auto& [page, cmds] : pages)
        for (const auto& [cmd, args] : cmds) answers[cmd] = run(cmd, args);  // also warms the caches

    const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 15;
    std::printf("daemon half of first paint, %d rounds (median / p95 / worst, ms)\n", rounds);
    for (const auto& [page, cmds] : pages) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            std::vector<std::future<json>> calls;
            for (const auto& [cmd, args] : cmds)
                calls.push_back(std::async(std::launch::async, [&run, &cmd, &args] { return run(cmd, args); }));
            for (auto& c : calls) c.get();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        const auto f = figures(ms);
        std::printf("  %-13s %7.1f %7.1f %7.1f\n", page.c_str(), f.p50, f.p95, f.max);
    }
    if (!answers_file.empty()) std::ofstream(answers_file) << answers.dump();
    daemon.signal(SIGTERM);
    daemon.wait();
    return failures == 0 ? 0 : 1;
}
