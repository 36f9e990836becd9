// Labelled style notes rendered as a titled block of a prompt.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::style_blocks {

// "- <label>: <value>" per pair, both trimmed, in the given order.
std::vector<std::string> pair_lines(std::span<const std::pair<std::string, std::string>> pairs);

// The title, a line feed and the lines joined by line feeds; the empty text
// when there are no lines.
std::string titled_block(std::string_view title, std::span<const std::string> lines);

}  // namespace tarnwick::style_blocks
