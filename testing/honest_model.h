// A test model for the inline rewrite that behaves like an honest model:
// it finds in the opening turn the text the prompt marks as the one to
// rewrite (the highlighted slice, the current paragraph, the typed text, or
// the point where new text goes) and answers exactly its rewrite, following
// the prompt's marker-line rule. The rewrite is deterministic (ASCII letters
// upper-cased, everything else kept), so a test knows what the field must
// hold afterwards. Every other call (style, memory, chat) is not a rewrite
// and gets no answer from it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_model_server.h"

namespace tarnwick::testing {

// What one opening turn asks to have rewritten.
struct RewriteAsk {
    // The heading that marks the target ("## Current paragraph ...").
    std::string heading;
    // The text to rewrite as the prompt shows it; empty for an insertion.
    std::string slice;
    // An insertion: new text goes where the field text shows the marker.
    bool insert = false;
    // The prompt asks for a marker line before the text.
    bool marker_line = false;
};

// The target of a rewrite's opening turn; none when the turn is no rewrite.
std::optional<RewriteAsk> parse_rewrite_ask(std::string_view opening_turn);

// The honest rewrite of a slice: ASCII letters upper-cased.
std::string honest_rewrite(std::string_view slice);
// What the model writes for an insertion.
inline constexpr std::string_view kHonestInsert = "INSERTED BY THE MODEL.";

class HonestModel {
public:
    struct Answered {
        RewriteAsk ask;
        std::string answer;  // as sent, marker line included
    };
    // The answer to a request of the rewrite; none for any other request.
    std::optional<std::string> answer(const RecordedRequest& request);
    std::vector<Answered> answered() const;
    std::size_t answered_count() const;

private:
    mutable std::mutex mu_;
    std::vector<Answered> answered_;
};

}  // namespace tarnwick::testing
