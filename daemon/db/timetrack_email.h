// Time spent in e-mail: the seconds of the rows whose built-in time
// category is "Email".
#pragma once

#include <string>
#include <vector>

namespace tarnwick::timetrack {

struct TimeRow {
    std::string app;
    std::string domain;
    double seconds = 0;
};

double email_seconds(const std::vector<TimeRow>& rows);

}  // namespace tarnwick::timetrack
