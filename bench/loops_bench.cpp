// Open-loop benchmarks: gathering the consolidation input over 30 days of
// activity (open and closed loops, 14 days of typed flags, the flagged
// snapshots cut around their passages, a week of day summaries, promises)
// and building the prompt, then the grounded writing of a model reply and
// the loop listing. Our own time only: no model call is made.
// Run by hand: build/bench/loops_bench
#include <benchmark/benchmark.h>

#include <date/tz.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"
#include "daemon/loops/apply.h"
#include "daemon/loops/candidates.h"
#include "daemon/loops/listing.h"
#include "daemon/search/dates.h"
#include "core/text/match_text.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

struct Dir {
    fs::path p;
    Dir() {
        std::random_device rd;
        p = fs::temp_directory_path() / ("tw-loops-bench-" + std::to_string(rd()));
        fs::create_directories(p);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

loops::Hooks hooks() {
    loops::Hooks h;
    h.fold = [](std::string_view t) { return text::normalize_match_text(t); };
    h.loosely_equal = [](std::string_view a, std::string_view b) { return text::texts_loosely_equal(a, b); };
    h.due_from_text = [](db::Connection& c, std::string_view id, std::string_view q) {
        return search::fts_dates_for_term(c, id, q);
    };
    return h;
}

void must(Result<void> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::abort();
    }
}

// 30 days of activity: a snapshot every two minutes of an eight-hour day
// (7,200 snapshots of about 2 KB), four typed flags an hour, a day
// chronicle per day, 200 open and 150 closed loops, 20 promises.
struct World {
    Dir dir;
    std::shared_ptr<db::Db> db;
    World() {
        auto opened = db::open_database(dir.p);
        if (!opened) std::abort();
        db = *opened;
        db->write([&](db::Connection& c) {
            must(c.exec("BEGIN"));
            auto snap = *c.prepare("INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, "
                                   "last_seen_at) VALUES (?,?,?,?,?,?,?,?)");
            auto flag = *c.prepare("INSERT INTO salient_flags(kind, text, snapshot_id, period_key, created_at) VALUES (?,?,?,?,?)");
            const char* kinds[] = {"COMMITMENT", "TODO", "QUESTION", "BLOCKER", "DECISION", "COMPLETION", "PIVOT"};
            std::string filler;
            for (int i = 0; i < 30; ++i) filler += "Notes on the roadmap, hiring plan and budget review for the quarter. ";
            int n = 0;
            for (int d = 30; d >= 1; --d) {
                for (int m = 0; m < 240; ++m, ++n) {
                    const std::int64_t at = kNow - d * kDay + 9 * 3600 + m * 120;
                    const std::string id = "s" + std::to_string(n);
                    const std::string content = filler + " Item " + std::to_string(n) + ": I will send the draft " +
                                                std::to_string(n) + " to Ann by Friday. " + filler;
                    must(snap.bind_all(id, content, n % 3 ? "slack" : "chrome", "Thread " + std::to_string(n % 40),
                                       n % 3 ? std::optional<std::string>() : std::optional<std::string>("https://mail.example/x"),
                                       n % 3 ? std::optional<std::string>() : std::optional<std::string>("mail.example"), at, at));
                    (void)*snap.run();
                    must(snap.reset());
                    if (m % 15 == 0) {
                        must(flag.bind_all(kinds[n % 7], "send the draft " + std::to_string(n) + " to Ann by Friday", id,
                                           "h" + std::to_string(n), at));
                        (void)*flag.run();
                        must(flag.reset());
                    }
                }
                const auto day = date::format("%Y-%m-%d", date::floor<date::days>(date::sys_seconds{std::chrono::seconds{kNow - d * kDay}}));
                auto ch = *c.prepare("INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) "
                                     "VALUES (?, 'day', ?, ?, ?)");
                must(ch.bind_all("d" + day, day, filler + filler, kNow));
                (void)*ch.run();
            }
            auto loop = *c.prepare("INSERT INTO open_loops(loop_id, summary, status, first_seen_at, last_seen_at, "
                                   "evidence_snapshot_ids, dedupe_key, evidence, promise_json) VALUES (?,?,?,?,?,?,?,?,?)");
            for (int i = 0; i < 370; ++i) {
                const bool promise = i >= 350;
                const std::string status = i < 200 || promise ? "open" : (i % 2 ? "done" : "dismissed");
                const std::string sid = "s" + std::to_string(7000 - i);
                must(loop.bind_all("l" + std::to_string(i), "Send draft " + std::to_string(i) + " to Ann", status,
                                   kNow - 2 * kDay, kNow - kDay + i, "[\"" + sid + "\"]", "send draft " + std::to_string(i),
                                   "I will send the draft " + std::to_string(7000 - i),
                                   promise ? std::optional<std::string>("{\"attention_id\":\"a" + std::to_string(i) +
                                                                        "\",\"owner\":\"user\",\"evidence\":[]}")
                                           : std::optional<std::string>()));
                (void)*loop.run();
                must(loop.reset());
            }
            must(c.exec("COMMIT"));
            return 0;
        });
    }
};

World& world() {
    static World w;
    return w;
}

void BM_GatherConsolidationInput(benchmark::State& state) {
    auto& w = world();
    const auto h = hooks();
    std::size_t prompt_bytes = 0;
    for (auto _ : state) {
        auto cand = w.db->read([&](db::Connection& c) { return loops::gather_consolidation_candidates(c, h, kNow); });
        if (!cand) std::abort();
        auto prompt = loops::build_consolidation_prompt(*cand);
        prompt_bytes = prompt.size();
        benchmark::DoNotOptimize(prompt);
    }
    state.counters["prompt_kb"] = static_cast<double>(prompt_bytes) / 1024.0;
}
BENCHMARK(BM_GatherConsolidationInput)->Unit(benchmark::kMillisecond);

void BM_ApplyGroundedReply(benchmark::State& state) {
    auto& w = world();
    const auto h = hooks();
    auto cand = *w.db->read([&](db::Connection& c) { return loops::gather_consolidation_candidates(c, h, kNow); });
    loops::LlmReply reply;
    for (std::size_t i = 0; i < 6 && i < cand.snapshots.size(); ++i) {
        loops::LlmLoop l;
        const auto& s = cand.snapshots[cand.snapshots.size() - 1 - i];
        const auto at = s.content.find("I will send the draft");
        l.title = "Send draft to Ann " + std::to_string(i);
        l.kind = "followup";
        l.confidence = 0.9;
        l.source_snapshot_id = s.snapshot_id;
        l.source_quote = s.content.substr(at, 30);
        l.horizon = "short";
        l.evidence = "Ann asked.";
        reply.open.push_back(l);
    }
    for (auto _ : state) {
        // The first run inserts the loops; later runs fold the same evidence
        // into them (the merge path).
        auto r = w.db->write([&](db::Connection& c) { return loops::apply_consolidation(c, h, kNow, cand, reply); });
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ApplyGroundedReply)->Unit(benchmark::kMillisecond);

void BM_ListLoopsWithEvidence(benchmark::State& state) {
    auto& w = world();
    const auto h = hooks();
    for (auto _ : state) {
        auto r = w.db->read([&](db::Connection& c) { return loops::list_loops_with_evidence(c, h, kNow); });
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ListLoopsWithEvidence)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
