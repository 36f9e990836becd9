// Streaming reader of a conversations.json: a top-level array of
// conversations, or an object wrapping it in "conversations". The file is
// read through a fixed buffer; only the element being read is held, as its
// bytes and then as a JSON tree, so an export of any size reads in bounded
// memory. An element that is not well-formed JSON, or nested past 127
// levels, fails the whole scan; an element that is JSON but no usable
// conversation is counted as skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/import/records.h"

namespace tarnwick::import {

struct ScanContext {
    std::uint64_t position = 0;  // index of the element being read
    std::uint64_t skipped = 0;
    const ItemSink* sink = nullptr;
    // The sink's first error; the scan stops at it.
    std::optional<Error> sink_error;
    // Bytes of the file read so far (for progress).
    std::uint64_t bytes_read = 0;

    // Hands one conversation on; after a sink error, nothing more is handed.
    void emit(ImportedConversation&& c);
};

using ConversationReader = void (*)(nlohmann::json&& element, ScanContext& ctx);

// Reads the export, calling `reader` once per element in file order. The
// error text is "cannot read {path}: {e}" or "cannot parse {path} as
// {format}: {e}"; a sink error is returned as it is.
Result<void> stream_conversations(const std::filesystem::path& path, std::string_view format_phrase,
                                  ConversationReader reader, ScanContext& ctx);

void read_chatgpt_conversation(nlohmann::json&& element, ScanContext& ctx);
void read_claude_conversation(nlohmann::json&& element, ScanContext& ctx);

// "cannot parse {path} as {format}: {e}".
std::string cannot_parse_error(const std::filesystem::path& p, std::string_view format_phrase, std::string_view error);

}  // namespace tarnwick::import
