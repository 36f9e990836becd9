#include "core/llm/log.h"

#include <mutex>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::llm::logging {
namespace {
std::mutex g_mu;
Capture g_capture;

tarnwick::log::Level to_level(Level l) {
    switch (l) {
        case Level::Debug: return tarnwick::log::Level::debug;
        case Level::Info: return tarnwick::log::Level::info;
        case Level::Warn: return tarnwick::log::Level::warn;
    }
    return tarnwick::log::Level::info;
}
}  // namespace

void write(const char* target, Level level, std::string_view message) {
    {
        std::lock_guard lock(g_mu);
        if (g_capture) g_capture(target, level, message);
    }
    tarnwick::log::get(target).write(to_level(level), message);
}

void set_capture(Capture capture) {
    std::lock_guard lock(g_mu);
    g_capture = std::move(capture);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return std::string(text::truncate_bytes(text, max_bytes)) + "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace tarnwick::llm::logging
