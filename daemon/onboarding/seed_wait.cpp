#include "daemon/onboarding/seed_wait.h"

#include "core/account/auth.h"
#include "core/privacy/private_window.h"

namespace tarnwick::onboarding {

SeedWait seed_wait_settings() {
    SeedWait w;
    w.session_path = auth::session_path();
    w.consent_path = private_window::seed_consent_path();
    return w;
}

}  // namespace tarnwick::onboarding
