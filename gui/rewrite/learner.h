// Learning from a series of rewrites of one field: when the user re-ran the
// rewrite and kept the last version, the series becomes evidence, the model
// is asked for the surface's complete list of durable writing preferences,
// its reply is cleaned, and the surface's learned notes are replaced through
// the daemon. Every twentieth successful update (at most hourly) the learned
// notes of all surfaces are consolidated.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/workers.h"
#include "gui/client/mcp_client.h"
#include "gui/rewrite/style.h"
#include "gui/rewrite/succession_records.h"

namespace tarnwick::gui::rewrite {

// The model's reply as a list of at most 8 rules; none when the reply holds
// no bullet line at all (a reply of "NONE" is an empty list).
std::optional<std::vector<std::string>> clean_learned_rules(std::string_view reply, std::string_view evidence,
                                                            std::string_view final_text);

// The rounds of a series as the learner reads them, the last one kept.
std::string learner_evidence(const std::vector<PersistedAttempt>& attempts, std::string_view context);

// The series as a conversation (user, assistant), and its thread id.
std::vector<std::pair<std::string, std::string>> transcript_turns(const PersistedSuccession& s);
std::string transcript_thread_id(const PersistedSuccession& s);

// The user's stated notes that hold for these scope keys, one "- " line
// each; "(none)" when none does.
std::string stated_rule_lines(const std::vector<StyleNote>& stated, const std::vector<std::string>& scope_keys);

std::string style_learn_prompt(std::string_view surface, std::string_view current, std::string_view evidence,
                               std::string_view final_text, std::string_view stated_block, bool multi_round);

// What the user asked lately on this field (attempts of the last three
// minutes, oldest first) and now, for the test of a standing instruction.
std::string explicit_style_record(const std::vector<PersistedAttempt>& prior, std::string_view current,
                                  std::int64_t now_unix);

// One consolidated line "- surface: bullet [seen:YYYY-MM-DD]" read back;
// none when the line is not of that form.
std::optional<StyleNote> parse_consolidated_rule(std::string_view line);

// A model call: the prompt as the one user message, the output-token limit;
// the reply text.
using CompleteFn = std::function<Result<std::string>(const std::string& prompt, std::uint32_t max_tokens)>;
// Whether an error of the model call is a provider's content filter.
using ContentFilterFn = std::function<bool(const Error&)>;

struct StyleLearnInput {
    client::McpClient client;
    std::string surface;
    std::vector<std::string> scope_keys;
    std::string evidence;
    std::string final_text;
    CompleteFn complete;
    ContentFilterFn content_filter;
    bool multi_round = true;
};

class StyleLearner {
public:
    // Consolidations run on `workers`.
    explicit StyleLearner(Workers& workers) : workers_(workers) {}

    // One run to its end on the calling thread; every outcome is logged.
    void learn_style(StyleLearnInput in);
    // Merges duplicate learned notes across surfaces.
    void consolidate_style(const client::McpClient& client, const CompleteFn& complete,
                           const ContentFilterFn& content_filter);

    std::uint32_t updates_since_consolidation() const { return updates_.load(); }

private:
    Workers& workers_;
    std::atomic<std::uint32_t> updates_{0};
    Mutex gate_m_;
    std::optional<std::chrono::steady_clock::time_point> last_consolidation_ GUARDED_BY(gate_m_);
};

}  // namespace tarnwick::gui::rewrite
