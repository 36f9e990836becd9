#include "core/account/auth.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "platform/file_lock.h"
#include "testing/fake_account_service.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::auth {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeAccountService;
using testing::make_token;
using ::testing::HasSubstr;

constexpr std::int64_t NOW = 1'800'000'000;

Session session(std::string access, std::int64_t expires_at) {
    return Session{std::move(access), "refresh-Ω-1", expires_at, "user-1", "a@example.com"};
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.session_file = tmp.path() / ".tarnwick" / "session.json";
        settings.account_service_base = service.base_url();
        settings.now = [this] { return now.load(); };
        settings.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); };
    }
    std::optional<Session> stored() { return parse_session_json(settings.session_file); }

    testing::TempDir tmp;
    FakeAccountService service;
    AuthSettings settings;
    std::atomic<std::int64_t> now{NOW};
    std::vector<long> sleeps;
};

TEST(SessionFile, ParsingAcceptsOnlyWellFormedSessions) {
    const std::string base_members =
        R"("access_token": "a", "refresh_token": "r", "user_id": "u", "auth_kind": "better_auth")";
    struct Case {
        std::string text;
        bool valid;
        std::optional<std::string> email = std::nullopt;
        std::int64_t expires_at = 0;
    };
    const Case cases[] = {
        {"{" + base_members + R"(, "expires_at": 5})", true, std::nullopt, 5},
        {"{" + base_members + R"(, "expires_at": -5, "email": null})", true, std::nullopt, -5},
        {"{" + base_members + R"(, "expires_at": 9223372036854775807, "email": "e@x", "extra": [1]})", true,
         "e@x", 9223372036854775807},
        {"{" + base_members + R"(, "expires_at": 5}  )" + "\n", true, std::nullopt, 5},
        {"{" + base_members + R"(, "expires_at": 5.0})", false},
        {"{" + base_members + R"(, "expires_at": 5e3})", false},
        {"{" + base_members + R"(, "expires_at": "5"})", false},
        {"{" + base_members + R"(, "expires_at": 9223372036854775808})", false},
        {"{" + base_members + R"(, "expires_at": 5, "email": 7})", false},
        {"{" + base_members + R"(, "expires_at": 5}{})", false},
        {"{" + base_members + R"(, "expires_at": 5, "access_token": "b"})", false},
        {R"({"access_token": "a", "refresh_token": "r", "user_id": "u", "expires_at": 5})", false},
        {R"({"access_token": "a", "refresh_token": "r", "user_id": "u", "expires_at": 5, "auth_kind": "x"})",
         false},
        {R"({"access_token": 1, "refresh_token": "r", "user_id": "u", "expires_at": 5, "auth_kind": "better_auth"})",
         false},
        {R"({"access_token": "a", "refresh_token": "r", "user_id": "u", "expires_at": 5, "auth_kind": {"better_auth": null}})",
         true, std::nullopt, 5},
        {R"({"access_token": "a", "refresh_token": "r", "user_id": "u", "expires_at": 5, "auth_kind": {"better_auth": 1}})",
         false},
        {R"({"access_token": "a", "refresh_token": "r", "user_id": "u", "expires_at": 5, "auth_kind": {"magic": null}})",
         false},
        {R"({"access_token": "a", "refresh_token": "r", "user_id": "u", "expires_at": 5, "auth_kind": {}})", false},
        {R"({"access_token": "a", "refresh_token": "r", "user_id": "u", "expires_at": 5, "auth_kind": null})", false},
        {R"({"access_token": "a", "refresh_token": "r", "user_id": "u", "expires_at": 5,)"
         R"( "auth_kind": {"better_auth": null, "x": null}})",
         false},
        {"", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = parse_session_text(c.text);
        ASSERT_EQ(s.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(s->email, c.email);
        EXPECT_EQ(s->expires_at, c.expires_at);
    }
}

TEST(SessionFile, AuthKindNamesTheUnknownVariant) {
    struct Case {
        const char* json;
        const char* error;  // "" = accepted
    };
    const Case cases[] = {
        {R"("better_auth")", ""},
        {R"({"better_auth": null})", ""},
        {R"("supabase")", "unknown variant `supabase`, expected `better_auth`"},
        {R"({"supabase": null})", "unknown variant `supabase`, expected `better_auth`"},
        {R"("Better_Auth")", "unknown variant `Better_Auth`, expected `better_auth`"},
    };
    for (const auto& c : cases) {
        auto r = decode_auth_kind(nlohmann::json::parse(c.json));
        if (*c.error == '\0') {
            EXPECT_TRUE(r.has_value()) << c.json;
        } else {
            ASSERT_FALSE(r.has_value()) << c.json;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(SessionFile, SaveWritesPrivateOrderedJsonThatReadsBack) {
    testing::TempDir tmp;
    testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    ASSERT_EQ(session_path(), tmp.path() / ".tarnwick" / "session.json");
    EXPECT_FALSE(load_session());

    Session s{"acc\"ess", "ref", -12, "", std::nullopt};
    ASSERT_TRUE(save_session(s));  // creates the missing folder
    EXPECT_EQ(read_file(session_path()).value(),
              "{\n  \"access_token\": \"acc\\\"ess\",\n  \"refresh_token\": \"ref\",\n  \"expires_at\": -12,\n"
              "  \"user_id\": \"\",\n  \"email\": null,\n  \"auth_kind\": \"better_auth\"\n}");
    struct stat st{};
    ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_session(), s);

    s.email = "me@example.com";
    ASSERT_TRUE(save_session(s));
    EXPECT_EQ(load_session(), s);
}

TEST(SessionFile, DamagedFileCountsAsSignedOutAndIsKeptAside) {
    testing::TempDir tmp;
    auto path = tmp.path() / "session.json";
    for (std::string bad : {std::string("{\"access_token\": "), std::string(R"({"access_token": "a",
        "refresh_token": "r", "user_id": "u", "auth_kind": "better_auth", "expires_at": "soon"})")}) {
        ASSERT_TRUE(write_file_atomic(path, bad));
        EXPECT_FALSE(load_session(path));
        EXPECT_FALSE(stdfs::exists(path));
        EXPECT_EQ(read_file(stdfs::path(path.string() + ".broken")).value(), bad);
    }
}

TEST(TokenClaims, DecodesBase64UrlPayloadStrictly) {
    struct Case {
        std::string token;
        bool decodes;
        std::optional<std::int64_t> exp = std::nullopt;
        std::optional<std::string> sub = std::nullopt;
        std::optional<std::string> email = std::nullopt;
    };
    const Case cases[] = {
        {make_token(R"({"sub":"u-1","email":"e@x.io","exp":1900000000})"), true, 1900000000, "u-1", "e@x.io"},
        {make_token(R"({"sub":7,"exp":1.5})"), true},
        {make_token(R"({"exp":18446744073709551615})"), true},
        {make_token("[1,2]"), true},
        {make_token(R"({"sub":"u"} x)"), false},
        {"eyJ.eyJzdWIiOiJ1In0=.sig", false},  // padding is not base64url without padding
        {"nodot", false},
        {"a.Z.sig", false},  // one leftover character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto claims = decode_token_claims(c.token);
        ASSERT_EQ(claims.has_value(), c.decodes);
        if (!claims) continue;
        EXPECT_EQ(claims->exp, c.exp);
        EXPECT_EQ(claims->sub, c.sub);
        EXPECT_EQ(claims->email, c.email);
    }
    // A payload without a trailing signature segment decodes too.
    EXPECT_EQ(decode_token_claims("h.eyJzdWIiOiJ1In0")->sub, "u");
}

TEST_F(AuthTest, RefreshBuildsTheNewSessionFromTheReply) {
    service.set_token(make_token(R"({"sub":"u-9","email":"n@x.io","exp":1900000123})"));
    auto s = refresh_session(settings, "refresh-Ω-1");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->refresh_token, "refresh-Ω-1");
    EXPECT_EQ(s->user_id, "u-9");
    EXPECT_EQ(s->email, "n@x.io");
    EXPECT_EQ(s->expires_at, 1900000123);
    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/auth/token");
    EXPECT_EQ(reqs[0].authorization, "Bearer refresh-Ω-1");

    // A one-letter token and an extra member: no claims, assumed lifetime.
    service.set_body(R"({"token": "t", "other": 1})");
    s = refresh_session(settings, "r");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->access_token, "t");
    EXPECT_EQ(s->user_id, "");
    EXPECT_EQ(s->email, std::nullopt);
    EXPECT_EQ(s->expires_at, NOW + 600);
}

TEST_F(AuthTest, RefreshFailuresAreClassifiedAndStatusesNeverRetried) {
    struct Case {
        FakeAccountService::Mode mode;
        std::string body;
        AuthError::Kind kind;
        std::string display;
    };
    using M = FakeAccountService::Mode;
    const Case cases[] = {
        {M::Ok, R"({"access_token": "x"})", AuthError::Kind::Transient, "parsing token response"},
        {M::Ok, R"({"token": "x", "token": "y"})", AuthError::Kind::Transient, "parsing token response"},
        {M::Ok, "not json", AuthError::Kind::Transient, "parsing token response"},
        {M::Unauthorized, "", AuthError::Kind::Revoked, "session expired; please sign in again"},
        {M::Forbidden, "", AuthError::Kind::Revoked, "session expired; please sign in again"},
        {M::ServerError, "boom", AuthError::Kind::Transient, "token mint failed (500 Internal Server Error): boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        std::size_t before = service.request_count();
        service.set_mode(c.mode);
        service.set_body(c.body);
        service.set_error_body(c.body);
        auto s = refresh_session(settings, "r");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, c.kind);
        EXPECT_EQ(s.error().display(), c.display);
        EXPECT_EQ(service.request_count(), before + 1);
    }
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(AuthTest, NoResponseIsRetriedThreeTimesWithBackoff) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::size_t requests_seen;
    };
    const Case cases[] = {
        {"refused", [&] { settings.account_service_base = testing::unreachable_base_url(); }, 0},
        {"hang up", [&] { service.set_mode(FakeAccountService::Mode::HangUp); }, 3},
        {"too slow",
         [&] {
             service.set_mode(FakeAccountService::Mode::Slow);
             service.set_delay(std::chrono::seconds(5));
             settings.request_timeout = std::chrono::milliseconds(200);
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sleeps.clear();
        std::size_t before = service.request_count();
        c.arrange();
        auto s = refresh_session(settings, "r");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, AuthError::Kind::Transient);
        EXPECT_THAT(s.error().display(), HasSubstr("could not reach authentication service after 3 attempts: "));
        EXPECT_EQ(sleeps, (std::vector<long>{250, 750}));
        EXPECT_EQ(service.request_count() - before, c.requests_seen);
        settings.account_service_base = service.base_url();
    }
}

TEST_F(AuthTest, UnconfiguredServiceSaysSoPlainly) {
    settings.account_service_base.clear();
    auto s = refresh_session(settings, "r");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().display(), HasSubstr("account_service_base_url"));
}

TEST_F(AuthTest, StoredTokenIsReusedOnlyOutsideTheMargin) {
    EXPECT_EQ(current_access_token(settings).error().kind, AuthError::Kind::NotSignedIn);
    EXPECT_EQ(force_refresh(settings).error().kind, AuthError::Kind::NotSignedIn);
    EXPECT_FALSE(stdfs::exists(settings.session_file.parent_path()));  // no lock file made

    ASSERT_TRUE(save_session(session("old", NOW + 121), settings.session_file));
    EXPECT_EQ(current_access_token(settings).value(), "old");
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_FALSE(stdfs::exists(refresh_lock_path(settings.session_file)));

    ASSERT_TRUE(save_session(session("old", NOW + 120), settings.session_file));
    service.set_token("new");
    EXPECT_EQ(current_access_token(settings).value(), "new");
    EXPECT_EQ(service.request_count(), 1u);
    auto saved = stored();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->access_token, "new");
    EXPECT_EQ(saved->refresh_token, "refresh-Ω-1");
    EXPECT_EQ(saved->expires_at, NOW + 600);
    EXPECT_TRUE(stdfs::exists(refresh_lock_path(settings.session_file)));
}

TEST_F(AuthTest, RevokedRefreshLeavesTheSessionAndIsTriedAgainNextTime) {
    auto old = session("old", NOW - 5);
    ASSERT_TRUE(save_session(old, settings.session_file));
    service.set_mode(FakeAccountService::Mode::Forbidden);
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(current_access_token(settings).error().kind, AuthError::Kind::Revoked);
        EXPECT_EQ(service.request_count(), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(force_refresh(settings).error().kind, AuthError::Kind::Revoked);
    EXPECT_EQ(stored(), old);
}

TEST_F(AuthTest, RefreshThatCannotBeSavedStillReturnsTheNewToken) {
    ASSERT_TRUE(save_session(session("old", NOW - 5), settings.session_file));
    service.set_token("new");
    // In a child whose files may not grow past a few bytes, every save fails
    // (even with rights that ignore folder modes) while reads still work.
    pid_t pid = fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(9);
        for (int i = 0; i < 2; ++i)
            if (current_access_token(settings).value_or("") != "new") _exit(1);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(service.request_count(), 2u);  // not persisted, so refreshed again
    EXPECT_EQ(stored()->access_token, "old");
}

TEST_F(AuthTest, ForceRefreshTakesANewerStoredTokenWithoutARequest) {
    ASSERT_TRUE(save_session(session("seen", NOW + 3600), settings.session_file));
    service.set_token("minted");
    // The stored token is the one the caller saw: a real refresh, even
    // though it has not expired.
    EXPECT_EQ(force_refresh(settings).value(), "minted");
    EXPECT_EQ(service.request_count(), 1u);

    // Replaced by another process between the first read and the lock.
    std::atomic<int> reads{0};
    AuthSettings racing = settings;
    racing.lock_attempts = 1;
    ASSERT_TRUE(save_session(session("seen", NOW + 3600), settings.session_file));
    {
        // Hold the file lock from another process so the second read
        // happens after the other process saved.
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        pid_t pid = fork();
        if (pid == 0) {
            auto lock = platform::FileLock::try_lock(refresh_lock_path(settings.session_file));
            char c = lock ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) _exit(1);
            if (::read(done[0], &c, 1) != 1) _exit(1);
            if (!save_session(session("other", NOW + 3600), settings.session_file)) _exit(2);
            _exit(0);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');
        racing.sleep = [&](std::chrono::milliseconds) {
            if (reads++ == 0) {
                char go = 'g';
                ASSERT_EQ(::write(done[1], &go, 1), 1);
                int status = 0;
                waitpid(pid, &status, 0);  // saved and released
            }
        };
        racing.lock_attempts = 3;
        EXPECT_EQ(force_refresh(racing).value(), "other");
    }
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(AuthTest, ConcurrentCallersInOneProcessShareOneRefresh) {
    ASSERT_TRUE(save_session(session("old", NOW - 1), settings.session_file));
    service.set_mode(FakeAccountService::Mode::Slow);
    service.set_delay(std::chrono::milliseconds(100));
    service.set_token(make_token(R"({"exp":1900000000})"));
    std::vector<std::thread> threads;
    std::vector<std::string> got(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { got[i] = current_access_token(settings).value_or("ERR"); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, make_token(R"({"exp":1900000000})"));
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(AuthTest, RefreshLockAcrossProcesses) {
    ASSERT_TRUE(save_session(session("x", NOW), settings.session_file));
    auto lock_path = refresh_lock_path(settings.session_file);
    EXPECT_EQ(lock_path.filename(), "session.lock");

    // Free: taken at the first try; the file is left empty.
    {
        auto guard = acquire_refresh_lock(settings);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(sleeps.empty());
    }
    EXPECT_EQ(stdfs::file_size(lock_path), 0u);

    // Held by a live process throughout: 40 tries 50 ms apart, then nothing.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        auto lock = platform::FileLock::try_lock(lock_path);
        char c = lock ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        if (::read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);  // dies holding the lock
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(acquire_refresh_lock(settings));
    EXPECT_EQ(sleeps, std::vector<long>(40, 50));

    // Its holder died: the lock is free again.
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    sleeps.clear();
    EXPECT_TRUE(acquire_refresh_lock(settings));
    EXPECT_TRUE(sleeps.empty());

    // A missing data folder: nothing is taken and nothing is created.
    AuthSettings elsewhere = settings;
    elsewhere.session_file = tmp.path() / "missing" / "session.json";
    EXPECT_FALSE(acquire_refresh_lock(elsewhere));
    EXPECT_FALSE(stdfs::exists(tmp.path() / "missing"));
}

TEST_F(AuthTest, AnotherProcessRefreshingWhileWeWaitMeansNoRequest) {
    ASSERT_TRUE(save_session(session("old", NOW - 1), settings.session_file));
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        auto lock = platform::FileLock::try_lock(refresh_lock_path(settings.session_file));
        char c = lock ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        if (::read(go[0], &c, 1) != 1) _exit(1);
        if (!save_session(session("theirs", NOW + 3600), settings.session_file)) _exit(2);
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    bool released = false;
    settings.sleep = [&](std::chrono::milliseconds) {
        if (released) return;
        released = true;
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        int status = 0;
        waitpid(pid, &status, 0);
    };
    EXPECT_EQ(current_access_token(settings).value(), "theirs");
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(AuthTest, GatewayCallsRefreshOnceAfterA401) {
    struct Reply {
        int status;
    };
    ASSERT_TRUE(save_session(session("stale", NOW + 3600), settings.session_file));
    service.set_token("fresh");
    std::vector<std::string> sent;
    std::vector<int> statuses;
    auto send = [&](const std::string& token) -> Result<Reply> {
        sent.push_back(token);
        int s = statuses.at(sent.size() - 1);
        return Reply{s};
    };
    auto status = [](const Reply& r) { return r.status; };

    // 401 then 401: one forced refresh, two requests, the second reply final.
    statuses = {401, 401};
    auto r = send_with_session(settings, send, status);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(sent, (std::vector<std::string>{"stale", "fresh"}));
    EXPECT_EQ(service.request_count(), 1u);

    // 401 and the forced refresh is refused.
    sent.clear();
    statuses = {401};
    service.set_mode(FakeAccountService::Mode::Forbidden);
    r = send_with_session(settings, send, status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "auth");
    EXPECT_EQ(r.error().message(),
              "authentication failed (session expired); please sign in again: session expired; please sign in again");

    // Not signed in: nothing is sent.
    sent.clear();
    stdfs::remove(settings.session_file);
    r = send_with_session(settings, send, status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not signed in");
    EXPECT_TRUE(sent.empty());
}

TEST(AuthErrorText, StatusLines) {
    EXPECT_EQ(status_line(401), "401 Unauthorized");
    EXPECT_EQ(status_line(500), "500 Internal Server Error");
    EXPECT_EQ(status_line(599), "599 <unknown status code>");
    Error e("inner");
    e.context("outer");
    EXPECT_EQ(AuthError::transient(e).display(), "outer");
}

}  // namespace
}  // namespace tarnwick::auth
