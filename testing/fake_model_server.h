// A fake language-model service on a loopback port, speaking the real wire
// formats: OpenAI-style chat completions (plain and streamed), the responses
// stream, Anthropic Messages (plain and streamed) and Azure's deployment
// paths. Each request can be scripted: status, headers, a body sent in
// pieces with pauses, a cut connection, a connection left hanging, or a body
// produced piece by piece (for huge or hostile streams). Unscripted requests
// get a well-formed default reply for their path.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    nlohmann::json json() const;  // the body parsed (throws when it is not JSON)
    // The texts of the request's user messages, in order (a message made of
    // parts gives its text parts joined); none for a body that is no JSON.
    std::vector<std::string> user_texts() const;
};

struct FakeReply {
    enum class End {
        Close,  // finish the body properly and close
        Cut,    // close the connection in the middle of the body
        Hang,   // send what there is, then keep the connection open until the server stops
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> pieces;  // body pieces, each sent and flushed on its own
    std::chrono::milliseconds delay{0};  // pause before each piece
    End end = End::Close;
    // More pieces after `pieces`, until it returns nullopt.
    std::function<std::optional<std::string>()> generator;
    // Hang before sending the status line.
    bool hang_before_reply = false;
    // Send the pieces as one body with a content-length and keep the
    // connection open for the next request.
    bool keep_alive = false;
};

class FakeModelServer {
public:
    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // Replies used, in order, by the next requests; then the defaults.
    void push(FakeReply reply);
    // Text of the default replies (split into two pieces when streamed).
    void set_default_text(std::string text);
    // Chooses the default reply's text by the request (for peers that make
    // several kinds of call in an order the test cannot know); none falls
    // back to the default text.
    void set_text_chooser(std::function<std::optional<std::string>(const RecordedRequest&)> choose);

    // Chooses the whole reply by the request (for a conversation whose
    // requests interleave with others); none gives the default reply. While
    // set, pushed replies wait.
    void set_reply_chooser(std::function<std::optional<FakeReply>(const RecordedRequest&)> choose);

    // How the endpoint behaves as a whole, like the real endpoints a user
    // may point byok.toml at; applied before any scripted reply.
    struct Behaviour {
        // Serves only the Responses interface: chat/completions is 404.
        bool responses_only = false;
        // Set: a request without "Bearer <key>" gets 401, as a wrong key does.
        std::optional<std::string> api_key;
        // Every model reply is a 200 page that is not the wire format (a
        // proxy's HTML page in place of the API).
        bool malformed = false;
        // Pause before the status line of every reply (a slow endpoint).
        std::chrono::milliseconds first_byte_delay{0};
    };
    void set_behaviour(Behaviour b);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Number of connections accepted so far (including ones sending nothing).
    std::size_t connection_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wire-format builders.
namespace fake_llm {

// One server-sent event: optional "event:" line, one "data:" line per line
// of data, and the closing blank line.
std::string sse(std::string_view data, std::string_view event = {});

FakeReply json_reply(int status, std::string body);
FakeReply sse_reply(std::vector<std::string> events);

std::string chat_completion_body(std::string_view text, unsigned completion_tokens,
                                 std::string_view finish_reason = "stop");
// A non-streamed reply of the Responses interface carrying `text`.
std::string responses_body(std::string_view text, unsigned output_tokens);
std::vector<std::string> chat_stream_events(const std::vector<std::string>& pieces, std::string_view finish_reason,
                                            unsigned completion_tokens, unsigned prompt_tokens = 0,
                                            unsigned cached_tokens = 0);
std::vector<std::string> responses_stream_events(const std::vector<std::string>& pieces, unsigned output_tokens,
                                                 unsigned input_tokens = 0, unsigned cached_tokens = 0);
// A Responses stream in which the model asks for one tool with the given
// arguments (a JSON text).
FakeReply responses_tool_call(std::string_view call_id, std::string_view name, std::string_view arguments);
std::string anthropic_message_body(std::string_view text, unsigned output_tokens,
                                   std::string_view stop_reason = "end_turn");
std::vector<std::string> anthropic_stream_events(const std::vector<std::string>& pieces, unsigned output_tokens,
                                                 std::string_view stop_reason = "end_turn");

// When `request_body` carries an evidence assessment request, a reply that
// passes the daemon's validation: a claim `supports` accepts (all by
// default) is supported by the first span of its first source with one of
// at least 8 characters (the user's own or confirmed items need none),
// every other source taken as background; any other claim, or one without
// such a span, gets "insufficient_evidence". None for any other request.
std::optional<std::string> assessment_reply(
    std::string_view request_body, const std::function<bool(const nlohmann::json& contract)>& supports = {});

}  // namespace fake_llm

}  // namespace tarnwick::testing
