#include "core/llm/log.h"

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::llm::logging {

void write(const char* target, Level level, std::string_view message) {
    tarnwick::log::get(target).write(level, message);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return std::string(text::truncate_bytes(text, max_bytes)) + "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace tarnwick::llm::logging
