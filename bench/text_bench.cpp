// Text primitives on 50 KB messages: the send diff (normalise, word lists,
// LCS table, hunks, JSON) and the boilerplate line test over every line.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/text/body.h"
#include "core/text/send_diff.h"
#include "core/text/text.h"

namespace {

using namespace tarnwick;

std::string message(std::size_t bytes, unsigned seed) {
    static const char* words[] = {"thanks", "for",  "the",   "update", "we",     "will",
                                  "ship",   "on",   "Monday", "after", "review", "and",
                                  "tests",  "pass", "cheers", "Jane",  "10:42",  "Inbox"};
    std::string s;
    unsigned x = seed;
    std::size_t n = 0;
    while (s.size() < bytes) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % (sizeof words / sizeof *words)];
        s += (++n % 12 == 0) ? "\n" : " ";
    }
    return s;
}

void BM_SendDiffClassify(benchmark::State& state) {
    const auto out = message(50 * 1024, 1);
    const auto sent = message(50 * 1024, 2);
    for (auto _ : state) benchmark::DoNotOptimize(send_diff::classify(out, sent));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 50 * 1024);
}
BENCHMARK(BM_SendDiffClassify)->Unit(benchmark::kMillisecond);

void BM_SendDiffHunksJson(benchmark::State& state) {
    const auto out = message(50 * 1024, 1);
    auto sent = out;
    for (std::size_t i = 0; i < sent.size(); i += 97) sent[i] = 'X';  // scattered edits
    for (auto _ : state) benchmark::DoNotOptimize(send_diff::diff_json(send_diff::diff_hunks(out, sent)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 50 * 1024);
}
BENCHMARK(BM_SendDiffHunksJson)->Unit(benchmark::kMillisecond);

void BM_BoilerplateLines(benchmark::State& state) {
    std::vector<body::Sample> samples;
    for (unsigned i = 0; i < 16; ++i)
        samples.push_back({"Chat " + std::to_string(i), "Inbox\nCompose\nSearch mail\n" + message(2048, i)});
    const auto dict = body::fit_dictionary(samples);
    const auto text = message(50 * 1024, 7);
    for (auto _ : state) {
        std::size_t kept = 0;
        for (const auto& line : body::split_lines_owned(text)) kept += !dict.is_boilerplate_line(line);
        benchmark::DoNotOptimize(kept);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50 * 1024);
}
BENCHMARK(BM_BoilerplateLines)->Unit(benchmark::kMillisecond);

void BM_MessagesMatch(benchmark::State& state) {
    const auto a = message(50 * 1024, 3);
    const auto b = a + " and one more line";
    for (auto _ : state) benchmark::DoNotOptimize(text::messages_match(a, b));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 50 * 1024);
}
BENCHMARK(BM_MessagesMatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
