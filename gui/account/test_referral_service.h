// A signed-in (or signed-out) user and a stand-in referral service on
// loopback, shared by the referral tests.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/account/auth.h"
#include "gui/account/referral_claim.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::account::referrals {

struct ReferralServiceRig {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::FakeDaemon service;

    auth::AuthSettings settings() const {
        auth::AuthSettings s;
        s.session_file = tmp.path() / "session.json";
        s.account_service_base = "http://127.0.0.1:9";  // never asked: the token is fresh
        s.sleep = [](std::chrono::milliseconds) {};
        return s;
    }
    ServiceDeps service_deps() const {
        return {[this] { return settings(); },
                [this] { return "http://127.0.0.1:" + std::to_string(service.port()); }};
    }
    void sign_in(const std::string& user_id) {
        auth::Session s;
        s.access_token = "access-" + user_id;
        s.refresh_token = "session-token";
        s.expires_at = 4102444800;  // far ahead
        s.user_id = user_id;
        ASSERT_TRUE(auth::save_session(s, settings().session_file));
    }
};

}  // namespace tarnwick::gui::account::referrals
