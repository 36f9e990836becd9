// Time from a token leaving the model service to its hand-over to the
// page: a fake model service on loopback streams tokens that carry the
// instant they were written, one every few milliseconds, through a real
// chat turn (`chat_send`), and the host's channel reads each token's age when
// it arrives. That is the socket, the stream reader, the turn and the
// channel, the program's whole share of a token's way to the screen (the
// page's paint is measured with the panel). Prints p50/p95/max in
// milliseconds.
//
// Run: build/bench/chat_token_bench [tokens] [gap_ms]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/workers.h"
#include "core/settings/config.h"
#include "gui/chat/turn.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "gui/chat/test_clients.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fake = tarnwick::testing::fake_llm;

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Keeps the age of every token the page is handed.
class TimingHost : public tarnwick::gui::HostServices {
public:
    void emit(const std::string&, const json&, const std::optional<std::string>&) override {}
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string&) override {}
    void channel_message(const std::string&, std::uint64_t, std::string framed) override {
        const std::int64_t arrived = now_ns();
        json m = json::parse(framed, nullptr, false);
        if (!m.is_object() || !m.contains("message")) return;
        const json& e = m["message"];
        if (e.value("type", "") != "token") return;
        const std::string text = e.value("text", "");
        std::lock_guard l(mu);
        ages_ms.push_back(double(arrived - std::stoll(text)) / 1e6);
    }
    std::mutex mu;
    std::vector<double> ages_ms;
};

}  // namespace

int main(int argc, char** argv) {
    const int tokens = argc > 1 ? std::atoi(argv[1]) : 400;
    const int gap_ms = argc > 2 ? std::atoi(argv[2]) : 5;
    tarnwick::testing::TempDir home;
    tarnwick::testing::FakeModelServer model;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home.path().string());
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
    env.set("TARNWICK_E2E", "1");
    env.set("TARNWICK_E2E_LLM_BASE_URL", model.base_url());
    env.set("TARNWICK_LOG", "error");
    // No daemon: its calls fail at once and only thin out the prompt.
    if (!tarnwick::config::update([](tarnwick::config::Config& c) { c.mcp_port = 1; })) return 1;

    tarnwick::testing::FakeReply reply = fake::sse_reply(
        {fake::sse(json{{"type", "response.in_progress"}}.dump(), "response.in_progress")});
    int sent = 0;
    // The generator waits out the gap itself, so that each token's stamp is
    // taken right before it is written.
    reply.generator = [&]() -> std::optional<std::string> {
        if (sent > tokens) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        if (sent++ == tokens)
            return fake::sse(json{{"type", "response.completed"}, {"response", {{"usage", {{"output_tokens", tokens}}}}}}.dump(),
                             "response.completed");
        return fake::sse(json{{"type", "response.output_text.delta"}, {"delta", std::to_string(now_ns())}}.dump(),
                         "response.output_text.delta");
    };
    model.push(std::move(reply));

    tarnwick::Workers workers("bench");
    TimingHost host;
    tarnwick::gui::CommandTable table;
    tarnwick::gui::chat::ChatDeps d;
    d.generations = std::make_shared<tarnwick::gui::chat::GenerationRegistry>();
    d.clients = tarnwick::gui::chat::chat_client_cache();
    d.confirmations = std::make_shared<tarnwick::gui::chat::ToolConfirmations>();
    d.workers = &workers;
    d.ambient_deadline = std::chrono::milliseconds(50);
    tarnwick::gui::chat::register_chat_send(table, d);
    tarnwick::gui::CommandContext ctx{"chat_send", "companion-chat", &host};
    auto r = (*table.find("chat_send"))(
        json{{"messages", json::array({json{{"role", "user"}, {"content", "count for me"}}})},
             {"generationId", "bench"},
             {"channel", "__CHANNEL__:1"}},
        ctx);
    if (!r) {
        std::fprintf(stderr, "chat_send failed: %s\n", r.error().to_string().c_str());
        return 1;
    }
    std::vector<double> ages = host.ages_ms;
    if (ages.empty()) {
        std::fprintf(stderr, "no tokens arrived\n");
        return 1;
    }
    std::sort(ages.begin(), ages.end());
    std::printf("tokens %zu (gap %d ms): token written by the model service -> handed to the page: p50 %.3f ms, "
                "p95 %.3f ms, max %.3f ms\n",
                ages.size(), gap_ms, ages[ages.size() / 2], ages[std::min(ages.size() - 1, ages.size() * 95 / 100)],
                ages.back());
    return 0;
}
