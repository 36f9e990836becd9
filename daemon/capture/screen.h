// Screening of an onboarding item before it is stored: excluded items are
// dropped, the rest redacted and stored as a snapshot.
#pragma once

#include <vector>

#include "base/result.h"
#include "core/settings/blacklist.h"
#include "daemon/capture/store.h"

namespace tarnwick::redact {
class Redactor;
}

namespace tarnwick::capture {

struct ScreenContext {
    std::vector<blacklist::BlacklistRule> rules;
    const redact::Redactor* redactor = nullptr;
    // Which stored items join the attention queue; empty: none do.
    db::AttentionGate attention_gate;
};

// True when stored, false when excluded; the storage error otherwise.
Result<bool> screen_item(const ScreenContext& ctx, db::Connection& c, capture::SnapshotRow item);

}  // namespace tarnwick::capture
