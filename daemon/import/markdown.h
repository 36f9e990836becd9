// Folders (or single files) of Markdown notes: Obsidian vaults, Notion
// exports, plain note folders and exported meeting notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/import/records.h"

namespace tarnwick::markdown {

inline constexpr int kMaxDepth = 16;

std::string folder_label(const std::filesystem::path& path);
// The note files below `root` sorted by path, and the count of entries
// passed over as unreadable folders or links.
std::pair<std::vector<std::filesystem::path>, std::uint64_t> collect_markdown_files(const std::filesystem::path& root);
std::optional<import::ImportedDocument> read_note(const std::filesystem::path& path, const std::filesystem::path& root,
                                                  import::ImportSourceKind kind);
Result<import::ReadOutcome> read_notes(const std::filesystem::path& path, import::ImportSourceKind kind,
                                       const import::ItemSink& sink);

}  // namespace tarnwick::markdown
