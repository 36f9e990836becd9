// The style-rule routes (POST /style/stated, /style/replace, GET
// /style/notes, /style/rules) and the personalization view of the rules
// with the user's changes to them (GET and POST /personalization/style,
// POST /personalization/style/delete).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/writing/style_learn_checks.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::style {

Result<void> register_routes(server::RouteTable& table);

// The check of POST /style/stated from its `check` and `arg` texts; none
// when they do not make a valid check.
std::optional<Spec> spec_from_check(std::string_view check, const std::optional<std::string>& arg);

}  // namespace tarnwick::style
