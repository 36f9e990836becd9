// The model side of the inline rewrite as one object the program owns: the
// shared model client, the edit-thread slot and the series of rewrites of
// one field, and the three calls a rewrite session makes of it: start the
// context fetches, turn the read field into the final text, and write that
// text into the field (recording the attempt).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "core/settings/config.h"
#include "gui/client/inline_calls.h"
#include "gui/client/latency.h"
#include "gui/client/mcp_client.h"
#include "gui/client/records.h"
#include "gui/rewrite/delivery.h"
#include "gui/rewrite/orchestrator.h"
#include "gui/rewrite/records.h"
#include "gui/rewrite/succession.h"

namespace tarnwick::gui::rewrite {

// Surface tests of the session that the target needs.
struct TargetTests {
    std::function<bool(std::string_view url, std::string_view title)> google_docs;
    // An e-mail message body: the daemon's accessibility write is skipped.
    std::function<bool(const client::FocusedField&)> email_body;
    // The body of a mail compose window.
    std::function<bool(const client::FocusedField&)> mail_body;
};

// The rewrite target of a read field (the result and delivery fields
// empty); `slice` is the range delivery replaces.
RewriteTarget build_rewrite_target(std::optional<std::uint64_t> target_id, const client::McpClient& client,
                                   const client::FocusedField& field, const FieldSlice& slice, bool prefer_cascade,
                                   bool keep_tail, bool tarn_mode, const TargetTests& tests);

struct ModelSideDeps {
    Workers* workers = nullptr;
    std::filesystem::path data_dir;  // where the series spool lives
    RewriteServices services;        // `workers`, cache and slot are filled by the model side
    DeliverySurface surface;
    TargetTests target_tests;
};

// One rewrite as the session hands it over.
struct ModelSideCall {
    client::McpClient client;
    client::FocusedField field;
    std::optional<std::uint64_t> target_id;
    FieldSlice slice;          // the text the model rewrites
    FieldSlice replace_slice;  // the range delivery replaces
    std::string typed_text;
    std::optional<MarkerForm> marker_form;
    std::optional<std::string> edit_instruction;
    bool tarn_mode = false, spoken_brief = false, mail_body = false, prefer_cascade = false, keep_tail = false;
    const config::Config* config = nullptr;
    std::string api_key;
    client::PhaseTimer* timer = nullptr;
    RewriteRecord* record = nullptr;
    std::shared_ptr<ContextPrefetch> prefetch;
    std::stop_token cancel;
    // Progress texts of the model rounds, shown at the caret.
    std::function<void(const std::string&)> caret_status;
    // Filled by `rewrite`, read by `deliver`.
    RewriteTarget target;
    std::vector<PersistedAttempt> prior_attempts;
    // Set by `deliver`: when the text was in the field.
    std::optional<std::chrono::steady_clock::time_point> landed_at;
};

// Records a delivered output with the daemon on a thread of `workers`;
// nobody waits for it. A confirmation is reported as the analytics event
// "inline_rewrite_recorded".
void record_delivery_now(Workers& workers, const client::McpClient& client, client::RewriteOutputRecord record,
                         std::string rewrite_id,
                         std::function<void(const std::string&, const nlohmann::json&)> analytics);

// What a delivered rewrite leaves behind, as the recording step needs it.
struct DeliveredAttempt {
    client::McpClient client;
    const client::FocusedField* field = nullptr;
    const RewriteTarget* target = nullptr;
    std::string typed_text;  // the draft as read (or the instruction typed)
    std::string slice_text;  // the text an edit instruction worked on
    std::optional<std::string> edit_instruction;
    bool tarn_mode = false;
    const client::PhaseTimer* timer = nullptr;
    const RewriteRecord* record = nullptr;
};
// Files the attempt into the series of its field and records a landed output
// with the daemon (nothing of a window the capture excludes).
void file_delivered_attempt(Successions& successions, Workers& workers, const DeliveredAttempt& d,
                            std::function<void(const std::string&, const nlohmann::json&)> analytics);

class ModelSide {
public:
    explicit ModelSide(ModelSideDeps deps);

    std::shared_ptr<ContextPrefetch> start_prefetch(const client::McpClient& client);
    void start_length_hint(ModelSideCall& call);
    // The same once the field read named the application; a length prior
    // already started is left to run.
    void start_length_hint(ContextPrefetch& prefetch, const client::McpClient& client, const std::string& app);
    // The final text (also left in `call.target.output`).
    Result<std::string> rewrite(ModelSideCall& call);
    // Writes `call.target.output` into the field and files the attempt; the
    // delivery label is left in `call.target.delivery_label`.
    Result<void> deliver(ModelSideCall& call);

    Successions& successions() { return successions_; }
    LlmClientCache& llm_cache() { return cache_; }

private:
    ModelSideDeps deps_;
    LlmClientCache cache_;
    EditThreadSlot threads_;
    Successions successions_;
};

}  // namespace tarnwick::gui::rewrite
