#include "daemon/db/db_log.h"

#include "base/log.h"

namespace tarnwick::db::logging {

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    const Level lv = level;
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
