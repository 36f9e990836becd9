// The process-wide meeting-briefs switch: set from `meeting_briefs_enabled`
// at boot, changed by the preference route, read by meeting-brief planning.
#pragma once

namespace tarnwick::meeting_briefs {

void set_enabled(bool on);  // release ordering
bool enabled();             // acquire ordering

}  // namespace tarnwick::meeting_briefs
