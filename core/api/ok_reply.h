// The reply of the routes that only say they did what was asked:
// {"ok": true} (replies::ok() is its wire form).
#pragma once

#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

struct OkReply {
    bool ok = true;
    bool operator==(const OkReply&) const = default;
};
constexpr auto record_fields(const OkReply*) { return std::tuple{field("ok", &OkReply::ok)}; }

// The body every such route writes.
inline nlohmann::json ok_json() { return record_to_json(OkReply{}); }

}  // namespace tarnwick::api
