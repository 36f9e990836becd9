#include "daemon/db/db_log.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>

namespace tarnwick::db::logging {

namespace {
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    std::string name(target);
    if (auto l = spdlog::get(name)) return l;
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (auto l = spdlog::get(name)) return l;
    auto def = spdlog::default_logger();
    auto l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
    l->set_level(def->level());
    spdlog::register_logger(l);
    return l;
}
}  // namespace

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    auto l = logger_for(target);
    spdlog::level::level_enum lv = spdlog::level::info;
    switch (level) {
        case Level::trace: lv = spdlog::level::trace; break;
        case Level::debug: lv = spdlog::level::debug; break;
        case Level::info: lv = spdlog::level::info; break;
        case Level::warn: lv = spdlog::level::warn; break;
        case Level::error: lv = spdlog::level::err; break;
    }
    if (!l->should_log(lv)) return;
    std::string text(message);
    for (const auto& [k, v] : fields) {
        text += ' ';
        text += k;
        text += '=';
        text += v;
    }
    l->log(lv, "{}", text);
}

}  // namespace tarnwick::db::logging
