// Server-sent events: parsing throughput, time to the first text delta when
// the reply arrives one byte per read, and memory while a hostile 100 MB
// stream is read.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/llm/llm.h"
#include "core/llm/sse.h"
#include "testing/fake_model_server.h"

namespace {

using namespace tarnwick;
namespace fake = testing::fake_llm;

std::string chat_stream_body(std::size_t target_bytes) {
    std::string body;
    int i = 0;
    while (body.size() < target_bytes) {
        nlohmann::json j = {{"choices", {{{"index", 0}, {"delta", {{"content", "token " + std::to_string(i++) + " "}}}}}}};
        body += fake::sse(j.dump());
    }
    return body;
}

void BM_SseParse(benchmark::State& state) {
    const std::string body = chat_stream_body(4 << 20);
    const std::size_t piece = static_cast<std::size_t>(state.range(0));
    std::size_t events = 0;
    for (auto _ : state) {
        llm::SseParser p;
        for (std::size_t i = 0; i < body.size(); i += piece) {
            if (!p.feed(std::string_view(body).substr(i, piece))) state.SkipWithError("parse failed");
            while (auto e = p.pop()) {
                benchmark::DoNotOptimize(e->data.data());
                ++events;
            }
        }
        (void)p.finish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseParse)->Arg(1)->Arg(64)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

llm::LlmProvider provider_for(const testing::FakeModelServer& server) {
    llm::LlmSettings s;
    s.llm_provider = "openai_compat";
    s.llm_base_url = server.base_url();
    return *llm::llm_provider_from_config("k", s);
}

// The whole reply is sent one byte per write (and so, on loopback, mostly
// one byte per read); the time runs from the start of the request to the
// first text delta.
void BM_FirstDeltaOneByteReads(benchmark::State& state) {
    testing::FakeModelServer server;
    auto p = provider_for(server);
    std::string whole;
    for (const auto& e : fake::responses_stream_events({"Hello", " world"}, 2)) whole += e;
    for (auto _ : state) {
        testing::FakeReply r;
        r.headers = {{"content-type", "text/event-stream"}};
        for (char c : whole) r.pieces.emplace_back(1, c);
        server.push(std::move(r));
        auto start = std::chrono::steady_clock::now();
        auto s = p.stream(llm::ChatRequest{"m", {llm::ChatMessage{llm::Role::User, "hi", {}, std::nullopt}}});
        while (auto e = s->next()) {
            if (std::holds_alternative<llm::event::TextDelta>(*e)) break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_FirstDeltaOneByteReads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// 100 MB of hostile body through the real client: endless comment lines (read
// to the end), data lines that never close an event (stopped by the event
// cap) and one line that never ends (stopped by the line cap).
void BM_Hostile100MB(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    testing::FakeModelServer server;
    auto p = provider_for(server);
    const std::size_t total = 100u << 20;
    const std::string comment = ": " + std::string(1022, 'x') + "\n";
    const std::string data = "data: " + std::string(1018, 'x') + "\n";
    const std::string line(64 * 1024, 'x');
    long before = peak_rss_kb();
    std::size_t sent_total = 0;
    std::string last;
    for (auto _ : state) {
        testing::FakeReply r;
        r.headers = {{"content-type", "text/event-stream"}};
        auto sent = std::make_shared<std::size_t>(0);
        r.generator = [&, sent]() -> std::optional<std::string> {
            if (*sent >= total) return std::nullopt;
            std::string chunk;
            const std::string& unit = kind == 0 ? comment : kind == 1 ? data : line;
            while (chunk.size() < 256 * 1024) chunk += unit;
            *sent += chunk.size();
            return chunk;
        };
        server.push(std::move(r));
        auto s = p.stream(llm::ChatRequest{"m", {llm::ChatMessage{llm::Role::User, "hi", {}, std::nullopt}}});
        while (auto e = s->next()) {
            if (auto* err = std::get_if<llm::event::Error>(&*e)) last = err->message.substr(0, 60);
        }
        sent_total += *sent;
    }
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - before) / 1024.0;
    state.counters["MB_sent_per_iter"] = static_cast<double>(sent_total) / static_cast<double>(state.iterations()) / (1 << 20);
    state.SetLabel(last);
}
BENCHMARK(BM_Hostile100MB)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
