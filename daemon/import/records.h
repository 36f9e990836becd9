// What every import reader produces: the source kinds with their names, the
// records of imported notes and conversations, and the normalisers that turn
// the timestamps, roles and message contents of foreign exports into ours.
//
// Readers hand their items one at a time to an ItemSink; `read_source`
// collects them into the source's ParsedImport.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::import {

enum class ImportSourceKind : std::uint8_t { chatgpt, claude, openclaw, hermes, obsidian, notion, markdown, granola };

// "chatgpt", "claude", ...: the name replies, logs, addresses and thread ids use.
std::string_view source_name(ImportSourceKind kind);
// "ChatGPT", "Claude", ...: the name shown to people.
std::string_view source_display(ImportSourceKind kind);

struct ImportedTurn {
    std::string role;  // "user", "assistant", or a meeting speaker's name
    std::string text;  // never empty
    std::int64_t created_at = 0;  // Unix seconds; 0 unknown
    bool operator==(const ImportedTurn&) const = default;
};

struct ImportedConversation {
    std::string id;
    std::vector<ImportedTurn> turns;  // never empty
    std::optional<std::string> title;
    std::int64_t created_at = 0;
};

struct ImportedDocument {
    std::string rel_path;  // below the chosen folder, joined by "/"
    std::string title;
    std::string body;
    std::int64_t created_at = 0;
    std::int64_t modified_at = 0;
};

using ImportItem = std::variant<ImportedDocument, ImportedConversation>;

// Receives each item as it is read; an error stops the reading and becomes
// the result of the read.
using ItemSink = std::function<Result<void>(ImportItem&&)>;

// What a streamed read leaves besides its items.
struct ReadOutcome {
    std::string folder_label;
    std::uint64_t skipped = 0;
};

// Reads the source of the given kind, handing every item to `sink` in the
// order read. The path is the trimmed, existing path the user gave.
Result<ReadOutcome> read_source_into(const std::filesystem::path& path, ImportSourceKind kind, const ItemSink& sink);

// Everything one source yields, read before anything is stored.
struct ParsedImport {
    std::vector<ImportItem> items;  // in the order read
    std::string folder_label;
    std::uint64_t skipped = 0;
};
// Reads the whole source; an error of any reader is the result.
Result<ParsedImport> read_source(const std::filesystem::path& path, ImportSourceKind kind);

// The label of the note folder for the four note kinds, empty for the others;
// known before any item is read.
std::string folder_label_for(const std::filesystem::path& path, ImportSourceKind kind);

// A JSON number or text as whole Unix seconds (seconds, milliseconds,
// microseconds and nanoseconds told apart by size; RFC 3339 and plain
// date-times as UTC); none for anything unusable.
std::optional<std::int64_t> parse_timestamp(const nlohmann::json& v);
// "user"/"human" -> "user"; "assistant"/"model"/"ai" -> "assistant".
std::optional<std::string_view> normalize_role(std::string_view role);
// A string, or the texts of an array of strings and {"text": ...} blocks
// joined by line feeds; trimmed; none when nothing is left.
std::optional<std::string> content_text(const nlohmann::json& v);

// The path as shown in messages, with invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& p);
// "cannot read {path}: {error}".
std::string cannot_read_error(const std::filesystem::path& p, std::string_view error);

}  // namespace tarnwick::import
