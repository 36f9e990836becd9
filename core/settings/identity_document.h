// The identity file as a document: cutting its sections by heading, the
// cleaned text handed to assistants (without the writing-voice material and
// with the memory digest attached), and the two edits users make to it
// (the name and e-mail lines, a dated note under a heading).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tarnwick::identity {

// Splits the first level-2 section headed "## " + title off the text:
// (the rest, the section). The section runs to the next line starting with
// "## "; level-3 and level-1 headings stay inside it.
std::pair<std::string, std::string> split_section(std::string_view text, std::string_view title);
// Removes every level-3 subsection headed "### " + title, up to the next
// "## " or "### " line.
std::string strip_subsection(std::string_view text, std::string_view title);

// "digest.txt" beside the identity file.
std::filesystem::path digest_path(const std::filesystem::path& identity_path);

// The identity file without its communication-style sections, fenced code
// and example-snippet lines, followed by the memory digest when there is
// one. A missing or unreadable file reads "(no identity file found)".
std::string identity_document(const std::filesystem::path& identity_path);
// The same from texts already read (nullopt: could not be read).
std::string identity_document_from(const std::optional<std::string>& identity,
                                   const std::optional<std::string>& digest);

// Rewrites the "Name:" (and, when given, "Email:") lines; a file without any
// "Name:" gets both lines put in front.
std::string with_name(std::string_view text, std::string_view name, const std::optional<std::string>& email);
Result<void> set_name(const std::filesystem::path& identity_path, std::string_view name,
                      const std::optional<std::string>& email);

// Appends "- [stamp] note" under "## heading", adding the heading at the end
// when the file does not have it yet. `stamp` is "%Y-%m-%d %H:%M" local time.
std::string with_note(std::string_view text, std::string_view heading, std::string_view note,
                      std::string_view stamp);
Result<void> append_note(const std::filesystem::path& identity_path, std::string_view heading,
                         std::string_view note);

}  // namespace tarnwick::identity
