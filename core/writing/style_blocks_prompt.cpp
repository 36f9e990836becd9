#include "core/writing/style_blocks_prompt.h"

#include "base/unicode.h"

namespace tarnwick::style_blocks {

std::vector<std::string> pair_lines(std::span<const std::pair<std::string, std::string>> pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& [label, value] : pairs) {
        std::string line = "- ";
        line += text::trim_ws(label);
        line += ": ";
        line += text::trim_ws(value);
        out.push_back(std::move(line));
    }
    return out;
}

std::string titled_block(std::string_view title, std::span<const std::string> lines) {
    if (lines.empty()) return {};
    std::string out(title);
    for (const auto& l : lines) {
        out += '\n';
        out += l;
    }
    return out;
}

}  // namespace tarnwick::style_blocks
