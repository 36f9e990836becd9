// The body of POST /loops/update: the user's action on an open loop or a
// to-do ("done", "dismissed" or "open"), with the revision the page saw. The
// program writes it and the daemon reads it through this one type;
// records::loops_update() is its wire form, and the page's own names for the
// fields are their camel-case forms (loopId), which the program's command
// table converts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

struct LoopUpdateRequest {
    std::string loop_id;
    std::string status;
    std::optional<std::int64_t> revision;
    bool operator==(const LoopUpdateRequest&) const = default;
};

constexpr auto record_fields(const LoopUpdateRequest*) {
    using R = LoopUpdateRequest;
    return std::tuple{field("loop_id", &R::loop_id), field("status", &R::status), field("revision", &R::revision)};
}

}  // namespace tarnwick::api
