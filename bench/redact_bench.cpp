// Redaction throughput on 200 KB texts: ordinary prose with a few secrets,
// and the adversarial shapes that tempt backtracking or rescanning.
#include <benchmark/benchmark.h>

#include <string>
#include <chrono>
#include <cstdio>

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

// TEMP per-rule cost
void per_rule(const char* name, const std::string& text) {
    const auto& r = redactor();
    std::fprintf(stderr, "== %s\n", name);
    for (size_t i = 0; i < r.rules().size(); ++i) {
        const auto& rule = r.rules()[i];
        auto t0 = std::chrono::steady_clock::now();
        size_t n = 0;
        for (int k = 0; k < 5; ++k) n += rule.pattern.find_all(text).size();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 5;
        std::fprintf(stderr, "rule %2zu %8.3f ms matches %zu  %.60s\n", i, ms, n / 5, rule.pattern.pattern().c_str());
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 5; ++k) benchmark::DoNotOptimize(r.card_candidates().find_all(text));
    std::fprintf(stderr, "cards %8.3f ms\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 5);
}

void BM_Prose(benchmark::State& s) {
    run(s, repeat("Met Åsa about the Q3 plan; call 555-0100 later. password: hunter22 ghp_abcdefghijklmnop1234 ", 200'000));
}
void BM_Clean(benchmark::State& s) { run(s, repeat("Hello world, this is some ordinary text 12345. ", 200'000)); }
void BM_NameChains(benchmark::State& s) { run(s, repeat("a_b.", 200'000)); }
void BM_DigitRuns(benchmark::State& s) { run(s, repeat("1 2-", 200'000)); }
void BM_BeginWithoutEnd(benchmark::State& s) { run(s, repeat("-----BEGIN PRIVATE KEY-----\n", 200'000)); }
void BM_UrlDebris(benchmark::State& s) { run(s, repeat("a@b:c x://a:", 200'000)); }

void BM_Rules(benchmark::State& s){ per_rule("prose", repeat("Met Åsa about the Q3 plan; call 555-0100 later. password: hunter22 ghp_abcdefghijklmnop1234 ", 200000)); per_rule("clean", repeat("Hello world, this is some ordinary text 12345. ", 200000)); for (auto _ : s) {} }
BENCHMARK(BM_Rules)->Iterations(1);
BENCHMARK(BM_Prose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameChains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigitRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeginWithoutEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UrlDebris)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
