// A test model that behaves as an honest model does with a rewrite prompt:
// it finds the text the opening turn marks as the one to rewrite and
// answers with exactly that text rewritten (in capitals, so that a test can
// tell the rewrite from the field's own text), after the marker line when
// the turn asks for one. Fed to a fake model endpoint as its text chooser.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config.h"
#include "testing/fake_model_server.h"

namespace tarnwick::testing {

// The text the opening turn of a rewrite marks as the one to rewrite: the
// body of its slice, draft or highlight section, up to the time note that
// closes the turn. None when the turn marks no text.
std::optional<std::string> marked_rewrite_text(std::string_view opening_turn);

// What the honest model makes of marked text: ASCII letters in capitals.
std::string honest_rewrite_of(std::string_view marked);

// The answer to a chat request whose first user turn marks a text: the
// rewrite, with "REWRITE" on a line of its own first when the turn asks for
// a marker line. None for other requests.
std::optional<std::string> honest_rewrite_answer(const RecordedRequest& request);

// Settings that send the model calls to `model` (an own endpoint with a key).
config::Config honest_model_config(const FakeModelServer& model);

// What one opening turn asks to have rewritten, as the acceptance tests
// check it against the field afterwards.
struct RewriteAsk {
    // The heading line that marks the target ("## Current paragraph ...").
    std::string heading;
    // The text to rewrite as the turn shows it; empty for an insertion.
    std::string slice;
    // An insertion: new text goes where the field text shows the marker.
    bool insert = false;
    // The turn asks for a marker line before the text.
    bool marker_line = false;
};

// The target of a rewrite's opening turn; none when the turn is no rewrite.
std::optional<RewriteAsk> parse_rewrite_ask(std::string_view opening_turn);

// What the honest model writes where the turn asks for new text.
inline constexpr std::string_view kHonestInsert = "INSERTED BY THE MODEL.";

// The honest model as a fake endpoint's text chooser that keeps what it
// was asked and answered, for a test to check the field against.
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
