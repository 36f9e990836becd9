// Time tracking and work evidence benchmarks: a one-year time report over
// about 50,000 ledger rows with a handful of time rules, and the evidence
// gathering for one claim over 100,000 snapshots (goal: under 50 ms each).
// Run by hand: build/bench/worktime_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <date/tz.h>

#include "daemon/db/db.h"
#include "daemon/db/timetrack.h"
#include "daemon/work/evidence.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

struct Dir {
    fs::path p;
    Dir() {
        std::random_device rd;
        p = fs::temp_directory_path() / ("tw-worktime-bench-" + std::to_string(rd()));
        fs::create_directories(p);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

std::shared_ptr<db::Db> must_open(const fs::path& dir) {
    auto db = db::open_database(dir);
    if (!db) {
        std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
        std::abort();
    }
    return *db;
}

// About 50,000 rows: 8,760 hours, five or six keys per working hour.
void fill_year(db::Db& db, std::int64_t start) {
    const std::vector<std::tuple<const char*, const char*, const char*>> keys = {
        {"Code", "", "tarnwick - main.cpp"}, {"Google Chrome", "github.com", "Pull request 42"},
        {"Slack", "", "general"},           {"Google Chrome", "docs.google.com", "Quarterly plan"},
        {"Terminal", "", "zsh - build"},    {"Google Chrome", "www.youtube.com", "Talk"},
        {"Mail", "", "Inbox"},              {"Google Chrome", "acme.com", "Board"}};
    std::mt19937 rng(7);
    std::vector<timetrack::LedgerRow> rows;
    for (std::int64_t h = 0; h < 8760; ++h)
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (rng() % 100 < 72) {
                auto [app, domain, title] = keys[k];
                rows.push_back({start + h * 3600, app, domain, std::string(title) + " " + std::to_string(h % 5),
                                double(rng() % 600 + 1)});
            }
    db.write([&](db::Connection& c) { return timetrack::flush_ledger(c, rows); });
    db.write([&](db::Connection& c) {
        (void)timetrack::insert_time_rule(c, "Tarnwick", "code", {}, {}, "user", 1);
        (void)timetrack::insert_time_rule(c, "Tarnwick", {}, "github.com", "pull request", "user", 1);
        (void)timetrack::insert_time_rule(c, "Acme", {}, "acme.com", {}, "user", 1);
        (void)timetrack::insert_time_rule(c, "Build", "terminal", {}, "build", "llm", 1);
        return 0;
    });
    std::fprintf(stderr, "ledger rows: %zu\n", rows.size());
}

void BM_TimeReportOneYear(benchmark::State& state) {
    Dir dir;
    auto db = must_open(dir.p);
    const std::int64_t start = 1735689600;  // 2025-01-01
    fill_year(*db, start);
    const auto* zone = date::locate_zone("Europe/Stockholm");
    for (auto _ : state) {
        auto rep = db->read([&](db::Connection& c) {
            return timetrack::categorise_intervals(c, start, start + 365 * 86400, *zone);
        });
        if (!rep) state.SkipWithError(rep.error().to_string().c_str());
        benchmark::DoNotOptimize(rep);
    }
}
BENCHMARK(BM_TimeReportOneYear)->Unit(benchmark::kMillisecond);

// 100,000 snapshots of about 700 characters over a year: mail, chat, calendar
// and documents about a few dozen projects and people. A rare word ("claim
// words") occurs in about one snapshot in 300, a common one in one in 20.
void fill_snapshots(db::Db& db, std::int64_t start) {
    static const char* kWords[] = {"status", "update", "please", "thanks", "notes", "draft", "shared", "link",
                                   "calendar", "invite", "agenda", "minutes", "project", "timeline", "risk",
                                   "customer", "feedback", "release", "design", "review", "numbers", "forecast"};
    static const char* kApps[] = {"Mail", "Slack", "Calendar", "Google Chrome", "Word"};
    std::mt19937 rng(11);
    auto r = db.write([&](db::Connection& c) -> Result<int> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        auto st = TW_TRY(c.prepare(
            "INSERT INTO snapshots(snapshot_id,content,app,window_title,url,captured_at,last_seen_at) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7)"));
        for (int i = 0; i < 100000; ++i) {
            std::string content;
            while (content.size() < 700) {
                content += kWords[rng() % std::size(kWords)];
                content += ' ';
                if (rng() % 40 == 0) content += "project" + std::to_string(rng() % 40) + " ";
                if (rng() % 60 == 0) content += "person" + std::to_string(rng() % 60) + " ";
            }
            if (i % 300 == 7) content += " Quarterly budget sign-off with Ingrid is moved to Friday.";
            if (i % 20 == 3) content += " budget";
            const std::int64_t at = start + i * 315;
            const char* app = kApps[i % std::size(kApps)];
            std::optional<std::string> url;
            if (std::string_view(app) == "Google Chrome")
                url = "https://mail.example.com/mail/u/0/#inbox/FMfcgzQZT" + std::to_string(1000000 + i % 5000);
            TW_TRY(st.bind_all("snap-" + std::to_string(i), content, std::string(app),
                               "Window " + std::to_string(i % 97), url, at, at + 30));
            TW_TRY(st.run());
            TW_TRY(st.reset());
        }
        TW_TRY(tx.commit());
        return 0;
    });
    if (!r) {
        std::fprintf(stderr, "fill failed: %s\n", r.error().to_string().c_str());
        std::abort();
    }
}

db::Db& snapshot_store() {
    static Dir dir;
    static std::shared_ptr<db::Db> db;
    if (!db) {
        db = must_open(dir.p);
        fill_snapshots(*db, 1735689600);
    }
    return *db;
}

void run_evidence(benchmark::State& state, const nlohmann::json& plan) {
    db::Db* db = &snapshot_store();
    const std::int64_t as_of = 1735689600 + 100000 * 315;
    std::size_t sources = 0, matching = 0;
    for (auto _ : state) {
        auto bundles = db->scan([&](db::Connection& c) { return work_evidence::gather_plan_bundles(c, plan, as_of); });
        if (!bundles) {
            state.SkipWithError(bundles.error().to_string().c_str());
            break;
        }
        sources = (*bundles)[0]["sources"].size();
        matching = (*bundles)[0]["matching_sources"].get<std::size_t>();
        benchmark::DoNotOptimize(bundles);
    }
    state.counters["sources"] = static_cast<double>(sources);
    state.counters["matching"] = static_cast<double>(matching);
}

// The claim's title words: a rare one ("ingrid", one snapshot in 300) that
// the narrowing keeps, and a common one ("budget", one in 20) it drops.
void BM_EvidenceForOneClaim(benchmark::State& state) {
    run_evidence(state, {{"work", {{{"id", "w1"}, {"title", "Quarterly budget sign-off with Ingrid"}, {"person", "Ingrid"},
                                    {"source_snapshot_ids", {"snap-5", "snap-99999"}}}}},
                         {"selected", {{{"id", "w1"}, {"text", "Budget sign-off with Ingrid is due"}}}}});
}
BENCHMARK(BM_EvidenceForOneClaim)->Unit(benchmark::kMillisecond);

// Worst case: the only word is common, so every one of its 5,000 matches is
// read, hashed and ordered.
void BM_EvidenceForACommonWord(benchmark::State& state) {
    run_evidence(state, {{"work", {{{"id", "w2"}, {"title", "Budget"}}}}});
}
BENCHMARK(BM_EvidenceForACommonWord)->Unit(benchmark::kMillisecond);

// The candidate query alone for the common word: every match read and
// hashed, nothing chosen; the rest of the claim's cost is the choosing.
void BM_CandidateQueryForACommonWord(benchmark::State& state) {
    db::Db* db = &snapshot_store();
    const std::int64_t as_of = 1735689600 + 100000 * 315;
    for (auto _ : state) {
        auto rows = db->scan([&](db::Connection& c) { return work_evidence::query_candidates(c, {"budget"}, as_of); });
        if (!rows) {
            state.SkipWithError(rows.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_CandidateQueryForACommonWord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
