// Helpers shared by the model-client tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/llm/llm.h"
#include "core/llm/log.h"
#include "core/llm/provider.h"

namespace tarnwick::llm::test {

// A signed-in session whose tokens the test controls.
class ScriptedSession : public AccessTokenSource {
public:
    std::string token = "tok-1";
    std::string refreshed = "tok-2";
    bool signed_in = true;
    int refreshes = 0;

    Result<std::string> current_access_token() override {
        if (!signed_in) return fail("not signed in", kSignInNotSignedIn);
        return token;
    }
    Result<std::string> force_refresh() override {
        ++refreshes;
        if (!signed_in) return fail("not signed in", kSignInNotSignedIn);
        token = refreshed;
        return token;
    }
};

struct Pauses {
    std::vector<long> ms;
    Sleeper sleeper() {
        return [this](std::chrono::milliseconds d) { ms.push_back(static_cast<long>(d.count())); };
    }
};

inline LlmProvider make_provider(const std::string& key, const std::string& base_url, std::string api_key = "k",
                                 std::optional<ByokSettings> byok = std::nullopt, ProviderDeps deps = {}) {
    LlmSettings s;
    s.llm_provider = key;
    s.llm_base_url = base_url;
    s.byok = std::move(byok);
    if (deps.http.total_timeout == std::chrono::milliseconds(300'000)) deps.http.total_timeout = std::chrono::seconds(20);
    auto p = llm_provider_from_config(std::move(api_key), s, std::move(deps));
    if (!p) throw std::runtime_error(p.error().to_string());
    return std::move(*p);
}

inline std::vector<StreamEvent> collect(EventStream& s) {
    std::vector<StreamEvent> out;
    while (auto e = s.next()) out.push_back(std::move(*e));
    return out;
}

inline std::string describe(const StreamEvent& e) {
    if (auto* t = std::get_if<event::TextDelta>(&e)) return "text:" + t->text;
    if (auto* c = std::get_if<event::ToolCallDone>(&e))
        return "tool:" + c->call.id + "|" + c->call.name + "|" + c->call.arguments;
    if (std::holds_alternative<event::Started>(e)) return "started";
    if (auto* d = std::get_if<event::Done>(&e))
        return "done:" + d->incomplete_reason.value_or("-") + "|" + std::to_string(d->output_tokens) + "|" +
               std::to_string(d->input_tokens) + "|" + std::to_string(d->cached_tokens);
    return "error:" + std::get<event::Error>(e).message;
}

inline std::vector<std::string> describe_all(const std::vector<StreamEvent>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(describe(e));
    return out;
}

// Collects the model clients' log lines (targets under
// "tarnwick_core::llm") while alive, through an observer of the log.
class LogCapture {
public:
    struct Line {
        std::string target;
        logging::Level level;
        std::string message;
    };
    LogCapture()
        : observer_(tarnwick::log::add_event_observer(
              logging::Level::trace, [this](logging::Level l, std::string_view t, std::string_view m) {
                  if (!t.starts_with("tarnwick_core::llm")) return;
                  std::lock_guard lock(mu_);
                  lines_.push_back({std::string(t), l, std::string(m)});
              })) {}
    ~LogCapture() { tarnwick::log::remove_event_observer(observer_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<Line> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.level == logging::Level::warn) out.push_back(l.message);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<Line> lines_;
    std::size_t observer_;
};

inline ChatMessage msg(Role r, std::string content) { return ChatMessage{r, std::move(content), {}, std::nullopt}; }

}  // namespace tarnwick::llm::test
