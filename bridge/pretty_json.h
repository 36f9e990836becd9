// The daemon's JSON answers written again in the form the MCP client reads:
// two spaces of indentation per level, one member or element per line, the
// members of every object in ascending byte order of their names, exactly
// as nlohmann::json's dump(2) writes them.
//
// The answers of the search routes run to tens of kilobytes, and the
// library's parser spends most of a tool call's own time on them (about
// 0.2 ms for 14 KB). Answers in the daemon's own plain form (no escapes
// beyond those the library writes, no repeated names, integers or numbers
// the library reads back alike) are rewritten from their text directly;
// anything else goes through the library, with the same result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::bridge {

// The pretty form of `text`, or nothing when it is not one JSON value
// (white space around it allowed). `text` is valid UTF-8.
std::optional<std::string> pretty_json(std::string_view text);

}  // namespace tarnwick::bridge
