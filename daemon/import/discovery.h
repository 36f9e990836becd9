// Deciding from the file system alone what an import path holds: one of the
// eight source kinds, or nothing. Reads only names, file types and short
// prefixes of a few files, so it can answer within the HTTP request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/import/records.h"

namespace tarnwick::import {

struct MarkdownSurvey {
    bool found_markdown = false;
    bool notion_named = false;
    std::uint32_t sampled = 0;
    bool granola_marked = false;
    std::uint32_t meeting_like_files = 0;
};

std::optional<ImportSourceKind> detect_source(const std::filesystem::path& path);
void survey_markdown_dir(const std::filesystem::path& dir, MarkdownSurvey& survey);
std::optional<ImportSourceKind> sniff_conversations_json(const std::filesystem::path& path, std::string_view lower_name);
std::optional<ImportSourceKind> sniff_session_jsonl(const std::filesystem::path& path);
// A page title without its trailing " " + 32 hex digits, or none.
std::optional<std::string> strip_notion_id(std::string_view name);
// Up to `limit` bytes from the start of the file, invalid UTF-8 replaced.
std::optional<std::string> read_prefix(const std::filesystem::path& path, std::size_t limit);

// The extension after the last dot that is not the name's first character.
std::string extension_of(const std::filesystem::path& p);
// The name without the text from its last dot (a leading dot not counting).
std::string stem_of(const std::filesystem::path& p);

// "?" and "#" become "-".
std::string sanitize_path_part(std::string_view part);
// The path's components below `root` (all of them when it is not below),
// sanitised and joined by "/". No component can climb out: "." and ".."
// components are left out.
std::string note_rel_path(const std::filesystem::path& path, const std::filesystem::path& root);

// One note file read whole: none when unreadable, empty or over 8 MiB (the
// last logged at WARN under `target` with `too_large_message`).
struct NoteFile {
    std::string text;
    std::int64_t created_or_modified = 0;
    std::int64_t modified_at = 0;
};
inline constexpr std::uint64_t kMaxNoteBytes = 8 * 1024 * 1024;
std::optional<NoteFile> read_note_file(const std::filesystem::path& path, std::string_view target,
                                       std::string_view too_large_message);

}  // namespace tarnwick::import
