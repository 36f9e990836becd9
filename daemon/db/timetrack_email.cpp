#include "daemon/db/timetrack_email.h"

#include "daemon/db/timetrack.h"

namespace tarnwick::timetrack {

double email_seconds(const std::vector<TimeRow>& rows) {
    double total = 0;
    for (const auto& r : rows)
        if (const ActivityCategory* c = builtin_category(r.app, r.domain); c && c->name == "Email") total += r.seconds;
    return total;
}

}  // namespace tarnwick::timetrack
