#include "core/llm/log.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "core/llm/http.h"

namespace tarnwick::llm::logging {
namespace {
std::mutex g_mu;
Capture g_capture;

std::shared_ptr<spdlog::logger> logger_for(const char* target) {
    auto l = spdlog::get(target);
    if (l) return l;
    auto def = spdlog::default_logger();
    l = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
    l->set_level(def->level());
    try {
        spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
        return spdlog::get(target);
    }
    return l;
}
}  // namespace

void write(const char* target, Level level, std::string_view message) {
    {
        std::lock_guard lock(g_mu);
        if (g_capture) g_capture(target, level, message);
    }
    auto l = logger_for(target);
    switch (level) {
        case Level::Debug: l->debug("{}", message); break;
        case Level::Info: l->info("{}", message); break;
        case Level::Warn: l->warn("{}", message); break;
    }
}

void set_capture(Capture capture) {
    std::lock_guard lock(g_mu);
    g_capture = std::move(capture);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return std::string(utf8_prefix(text, max_bytes)) + "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace tarnwick::llm::logging
