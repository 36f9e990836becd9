// `tarnwick_d --scorecard`: a read-only report on the quality of the stored
// memory: how much of the snapshot store is noise, how clean the person
// entities are, the state of the model-written wiki and how much chronicle,
// follow-up and chat material exists. It opens its own read-only
// connection, so it can run beside a daemon using the same database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::scorecard {

// A person name that is most likely not a person: a lone short, one-case or
// letterless word, a stop word, or a lower-case word in a longer name.
bool likely_junk_person(std::string_view name);

Result<void> run(const std::filesystem::path& db_path, std::ostream& out);

}  // namespace tarnwick::scorecard
