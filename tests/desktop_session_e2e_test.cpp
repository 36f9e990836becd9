// The private desktop session the end-to-end tests type into (Xvfb, openbox,
// a session bus): what a test's keys make there.
#include <string>

#include <gtest/gtest.h>

#include "testing/build_paths.h"
#include "testing/desktop_session.h"

namespace tarnwick::desktop_session_e2e {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::eventually;

const std::string kProbe = testing::built("testing/tarnwick_gtk_probe");
const std::string kXdo = testing::built("testing/tarnwick_xdo");

// A key a test taps is one key, however late the machine gets round to
// letting it go: on two busy cores the release of a letter came more than a
// second after its press, past the X server's repeat delay, and the server
// typed the letter again by itself.
// No test types by holding a letter, so the session's server repeats none;
// a letter held a second and a half here stands for such a stretched tap.
TEST(DesktopSessionE2E, ALetterHeldLongerThanTheRepeatDelayTypesItOnce) {
    if (auto m = DesktopSession::missing_program()) GTEST_SKIP() << "this machine lacks " << *m;
    DesktopSession session;
    ASSERT_EQ(session.run({kXdo, "wait-wm", "20"}), 0);
    const auto probe = session.start({kProbe, "--title", "Held Keys", "--entry", ""});
    ASSERT_EQ(session.run({kXdo, "wait-window", "Held Keys", "60"}, 70s), 0) << session.err(probe);
    ASSERT_EQ(session.run({kXdo, "activate", "Held Keys"}), 0);
    ASSERT_TRUE(eventually([&] { return session.out(probe).find("ready") != std::string::npos; }, 30s))
        << session.out(probe);
    ASSERT_EQ(session.run({kXdo, "keys", "a", "1500"}), 0);
    ASSERT_EQ(session.run({kXdo, "keys", "b", "20"}), 0);
    // The entry prints its text at each change: "ab" once both keys are in.
    ASSERT_TRUE(eventually([&] { return session.out(probe).find("entry: ") != std::string::npos &&
                                        session.out(probe).ends_with("b\n"); }, 30s))
        << session.out(probe);
    const std::string out = session.out(probe);
    const auto last = out.rfind("entry: ");
    EXPECT_EQ(out.substr(last), "entry: ab\n") << out;
}

}  // namespace
}  // namespace tarnwick::desktop_session_e2e
