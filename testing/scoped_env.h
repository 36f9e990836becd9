// Sets environment variables for the life of a test and puts the old
// values back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

    // Sets `name` to `value`, or unsets it when `value` is nothing.
    void set(const std::string& name, std::optional<std::string> value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarnwick::testing
