// The reply of the writes that say only whether they did it: {"ok": ...}.
#pragma once

#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

struct OkReply {
    bool ok = false;
    bool operator==(const OkReply&) const = default;
};
constexpr auto record_fields(const OkReply*) { return std::tuple{field("ok", &OkReply::ok)}; }

}  // namespace tarnwick::api
