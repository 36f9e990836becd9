// Redaction throughput on 200 KB texts: ordinary prose with a few secrets,
// and the adversarial shapes that tempt backtracking or rescanning.
#include <benchmark/benchmark.h>

#include <string>

#include "core/privacy/redact.h"

namespace {
using tarnwick::redact::Redactor;

const Redactor& redactor() {
    static const Redactor r = Redactor::create(true);
    return r;
}

std::string repeat(const std::string& unit, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::redact::redact_text(redactor(), text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Prose(benchmark::State& s) {
    run(s, repeat("Met Åsa about the Q3 plan; call 555-0100 later. password: hunter22 ghp_abcdefghijklmnop1234 ", 200'000));
}
void BM_Clean(benchmark::State& s) { run(s, repeat("Hello world, this is some ordinary text 12345. ", 200'000)); }
void BM_NameChains(benchmark::State& s) { run(s, repeat("a_b.", 200'000)); }
void BM_DigitRuns(benchmark::State& s) { run(s, repeat("1 2-", 200'000)); }
void BM_BeginWithoutEnd(benchmark::State& s) { run(s, repeat("-----BEGIN PRIVATE KEY-----\n", 200'000)); }
void BM_UrlDebris(benchmark::State& s) { run(s, repeat("a@b:c x://a:", 200'000)); }

BENCHMARK(BM_Prose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameChains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigitRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeginWithoutEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UrlDebris)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
