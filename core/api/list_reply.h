// A reply that is a list of records rather than one (GET /wiki/search,
// /stats/entities, the rewrite's example lists...): written element by
// element through the element type's field list, and read back keeping
// the elements that are records, each as leniently as one reply.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/typed_record.h"

namespace tarnwick::api {

template <class T>
nlohmann::json list_to_json(const std::vector<T>& v) {
    return detail::to_wire(v);
}

template <class T>
std::vector<T> list_from_reply(const nlohmann::json& reply) {
    std::vector<T> out;
    if (reply.is_array()) (void)detail::take_if_fits(reply, out);
    return out;
}

}  // namespace tarnwick::api
