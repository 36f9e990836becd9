#include "daemon/onboarding/seed_wait.h"

#include "core/account/auth.h"
#include "core/account/auth_stand_in.h"
#include "core/privacy/private_window.h"

namespace tarnwick::onboarding {

SeedWait seed_wait_settings() {
    SeedWait w;
    w.session_path = auth::session_path();
    w.consent_path = private_window::seed_consent_path();
    w.own_endpoint = [dir = w.session_path.parent_path()] { return auth::own_endpoint_stands_in(dir); };
    return w;
}

}  // namespace tarnwick::onboarding
