// A text written as a JSON string, the way the JSON library writes well-formed
// UTF-8 in its compact form: quotes, backslashes and control characters
// escaped, every other byte as it stands.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::json_string {

// Appends `s` quoted and escaped to `out`. Bytes of malformed UTF-8 are
// copied as they are: a caller that may hold such text checks it first.
void append(std::string& out, std::string_view s);

}  // namespace tarnwick::json_string
