#include "base/clock.h"

namespace tarnwick {

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace tarnwick
