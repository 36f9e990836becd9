// Reply records of the open-loop and to-do routes as C++ types the daemon
// writes through one field list (core/api/typed_record.h);
// replies::loop_updated() and the others in loop_replies.cpp are their wire
// forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// What POST /loops/update did: whether the loop or to-do `id` changed, its
// revision after it, and, when the page's revision was not the stored one,
// whether the action was refused ("changed") or folded into the newer state
// ("merged").
struct LoopUpdateReply {
    std::optional<std::string> conflict;
    std::string id;
    bool ok = false;
    std::optional<std::int64_t> revision;
    bool operator==(const LoopUpdateReply&) const = default;
};
constexpr auto record_fields(const LoopUpdateReply*) {
    using R = LoopUpdateReply;
    return std::tuple{field("conflict", &R::conflict), field("id", &R::id), field("ok", &R::ok),
                      field("revision", &R::revision)};
}

}  // namespace tarnwick::api
