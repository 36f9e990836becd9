// The failure kinds a daemon error reply may carry in its "kind" member, in
// their fixed order: one list for the daemon, which writes them, and the
// desktop program, which reads them and names them in its logs.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwick::failure_kinds {

enum class Kind {
    SecureInput, GmailStaleEmptyRead, PasswordField, Cancelled, Busy, FocusChanged, NoFocusedField,
    DocsUnreadable, AxNotReady, NoApiKey, DaemonStarting, DaemonTimeout, DaemonUnreachable, ForeignListener,
    GatewayLimited, GatewayUnreachable, EmptyInstruction, DraftTooLarge, EmptyModelOutput, EditBlocksFailed,
    FieldLost, VerifyMismatch, WriteRejected, PlatformUnsupported, LlmTimeout, LlmError, AxReadFailed,
    ConfigError, Other
};
inline constexpr std::size_t kCount = 29;

struct Names {
    std::string_view wire;   // as sent: "secure_input"
    std::string_view debug;  // as logged: "SecureInput"
};

// Indexed by Kind.
inline constexpr std::array<Names, kCount> kNames{{
    {"secure_input", "SecureInput"}, {"gmail_stale_empty_read", "GmailStaleEmptyRead"},
    {"password_field", "PasswordField"}, {"cancelled", "Cancelled"}, {"busy", "Busy"},
    {"focus_changed", "FocusChanged"}, {"no_focused_field", "NoFocusedField"},
    {"docs_unreadable", "DocsUnreadable"}, {"ax_not_ready", "AxNotReady"}, {"no_api_key", "NoApiKey"},
    {"daemon_starting", "DaemonStarting"}, {"daemon_timeout", "DaemonTimeout"},
    {"daemon_unreachable", "DaemonUnreachable"}, {"foreign_listener", "ForeignListener"},
    {"gateway_limited", "GatewayLimited"}, {"gateway_unreachable", "GatewayUnreachable"},
    {"empty_instruction", "EmptyInstruction"}, {"draft_too_large", "DraftTooLarge"},
    {"empty_model_output", "EmptyModelOutput"}, {"edit_blocks_failed", "EditBlocksFailed"},
    {"field_lost", "FieldLost"}, {"verify_mismatch", "VerifyMismatch"}, {"write_rejected", "WriteRejected"},
    {"platform_unsupported", "PlatformUnsupported"}, {"llm_timeout", "LlmTimeout"}, {"llm_error", "LlmError"},
    {"ax_read_failed", "AxReadFailed"}, {"config_error", "ConfigError"}, {"other", "Other"},
}};
static_assert(static_cast<std::size_t>(Kind::Other) + 1 == kCount);

constexpr std::string_view wire_name(Kind k) { return kNames[static_cast<std::size_t>(k)].wire; }
constexpr std::string_view debug_name(Kind k) { return kNames[static_cast<std::size_t>(k)].debug; }

// Exact, case-sensitive match of a wire name.
constexpr std::optional<Kind> from_wire(std::string_view text) {
    for (std::size_t i = 0; i < kCount; ++i)
        if (kNames[i].wire == text) return static_cast<Kind>(i);
    return std::nullopt;
}

// The wire names alone, in order.
constexpr std::array<std::string_view, kCount> wire_names() {
    std::array<std::string_view, kCount> out{};
    for (std::size_t i = 0; i < kCount; ++i) out[i] = kNames[i].wire;
    return out;
}

}  // namespace tarnwick::failure_kinds
