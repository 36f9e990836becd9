// The message of a caught exception, for the log lines of jobs that must
// not end their loop when one throws.
#pragma once

#include <exception>
#include <string>

namespace tarnwick {

inline std::string exception_text(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tarnwick
