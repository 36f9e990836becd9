// How the database layer writes its structured events to the daemon's
// logger: the message, then each field as " key=value".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace tarnwick::db::logging {

using Level = tarnwick::log::Level;

using Field = std::pair<std::string_view, std::string>;

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline constexpr std::string_view kDb = "tarnwick_d::db";
inline constexpr std::string_view kSchema = "tarnwick_d::db::schema";
inline constexpr std::string_view kSnapshot = "tarnwick_d::db::snapshot";
inline constexpr std::string_view kDaemon = "tarnwick_d";

inline void info(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::info, kDb, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::warn, kDb, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::error, kDb, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::debug, kDb, m, f); }

}  // namespace tarnwick::db::logging
