#include "core/account/auth_session_write.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_dir.h"

namespace tarnwick::auth {
namespace {

TEST(SessionWrite, WritesUnderTheLocksAndReleasesThem) {
    testing::TempDir tmp;
    AuthSettings settings;
    settings.session_file = tmp.path() / "session.json";
    Session s;
    s.access_token = "a";
    s.refresh_token = "r";
    s.expires_at = 1;
    s.user_id = "u";
    ASSERT_TRUE(write_session_locked(s, settings));
    EXPECT_EQ(load_session(settings.session_file), s);
    // Both locks are free again: the process lock and the file lock.
    std::unique_lock l(refresh_mutex(), std::try_to_lock);
    EXPECT_TRUE(l.owns_lock());
    l.unlock();
    EXPECT_TRUE(acquire_refresh_lock(settings).has_value());

    // A failed save (the folder is a file) leaves neither lock held.
    AuthSettings bad = settings;
    bad.session_file = settings.session_file / "inside";
    EXPECT_FALSE(write_session_locked(s, bad));
    std::unique_lock again(refresh_mutex(), std::try_to_lock);
    EXPECT_TRUE(again.owns_lock());
}

}  // namespace
}  // namespace tarnwick::auth
