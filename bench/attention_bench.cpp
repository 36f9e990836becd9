// Attention and calendar sync, our own time outside model calls: the input of
// one attention pass over a 200 KB capture, the known-items index over 1,000
// stored events and 5,000 loops, the meeting context document over the same
// store, and one calendar screen sync against them.
#include <benchmark/benchmark.h>

#include <date/tz.h>

#include <filesystem>
#include <random>
#include <string>

#include "daemon/app/attention_wiring.h"
#include "daemon/attention/known_items.h"
#include "daemon/attention/meeting_context.h"
#include "daemon/attention/prompt.h"
#include "daemon/attention/reply.h"
#include "daemon/attention/task.h"
#include "daemon/calendar/sync.h"
#include "daemon/db/db.h"

namespace {

using namespace tarnwick;

std::string capture_of(std::size_t bytes) {
    std::string out;
    std::mt19937 rng(7);
    const char* words[] = {"meeting", "Friday", "contract", "Re:", "review", "the", "budget", "at", "14:00", "2026-12-21",
                           "cancelled", "please", "send", "Bo", "Ann", "thanks"};
    while (out.size() < bytes) {
        int n = 5 + rng() % 20;
        for (int i = 0; i < n; ++i) {
            out += words[rng() % 16];
            out += (rng() % 9 == 0) ? ". " : " ";
        }
        out += "\n";
    }
    return out;
}

void BM_PassInput200KB(benchmark::State& state) {
    const std::string content = capture_of(200 * 1024);
    const std::string known = R"({"items":[],"promises":[]})";
    for (auto _ : state) {
        auto built = attention::build_prompt("Thunderbird", "Inbox - Thunderbird", content, 1797861600, "Name: Ann",
                                             known, date::locate_zone("Europe/Stockholm"));
        // The reply side of the same pass: decode and resolve 12 items.
        std::string reply = R"({"items":[)";
        for (int i = 0; i < 12; ++i)
            reply += std::string(i ? "," : "") + R"({"kind":"email","title":"T","status":"active","evidence_id":)" +
                     std::to_string(1 + i * 7) + "}";
        reply += "]}";
        auto obs = attention::decode_reply(reply);
        auto checked = attention::resolve_observation_refs(std::move(*obs), built.pieces);
        benchmark::DoNotOptimize(checked);
        benchmark::DoNotOptimize(built.prompt.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200 * 1024);
}
BENCHMARK(BM_PassInput200KB)->Unit(benchmark::kMillisecond);

struct Seeded {
    std::filesystem::path dir;
    std::shared_ptr<db::Db> db;
    Seeded() {
        dir = std::filesystem::temp_directory_path() / ("tw-attn-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        db = *db::open_database(dir);
        (void)db->write([](db::Connection& c) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(c));
            TW_TRY(c.exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
                          "VALUES('s','x','Chrome','T',0,0)"));
            const std::int64_t now = 1797861600;
            for (int i = 0; i < 1000; ++i) {
                auto st = TW_TRY(c.prepare(
                    "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,status,"
                    "source_snapshot_id,observed_at,updated_at,calendars) VALUES(?1,'event',?2,'Bo','', 'e',?3,"
                    "'active','s',?4,?4,'[\"google:ann@example.com|Ann Lee\"]')"));
                TW_TRY(st.bind_all("e" + std::to_string(i), "Meeting " + std::to_string(i),
                                   now - 86400 * 3 + i * 1800, now - i));
                TW_TRY(st.run());
            }
            for (int i = 0; i < 5000; ++i) {
                auto st = TW_TRY(c.prepare(
                    "INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,dedupe_key,promise_json,status) "
                    "VALUES(?1,?2,?3,?3,?1,?4,'open')"));
                TW_TRY(st.bind_all("l" + std::to_string(i), "Send the report " + std::to_string(i), now - i,
                                   i % 2 ? std::optional<std::string>("{\"attention_id\":\"a" + std::to_string(i) + "\"}")
                                         : std::nullopt));
                TW_TRY(st.run());
            }
            TW_TRY(tx.commit());
            return {};
        });
    }
    ~Seeded() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_KnownItems1000Events5000Loops(benchmark::State& state) {
    Seeded s;
    for (auto _ : state) {
        auto r = s.db->scan([](db::Connection& c) { return attention::known_items(c, "Meeting with Person 7 about the budget", 1797861600, {}); });
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_KnownItems1000Events5000Loops)->Unit(benchmark::kMillisecond);

// The meeting context of one upcoming event, as the daemon wires it (the
// report, the capture searches, history, people, to-dos and promises).
void BM_MeetingContext1000Events5000Loops(benchmark::State& state) {
    Seeded s;
    const auto sources = app::meeting_sources(nullptr);
    for (auto _ : state) {
        auto r = attention::meeting_context(*s.db, sources, "e200", 1797861600);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MeetingContext1000Events5000Loops)->Unit(benchmark::kMillisecond);

void BM_CalendarWeekSync(benchmark::State& state) {
    Seeded s;
    calendar::CalendarView v;
    v.account_key = "google:ann@example.com";
    v.zone_offset_s = 0;
    v.calendars = {"Ann Lee"};
    const auto day0 = date::local_days{date::year{2026} / 12 / 21};
    for (int d = 0; d < 7; ++d) {
        v.days.insert(day0 + date::days{d});
        for (int h = 8; h < 16; ++h)
            v.events.push_back({"Meeting " + std::to_string(d * 8 + h), "Ann Lee",
                                date::local_seconds{day0 + date::days{d}} + std::chrono::hours{h},
                                date::local_seconds{day0 + date::days{d}} + std::chrono::hours{h + 1},
                                calendar::EventStatus::active, "label"});
    }
    identity::UserIdentity me{{"ann lee"}, {}};
    std::int64_t t = 1797861600;
    for (auto _ : state) {
        auto r = s.db->write([&](db::Connection& c) { return calendar::sync_view(c, "s", v, 0, ++t, me); });
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CalendarWeekSync)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
