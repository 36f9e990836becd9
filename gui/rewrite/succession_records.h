// The records of a series of rewrites of one field (a succession), of one
// attempt in it and of one correction the user gave, with their compact JSON
// form: the spool file mirrors the open series so that a crash, a restart or
// a quit loses nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui::rewrite {

enum class Arm : std::uint8_t { control, few_shot, events_ring };
enum class AttemptMode : std::uint8_t { rewrite, edit, tarn };

std::string_view arm_name(Arm a);
std::string_view attempt_mode_name(AttemptMode m);

struct PersistedAttempt {
    std::string input;
    std::string output;
    std::optional<std::string> edit_instruction;
    Arm arm = Arm::control;
    AttemptMode mode = AttemptMode::rewrite;
    std::optional<std::int64_t> latency_total_ms;
    std::optional<std::int64_t> latency_context_ms;
    std::optional<std::int64_t> latency_llm_ms;
    std::int64_t delivered_at = 0;  // Unix seconds
    std::vector<std::int64_t> rendered_note_ids;
    bool operator==(const PersistedAttempt&) const = default;
};

struct SessionCorrectionEntry {
    std::string field_key;
    std::string surface;
    std::string instruction;
    std::string original_message;
    std::int64_t at = 0;
    bool content = false;
    bool operator==(const SessionCorrectionEntry&) const = default;
};

struct PersistedSuccession {
    std::uint64_t id = 0;
    std::string field_key;
    std::string app;
    std::string surface;
    std::optional<std::string> domain;
    std::string rule_label;
    std::string context;
    std::int64_t started_at = 0;
    std::vector<PersistedAttempt> attempts;
    std::vector<SessionCorrectionEntry> recent_corrections;
    std::string partner;
    std::optional<std::string> partner_slug;
    bool excluded = false;
    bool operator==(const PersistedSuccession&) const = default;
};

inline constexpr std::size_t kMaxAttempts = 4;
inline constexpr std::size_t kMaxCorrections = 64;

// Compact JSON, every key present in the record's fixed order.
std::string encode_succession(const PersistedSuccession& s);
// Strict reading: a missing required key, a duplicate key, a wrong type or
// an out-of-range integer rejects the whole record; unknown keys are skipped.
Result<PersistedSuccession> decode_succession(std::string_view text);

// "excluded-" and 16 hex digits of SipHash-1-3 (zero keys) over the key's
// bytes and one 0xFF byte: the excluded field's key never reaches the file.
std::string excluded_field_key(std::string_view field_key);

}  // namespace tarnwick::gui::rewrite
