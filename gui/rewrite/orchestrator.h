// The rewrite orchestrator: one call per inline rewrite that turns the read
// field into the text that will be written back. It obtains the model
// client, waits for the context fetches, builds the prompt, runs the model
// rounds with memory lookups, and finishes the answer (markers, edit blocks,
// clean-up, the user's stated rules, placement); the final text goes into
// the `output` of the rewrite target.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/workers.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "gui/client/inline_calls.h"
#include "gui/client/latency.h"
#include "gui/client/mcp_client.h"
#include "gui/rewrite/answer.h"
#include "gui/rewrite/context.h"
#include "gui/rewrite/prefetch.h"
#include "gui/rewrite/prompt.h"
#include "gui/rewrite/records.h"
#include "gui/rewrite/succession_records.h"

namespace tarnwick::gui::rewrite {

// The last model client with what it was built from; consecutive rewrites
// with unchanged settings and key share it.
class LlmClientCache {
public:
    explicit LlmClientCache(llm::ProviderDeps deps = {}) : deps_(std::move(deps)) {}
    Result<llm::LlmProvider> client_from_cache(const std::string& api_key, const config::Config& cfg);

private:
    struct Key {
        std::string provider, base_url, api_version, identity_path, model, api_key;
        std::optional<byok::ByokExtras> byok;
        bool operator==(const Key&) const = default;
    };
    Mutex m_;
    llm::ProviderDeps deps_;
    std::optional<std::pair<Key, llm::LlmProvider>> slot_ GUARDED_BY(m_);
};

// The latest opening turn of a rewrite, kept in end-to-end test mode for
// the test-control listener: a sequence number (the first turn is 1) and
// the text.
class PromptSlot {
public:
    struct Prompt {
        std::uint64_t seq = 0;
        std::string user_text;
    };
    std::uint64_t record(std::string text);
    // The latest prompt when its number is greater than `since`.
    std::optional<Prompt> since(std::uint64_t since) const;
    std::uint64_t last_seq() const;

private:
    mutable Mutex m_;
    std::optional<Prompt> last_ GUARDED_BY(m_);
    std::uint64_t seq_ GUARDED_BY(m_) = 0;
};

// What the orchestrator needs besides the request: the services of the
// program, handed in by the session's owner.
struct RewriteServices {
    Workers* workers = nullptr;
    LlmClientCache* llm_cache = nullptr;
    EditThreadSlot* edit_threads = nullptr;
    // Shows a progress text at the caret (the caret overlay's).
    std::function<void(const std::string&)> caret_status;
    // Surface tests of the field the session already has.
    std::function<bool(const client::FocusedField&)> is_messaging_surface;
    std::function<SurfaceFacts(const client::FocusedField&)> surface_facts;
    // The instruction of the last inline command line of a draft that holds
    // text beside it.
    std::function<std::optional<std::string>(std::string_view)> split_instruction_in_draft;
    // Where an inline command line stands in a text.
    CommandFinder find_command;
    // Set in end-to-end test mode only: every opening turn is recorded here.
    PromptSlot* test_prompts = nullptr;
    // The session corrections of this site or application of the last hour.
    std::function<std::string(const client::FocusedField&, const std::optional<std::string>&)> corrections_block;
    // Hands a standing instruction the user gave ("from now on …") to the
    // style learner in the background: the field, the instruction record
    // and the text produced.
    std::function<void(const client::FocusedField&, std::string record, std::string final_text)> learn_explicit;
    std::chrono::milliseconds prefetch_budget{4000};
    ContextBudgets context_budgets;
    std::chrono::milliseconds stream_idle_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds tool_timeout{4000};
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

struct RewriteRequest {
    std::string typed_text;
    std::optional<MarkerForm> marker_form;
    std::optional<std::string> edit_instruction;
    std::vector<PersistedAttempt> prior_attempts;  // oldest first, at most 4
    std::string arm = "control";
    client::McpClient client;
    RewriteTarget* target = nullptr;
    const config::Config* config = nullptr;
    std::string api_key;
    client::FocusedField field;
    FieldSlice slice;
    client::PhaseTimer* timer = nullptr;
    RewriteRecord* record = nullptr;
    ContextPrefetch prefetch;
    bool tarn_mode = false;
    bool spoken_brief = false;
    bool mail_body = false;  // the field is a mail compose body
};

// Ends with the final text in `request.target->output`, or an error whose
// message the session maps to the user's message. A stop requested on
// `cancel` ends it at its current wait with `kCancelled`, writing nothing.
Result<void> run_orchestrator(RewriteRequest& request, RewriteServices& services, std::stop_token cancel);

}  // namespace tarnwick::gui::rewrite
