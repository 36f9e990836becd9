// The records of the workflow recorder's model reply: one proposed skill
// with its sections, read leniently from the reply's JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnwick::workflow {

struct Section {
    std::string heading;
    std::vector<std::string> items;
};

struct Proposal {
    std::string name;
    std::string excerpt;
    std::vector<std::string> apps;
    std::string frequency_label;
    double confidence = 0.0;
    std::vector<Section> body;
};

// Reads one JSON value (an object, or an array in field order) into a
// Proposal. Missing optional fields take defaults; a missing name or
// heading, a wrong type, a duplicate key or trailing text is an error.
Result<Proposal> parse_recorder_reply(std::string_view text);

}  // namespace tarnwick::workflow
