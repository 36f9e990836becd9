// One item of a /batch: a GET route and its query, as the C++ type a sender
// writes and the daemon reads through one field list
// (core/api/typed_record.h); records::batch_item() is its wire form.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

struct BatchItem {
    std::string path;
    std::map<std::string, std::string, std::less<>> params;
    bool operator==(const BatchItem&) const = default;
};
constexpr auto record_fields(const BatchItem*) {
    return std::tuple{field("path", &BatchItem::path), field("params", &BatchItem::params)};
}

}  // namespace tarnwick::api
