#include "daemon/db/db_log.h"

#include "base/log.h"

namespace tarnwick::db::logging {

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    tarnwick::log::Level lv = tarnwick::log::Level::info;
    switch (level) {
        case Level::trace: lv = tarnwick::log::Level::trace; break;
        case Level::debug: lv = tarnwick::log::Level::debug; break;
        case Level::info: lv = tarnwick::log::Level::info; break;
        case Level::warn: lv = tarnwick::log::Level::warn; break;
        case Level::error: lv = tarnwick::log::Level::error; break;
    }
    auto l = tarnwick::log::get(target);
    if (!l.enabled(lv)) return;
    std::string text(message);
    for (const auto& [k, v] : fields) {
        text += ' ';
        text += k;
        text += '=';
        text += v;
    }
    l.write(lv, text);
}

}  // namespace tarnwick::db::logging
