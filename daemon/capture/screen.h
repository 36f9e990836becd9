// Screening of an onboarding item before it is stored: excluded items are
// dropped, the rest redacted and stored as a snapshot.
#pragma once

#include <vector>

#include "core/base/result.h"
#include "core/blacklist.h"
#include "daemon/capture/store.h"

namespace tarnwick::redact {
class Redactor;
}

namespace tarnwick::privacy {

struct ScreenContext {
    std::vector<BlacklistRule> rules;
    const redact::Redactor* redactor = nullptr;
};

// True when stored, false when excluded; the storage error otherwise.
Result<bool> screen_item(const ScreenContext& ctx, db::Connection& c, capture::SnapshotRow item);

}  // namespace tarnwick::privacy
