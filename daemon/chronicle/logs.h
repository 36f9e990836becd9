// The chronicle's loggers, by the target their lines carry: the passes and
// the scheduler ("tarnwick_d::chronicle"), the prompts and replies of the
// generator, the roll-ups of days into weeks and months, and the upkeep of
// the memory digest and the wiki.
#pragma once

#include "base/log.h"

namespace tarnwick::chronicle::logs {

inline const log::Logger& chronicle() {
    static const log::Logger l = log::get("tarnwick_d::chronicle");
    return l;
}
inline const log::Logger& generator() {
    static const log::Logger l = log::get("tarnwick_d::chronicle::generator");
    return l;
}
inline const log::Logger& rollup() {
    static const log::Logger l = log::get("tarnwick_d::chronicle::rollup");
    return l;
}
inline const log::Logger& upkeep() {
    static const log::Logger l = log::get("tarnwick_d::chronicle::upkeep");
    return l;
}

}  // namespace tarnwick::chronicle::logs
