#include "base/result.h"

namespace tarnwick {

std::string Error::to_string() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += message_;
    return out;
}

}  // namespace tarnwick
