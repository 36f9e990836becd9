// Recording an inline rewrite's output into a store that already holds many
// earlier outputs: how long the store's single writer is held (while it is,
// capture flushes and every other write wait), and the whole route
// (`/inline-rewrite/record-output`: body decode, the write, the reply).
// Arguments: output size in KB, earlier outputs in the store. 500 is what
// the store keeps; 10,000 is a store that has not been pruned yet (it is
// topped up again before every iteration). Reported with p50 and p95 in ms.
// Run by hand: build/bench/outcome_record_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/outcome/record.h"
#include "daemon/outcome/routes.h"
#include "daemon/server/routes.h"
#include "testing/temp_dir.h"

using namespace tarnwick;
using nlohmann::json;

namespace {

// Recorded outputs take the time of day, as the route gives them; the
// earlier ones lie before it.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Prose of about `bytes` bytes, different for each `seed`.
std::string prose(std::size_t bytes, std::uint64_t seed) {
    static const char* words[] = {"thanks", "for", "the", "update", "on", "launch", "we", "should", "move",
                                  "review", "to", "Thursday", "and", "share", "notes", "with", "team", "budget",
                                  "plan", "hiring", "after", "call", "I", "will", "send", "draft", "tomorrow"};
    std::mt19937_64 rng(seed);
    std::string s = "Note " + std::to_string(seed) + ":";
    while (s.size() < bytes) {
        s += ' ';
        s += words[rng() % std::size(words)];
        if (rng() % 13 == 0) s += '.';
    }
    s.resize(bytes);
    return s;
}

struct Store {
    testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    std::int64_t oldest = unix_now() - 3600;  // earlier outputs lie below this, one second apart
    std::uint64_t seeded = 0;

    Store() {
        auto d = db::open_database(dir.path());
        if (!d) {
            std::fprintf(stderr, "open failed: %s\n", d.error().to_string().c_str());
            std::abort();
        }
        db = *d;
    }

    // Adds older outputs until the table holds `n` rows: most a few hundred
    // bytes to a few KB, one in fifty 20-50 KB, a third part of a succession
    // (superseded, with its re-press row).
    void top_up(std::int64_t n) {
        auto w = db->lock_writer();
        auto& c = w.conn();
        const std::int64_t have = *c.query_int("SELECT COUNT(*) FROM inline_outputs");
        if (have >= n) return;
        (void)c.exec("BEGIN");
        auto st = *c.prepare(
            "INSERT INTO inline_outputs (app, domain, instruction, output, created_at, succession_key, sent_at, "
            "sent_text) VALUES (?1, ?2, 'shorter', ?3, ?4, ?5, ?6, ?7)");
        for (std::int64_t i = have; i < n; ++i) {
            const std::uint64_t k = ++seeded;
            const std::size_t size = k % 50 == 0 ? 20'000 + k % 30'000 : 300 + (k * 7919) % 3000;
            const std::string out = prose(size, k);
            std::optional<std::string> key;
            if (k % 3 == 0) key = "field-" + std::to_string(k / 6);
            std::optional<std::int64_t> sent_at;
            std::optional<std::string> sent;
            if (k % 4 == 0) {
                sent_at = oldest + 30;
                sent = out;
            }
            (void)st.reset();
            (void)st.bind_all(std::string(k % 2 ? "slack" : "mail"), std::string(k % 2 ? "" : "mail.example.com"),
                              out, --oldest, key, sent_at, sent);
            (void)st.run();
        }
        // The re-press rows a store of that many outputs has gathered, one
        // for each superseded output, once: re-press rows are kept when
        // their outputs are pruned.
        if (have == 0)
            (void)c.exec(
                "INSERT INTO inline_template_feedback (surface, original_message, instruction, source, "
                "source_output_id, created_at) SELECT CASE WHEN domain != '' THEN domain ELSE app END, output, '', "
                "'repress', output_id, created_at + 5 FROM inline_outputs WHERE succession_key IS NOT NULL");
        (void)c.exec("COMMIT");
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& ms, const char* name) {
    state.counters[std::string(name) + "_p50_ms"] = percentile(ms, 0.50);
    state.counters[std::string(name) + "_p95_ms"] = percentile(ms, 0.95);
}

// The writer's holds since the last call: the longest single one and all
// of them together.
struct Holds {
    std::vector<double> longest, total;
    void take(db::Db& db) {
        const auto w = db.take_lane_stats()[0];
        longest.push_back(static_cast<double>(w.hold_max_us) / 1000.0);
        total.push_back(static_cast<double>(w.hold_us) / 1000.0);
    }
    void report(benchmark::State& state) const {
        ::report(state, longest, "hold");
        ::report(state, total, "held");
    }
};

outcome::OutputRecord record_of(std::size_t bytes, std::uint64_t seed, std::int64_t at) {
    outcome::OutputRecord r;
    r.app = "Slack";
    r.instruction = "make it warmer";
    r.output = prose(bytes, seed);
    r.mode = "rewrite";
    r.succession_key = "bench-field-" + std::to_string(seed % 7);
    r.created_at = at;
    return r;
}

// The writer's hold for one recorded output, timed by the pool itself, as
// the route records it: "hold" is the longest single hold (what a capture
// flush may wait behind), "held" all holds of the record together.
void BM_RecordOutputWriterHold(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    const std::int64_t earlier = state.range(1);
    Store s;
    s.top_up(earlier);
    Holds holds;
    std::uint64_t seed = 1'000'000;
    std::int64_t at = unix_now();
    for (auto _ : state) {
        state.PauseTiming();
        s.top_up(earlier);
        auto rec = record_of(bytes, ++seed, ++at);
        (void)s.db->take_lane_stats();
        state.ResumeTiming();
        auto id = outcome::record_output(*s.db, rec);
        if (!id || !*id) state.SkipWithError("not recorded");
        state.PauseTiming();
        holds.take(*s.db);
        state.ResumeTiming();
    }
    holds.report(state);
}
BENCHMARK(BM_RecordOutputWriterHold)
    ->ArgsProduct({{1, 10, 50}, {500, 10'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// The worst case of the re-press matching: one field of 50 KB rewritten
// again and again, so that the surface's newest 200 re-press rows all hold
// messages of that size, and each record supersedes the last output.
void BM_RecordOutputRePressedLargeField(benchmark::State& state) {
    Store s;
    s.top_up(500);
    {
        auto w = s.db->lock_writer();
        auto st = *w.conn().prepare(
            "INSERT INTO inline_template_feedback (surface, original_message, instruction, source, created_at, "
            "rejected) VALUES ('slack', ?1, '', 'repress', ?2, 0)");
        for (int i = 0; i < 200; ++i) {
            (void)st.reset();
            (void)st.bind_all(prose(50 * 1024, 3'000'000 + i), unix_now() - 3000 + i);
            (void)st.run();
        }
    }
    Holds holds;
    std::vector<double> wall;
    std::uint64_t seed = 4'000'000;
    std::int64_t at = unix_now();
    for (auto _ : state) {
        state.PauseTiming();
        auto rec = record_of(50 * 1024, ++seed, ++at);
        rec.succession_key = "the-large-field";
        (void)s.db->take_lane_stats();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto id = outcome::record_output(*s.db, rec);
        const auto t1 = std::chrono::steady_clock::now();
        if (!id || !*id) state.SkipWithError("not recorded");
        state.PauseTiming();
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        holds.take(*s.db);
        state.ResumeTiming();
    }
    report(state, wall, "record");
    holds.report(state);
}
BENCHMARK(BM_RecordOutputRePressedLargeField)->Unit(benchmark::kMillisecond)->Iterations(20);

// The route end to end, as the desktop program posts it (JSON body in, JSON
// reply out), on a store holding the newest 500 outputs.
void BM_RecordOutputRoute(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    Store s;
    s.top_up(500);
    server::RouteTable table;
    if (!outcome::register_routes(table, {})) {
        state.SkipWithError("routes");
        return;
    }
    server::RouteContext ctx;
    ctx.db = s.db;
    std::vector<double> wall;
    Holds holds;
    std::uint64_t seed = 2'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        const json body{{"app", "Slack"},
                        {"domain", nullptr},
                        {"instruction", "make it warmer"},
                        {"output", prose(bytes, ++seed)},
                        {"mode", "rewrite"},
                        {"succession_key", "bench-field-" + std::to_string(seed % 7)},
                        {"rendered_note_ids", json::array()},
                        {"edit_instructions", json::array()},
                        {"partner_names", json::array()},
                        {"partner_emails", json::array()}};
        const std::string text = body.dump();
        (void)s.db->take_lane_stats();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, table.dispatch_post("/inline-rewrite/record-output", text, ctx),
                                       boost::asio::use_future);
        io.run();
        auto reply = f.get();
        const auto t1 = std::chrono::steady_clock::now();
        if (!reply || !(*reply)["output_id"].is_number_integer()) state.SkipWithError("route did not record");
        state.PauseTiming();
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        holds.take(*s.db);
        state.ResumeTiming();
    }
    report(state, wall, "route");
    holds.report(state);
}
BENCHMARK(BM_RecordOutputRoute)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
