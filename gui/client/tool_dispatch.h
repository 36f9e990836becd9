// Carries out one tool call of the language model against the daemon: the
// tool is chosen by its exact name, its arguments read with fixed defaults
// and bounds, one daemon request made (four at once for get_stats, none for
// get_tarnwick_info), and the reply handed back as compact JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/desktop/app_version.h"
#include "core/assistant/guide.h"
#include "core/llm/types.h"
#include "gui/client/mcp_client.h"
#include "gui/client/tool_format.h"

namespace tarnwick::gui::client {

// The live settings get_tarnwick_info reports (owned by the inline and
// dictation features; these defaults stand until they exist).
struct ShortcutSettings {
    std::size_t tarnwick_key = kDefaultModifierKey;
    bool tarnwick_key_enabled = true;
    ShortcutChord fallback_chord{"g", true, false, false, true};
    bool fallback_chord_enabled = true;
    std::size_t dictation_key = 8;
    bool voice_dictation_enabled = false;
    guide::ChatSurface surface = guide::ChatSurface::panel;
};

inline constexpr std::string_view kAppVersion = app_version::APP_VERSION;

// The 38 tools served here, in table order.
const std::vector<std::string_view>& dispatched_tools();

// Whether a call names one of the tools offered to the model on its path.
// The model reads captured screen text, and a page can ask it to call any
// tool by name: a call of a tool the path did not offer never runs.
bool is_offered(const std::vector<llm::ToolSpec>& offered, std::string_view name);
// What the model is told instead of a result for such a call.
std::string not_offered_error(std::string_view name);

// Whether a tool of the dispatcher changes the user's settings or data (the
// fourteen write tools it serves).
bool is_write_tool(std::string_view name);

// Whether the user said yes to this one call. A write tool runs only with
// it, whatever path the call came on.
enum class UserConsent { none, given };

// Why a call whose arguments give one key twice (at any depth) does not
// run: which of the two values the model meant cannot be told. Nothing for
// arguments without a repeat, and for text that is no JSON (read as {}).
std::optional<std::string> repeated_argument(std::string_view tool, std::string_view arguments);

ClientResult<std::string> dispatch_tool(const McpClient& client, std::string_view name, std::string_view arguments,
                                        bool include_chat, const ShortcutSettings& shortcuts = {},
                                        UserConsent consent = UserConsent::none);

// Argument readers (lenient: nothing on a wrong type).
std::optional<std::int64_t> arg_integer(const nlohmann::json& v);
std::optional<std::int64_t> arg_lenient_integer(const nlohmann::json& v);
std::optional<std::string> arg_text(const nlohmann::json& v);
std::optional<std::vector<std::string>> arg_text_list(const nlohmann::json& v);
// Absent stays absent; a text becomes a one-element list.
std::optional<std::vector<std::string>> single_text_list(const std::optional<std::string>& text);
std::vector<std::string> arg_examples(const nlohmann::json* v);
std::optional<nlohmann::json> arg_blacklist_rules(const nlohmann::json& v);

}  // namespace tarnwick::gui::client
