// Redaction throughput on 200 KB texts: generated English prose with no
// secret, the same prose full of near misses (labels, numbers and key-like
// words that make rules look closer without matching), prose with a secret
// in every sentence, and the adversarial shapes that tempt backtracking or
// rescanning. Each also runs without the sieve (every rule over the whole
// text) for comparison: build/bench/redact_bench.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/privacy/redact.h"
#include "testing/corpus.h"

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

// English prose; every `every` words one of `extras` (none when empty).
std::string prose(size_t bytes, const std::vector<std::string>& extras, size_t every) {
    tarnwick::testing::EnglishText text(17);
    std::mt19937_64 rng(5);
    std::string s;
    while (s.size() < bytes) {
        s += text.prose(every);
        if (!extras.empty()) s += ' ' + extras[rng() % extras.size()] + ' ';
    }
    return s;
}

const std::string& clean_prose() {
    static const std::string s = prose(200'000, {}, 50);
    return s;
}

const std::string& near_misses() {
    static const std::string s = prose(
        200'000,
        {"password reset link", "pass the salt", "the token count is 12", "key results", "api_key", "Bearer of news",
         "secret santa", "ssn field", "CVV box", "IBAN below", "order 123456789", "call 555-0100", "2026-05-01",
         "v1.2.3.4", "card ending 4111", "mysql -u root -p", "https://example.com/a?b=c", "anna@example.org",
         "sk-short", "ghp_short", "commit 3f786850e387550fdab836ed7e6dc881de23001b", "authorization pending",
         "Password:", "token=", "PW:", "hunter", "basic plan", "webhook docs", "mkdir -p build", "x://y",
         "internationalization", "AKIA", "eyJ", "-----BEGIN", "ssh-ed25519", "pk_test", "secret:"},
        10);
    return s;
}

const std::string& secrets() {
    static const std::string s = prose(
        200'000,
        {"password: hunter22", "ghp_abcdefghijklmnop1234", "api_key=s3cr3t-v4lue", "Authorization: Bearer abc123def456ghi789jkl",
         "ssn 123-45-6789", "4111 1111 1111 1111", "https://bob:pa55word@example.com/x", "AKIAIOSFODNN7EXAMPLE"},
        12);
    return s;
}

void run(benchmark::State& state, const std::string& text) {
    const bool sieve = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(sieve ? tarnwick::redact::redact_text(redactor(), text)
                                       : tarnwick::redact::redact_text_unsieved(redactor(), text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_CleanProse(benchmark::State& s) { run(s, clean_prose()); }
void BM_NearMisses(benchmark::State& s) { run(s, near_misses()); }
void BM_SecretInEverySentence(benchmark::State& s) { run(s, secrets()); }
void BM_Prose(benchmark::State& s) {
    run(s, repeat("Met Åsa about the Q3 plan; call 555-0100 later. password: hunter22 ghp_abcdefghijklmnop1234 ", 200'000));
}
void BM_Clean(benchmark::State& s) { run(s, repeat("Hello world, this is some ordinary text 12345. ", 200'000)); }
void BM_NameChains(benchmark::State& s) { run(s, repeat("a_b.", 200'000)); }
void BM_DigitRuns(benchmark::State& s) { run(s, repeat("1 2-", 200'000)); }
void BM_BeginWithoutEnd(benchmark::State& s) { run(s, repeat("-----BEGIN PRIVATE KEY-----\n", 200'000)); }
void BM_UrlDebris(benchmark::State& s) { run(s, repeat("a@b:c x://a:", 200'000)); }

// Argument: 1 with the sieve (what the daemon runs), 0 without.
#define BOTH ->ArgName("sieve")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_CleanProse) BOTH;
BENCHMARK(BM_NearMisses) BOTH;
BENCHMARK(BM_SecretInEverySentence) BOTH;
BENCHMARK(BM_Prose) BOTH;
BENCHMARK(BM_Clean) BOTH;
BENCHMARK(BM_NameChains) BOTH;
BENCHMARK(BM_DigitRuns) BOTH;
BENCHMARK(BM_BeginWithoutEnd) BOTH;
BENCHMARK(BM_UrlDebris) BOTH;
}  // namespace

BENCHMARK_MAIN();
