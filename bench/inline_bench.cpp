// Inline field access, our own work on simulated windows of 1,000 and 5,000
// elements (the simulated calls cost nothing and the waits are skipped on a
// manual clock): one full read of the focused field with its context, and
// one read followed by a delivery into it. Reported with p50 and p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/inline/deliver.h"
#include "daemon/inline/read.h"
#include "daemon/inline/runtime.h"
#include "platform/sim/sim_desktop.h"

namespace {

using namespace tarnwick;
using nlohmann::json;

struct Desk {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<platform::sim::SimDesktop> sim;
    std::shared_ptr<inline_windows::Runtime> rt = std::make_shared<inline_windows::Runtime>();
    std::string body;
};

std::unique_ptr<Desk> desktop(int elements) {
    json groups = json::array();
    const int per_group = 50;
    for (int g = 0; g * per_group < elements; ++g) {
        json kids = json::array();
        for (int i = 0; i < per_group && g * per_group + i < elements; ++i) {
            const int n = g * per_group + i;
            kids.push_back({{"id", "e" + std::to_string(n)},
                            {"role", "label"},
                            {"name", "Message " + std::to_string(n) + " about the quarterly plan and the launch"}});
        }
        groups.push_back({{"id", "g" + std::to_string(g)}, {"role", "section"}, {"name", ""}, {"children", kids}});
    }
    std::string body;
    for (int i = 0; i < 40; ++i) body += "Line " + std::to_string(i) + " of the draft reply, with a few words.\r\n";
    groups.push_back({{"id", "composer"},
                      {"role", "section"},
                      {"children",
                       {{{"id", "draft"}, {"role", "entry"}, {"name", "Reply"}, {"value", body}, {"text", true},
                         {"rect", {10, 500, 600, 100}}, {"selection", {200, 20}}}}}});
    json scene{{"processes", {{{"pid", 500}, {"image", "/usr/bin/chat"}}}},
               {"windows",
                {{{"window", 100}, {"pid", 500}, {"title", "Chat"}, {"rect", {0, 0, 1200, 800}},
                  {"element", {{"id", "root"}, {"role", "frame"}, {"name", "Chat"}, {"children", groups}}}}}},
               {"foreground", 100},
               {"focus", "draft"},
               {"clipboard", {{"text", "user clip"}}}};
    auto d = std::make_unique<Desk>();
    d->body = body;
    d->sim = *platform::sim::SimDesktop::load_json(scene);
    d->sim->follow_clock(d->clock);
    auto c = d->clock;
    d->rt->attach(d->sim->services(), d->clock, [c](std::chrono::milliseconds ms) { c->advance(ms); }, false);
    return d;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p95_us"] = percentile(us, 0.95);
}

void BM_InlineRead(benchmark::State& state) {
    auto d = desktop(static_cast<int>(state.range(0)));
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto f = inline_windows::read_focused_field(*d->rt, true, true);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!f || f->local_context.empty()) state.SkipWithError("the read found no field or no context");
        benchmark::DoNotOptimize(f);
    }
    report(state, us);
}
BENCHMARK(BM_InlineRead)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_InlineDelivery(benchmark::State& state) {
    auto d = desktop(static_cast<int>(state.range(0)));
    std::vector<double> us;
    for (auto _ : state) {
        state.PauseTiming();
        (void)d->sim->set_value("draft", d->body);
        (void)d->sim->set_caret("draft", 200, 20);
        auto f = inline_windows::read_focused_field(*d->rt, true, false);
        inline_windows::DeliverRequest r;
        r.target_id = *f->target_id;
        r.expected_pid = 500;
        r.full_slice = f->selected_text;
        r.slice_start_utf16 = *f->selection_offset;
        r.text = "the rewritten part";
        r.fallback_mode = "cascade";
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto out = inline_windows::deliver_to_target(*d->rt, r);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!out) state.SkipWithError(out.error().message.c_str());
        d->clock->advance(std::chrono::seconds(3));
        d->rt->run_due_restores();
    }
    report(state, us);
}
BENCHMARK(BM_InlineDelivery)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
