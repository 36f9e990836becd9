// MCP method handling: one parsed JSON-RPC message in, the reply (or no
// reply) out.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"

namespace tarnwick::bridge {

class DaemonClient;
class UsageReporter;

// JSON-RPC error codes the bridge answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;

// A batch holds at most this many messages; a longer one is refused whole,
// none of it run. MCP clients send one request at a time, or a handful.
inline constexpr std::size_t kMaxBatchMessages = 64;
// A batch's reply holds at most this many bytes of replies (as much as one
// request may hold): a reply that would go beyond, and every later one of
// the batch, is an error instead, those requests not run.
inline constexpr std::size_t kMaxBatchReplyBytes = 16u * 1024u * 1024u;

inline constexpr const char* kDefaultProtocolVersion = "2024-11-05";

// The protocol version to answer `initialize` with: the client's own when
// the bridge speaks it, else the newest supported one not newer than the
// client's, else the newest supported one. Absent: the default.
std::string negotiate_protocol_version(const std::optional<std::string>& requested);

// The usage guide sent as the `initialize` result's instructions.
std::string_view server_instructions();

// An error reply with the given id, code and message.
nlohmann::json error_reply(const nlohmann::json& id, int code, const std::string& message);

// What the bridge knows of the connected MCP client.
struct BridgeState {
    std::optional<std::string> client_name;
    std::optional<std::string> client_version;
};

class MethodHandler {
public:
    MethodHandler(std::shared_ptr<DaemonClient> daemon, UsageReporter& usage,
                  std::optional<std::filesystem::path> exe_folder,
                  std::chrono::milliseconds ready_wait = std::chrono::seconds(60));

    // The reply to a request, or nothing for a notification.
    std::optional<nlohmann::json> handle_message(const nlohmann::json& message);

    // A JSON-RPC batch (an array): the replies to its requests as one array,
    // in its order; an element that is no request object gets an "Invalid
    // Request" error, an empty batch one such error alone, and a batch of
    // notifications no reply at all.
    std::optional<nlohmann::json> handle_batch(const nlohmann::json& batch);

    // A copy: tool calls run on their own threads while `initialize` may
    // change the state.
    BridgeState state() const;

private:
    nlohmann::json initialize(const nlohmann::json& message);
    nlohmann::json tools_list() const;

    std::shared_ptr<DaemonClient> daemon_;
    UsageReporter& usage_;
    std::optional<std::filesystem::path> exe_folder_;
    std::chrono::milliseconds ready_wait_;
    mutable Mutex state_mutex_;
    BridgeState state_ GUARDED_BY(state_mutex_);
};

// A `tools/call` request (with an id), or a batch holding one: it may wait
// long for the daemon, so the request loop runs it beside the reading of
// further messages.
bool is_tool_call(const nlohmann::json& message);

}  // namespace tarnwick::bridge
