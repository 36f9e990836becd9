#include "core/account/api_token.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::api_token {
namespace {

namespace stdfs = std::filesystem;

bool is_lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ApiToken, FirstCallCreatesAPrivateHexFileThatLaterCallsRead) {
    testing::TempDir tmp;
    testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    ASSERT_EQ(token_path(), tmp.path() / ".tarnwick" / "api-token");

    auto token = load_or_create();
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(is_lower_hex(*token));
    EXPECT_EQ(read_file(token_path()).value(), *token);  // no line break
    struct stat st{};
    ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(load_or_create().value(), *token);
    EXPECT_NE(generate_token().value(), *token);
    // Nothing but the token is left in the folder.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(token_path().parent_path()), stdfs::directory_iterator()), 1);
}

TEST(ApiToken, ReadingTrimsAndTreatsBlankOrBrokenFilesAsNoToken) {
    testing::TempDir tmp;
    auto path = tmp.path() / "api-token";
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \r\n\t", std::nullopt},
        {"abc\xff\xfe", std::nullopt},
        {"0123abcd\r\n", "0123abcd"},
        {"\u00a0hand-made token!\n", "hand-made token!"},
    };
    for (const auto& c : cases) {
        stdfs::remove(path);
        if (c.content) {
            ASSERT_TRUE(write_file_atomic(path, *c.content));
        }
        EXPECT_EQ(read_token_file(path), c.token) << c.content.value_or("<missing>");
    }
}

TEST(ApiToken, BlankFileIsReportedAndNeverReplaced) {
    testing::TempDir tmp;
    auto path = tmp.path() / "data" / "api-token";
    ASSERT_TRUE(write_file_atomic(path, "\n"));
    auto r = load_or_create_at(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "api-token exists but is empty");
    EXPECT_EQ(read_file(path).value(), "\n");
}

TEST(ApiToken, HostileFilesAreNamedNotReadAndNeverReplaced) {
    testing::TempDir tmp;
    auto path = tmp.path() / "data" / "api-token";
    stdfs::create_directories(path.parent_path());
    auto other = tmp.path() / "hostname";
    ASSERT_TRUE(write_file_atomic(other, "not-a-token-0123"));
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* code;
        const char* words;
    };
    const Case cases[] = {
        {"symlink to another file", [&] { stdfs::create_symlink(other, path); }, "symlink", "symbolic link"},
        {"symlink to /dev/zero", [&] { stdfs::create_symlink("/dev/zero", path); }, "symlink", "symbolic link"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "fifo", "named pipe"},
        {"directory", [&] { stdfs::create_directory(path); }, "directory", "folder"},
        {"empty", [&] { ASSERT_TRUE(write_file_atomic(path, "")); }, "empty_token", "exists but is empty"},
        {"binary", [&] { ASSERT_TRUE(write_file_atomic(path, std::string("ab\0\x01\xff\xfe", 6))); }, "binary",
         "binary"},
        {"control character inside", [&] { ASSERT_TRUE(write_file_atomic(path, "abc\x07" "def")); }, "binary", "binary"},
        {"too large", [&] { ASSERT_TRUE(write_file_atomic(path, std::string(100'000, 'a'))); }, "too_large",
         "too large"},
        {"wrong owner",
         [&] {
             ASSERT_TRUE(write_file_atomic(path, "0123456789abcdef"));
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             } else {
                 stdfs::remove(path);
                 stdfs::create_symlink("/etc/hostname", path);  // root's file, reached only through a link
             }
         },
         ::geteuid() == 0 ? "wrong_owner" : "symlink", ::geteuid() == 0 ? "another user" : "symbolic link"},
    };
    for (const auto& c : cases) {
        stdfs::remove_all(path);
        c.make();
        auto checked = read_token_checked(path);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().code(), c.code) << c.name << ": " << checked.error().message();
        EXPECT_NE(checked.error().message().find(c.words), std::string::npos) << checked.error().message();
        EXPECT_EQ(read_token_file(path), std::nullopt) << c.name;
        auto loaded = load_or_create_at(path);  // returns at once, even for a FIFO
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().message(), checked.error().message()) << c.name;
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name << ": never replaced";
    }
    // A device read straight away (a link to one is refused above).
    auto dev = read_token_checked("/dev/zero");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().code(), "device");
    EXPECT_EQ(read_token_checked(tmp.path() / "missing").error().code(), "not_found");
}

// The programs that talk to the daemon read its token and never make one:
// a missing file is waited for, then reported with what to do.
TEST(ApiToken, ClientsWaitForTheDaemonsTokenAndNeverCreateOne) {
    testing::TempDir tmp;
    const auto path = tmp.path() / ".tarnwick" / "api-token";
    auto missing = load_daemon_token_at(path, std::chrono::milliseconds(100));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is("not_found"));
    EXPECT_NE(missing.error().message().find(path.string()), std::string::npos) << missing.error().message();
    EXPECT_NE(missing.error().message().find("restart tarnwick_d"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_FALSE(stdfs::exists(path.parent_path()));

    // A daemon that is starting writes it while the client waits.
    std::thread daemon([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(load_or_create_at(path));
    });
    auto waited = load_daemon_token_at(path, std::chrono::seconds(20));
    daemon.join();
    ASSERT_TRUE(waited) << waited.error().to_string();
    EXPECT_EQ(*waited, *read_token_file(path));
    // A file that is there but unusable is named at once.
    stdfs::remove(path);
    stdfs::create_directory(path);
    auto folder = load_daemon_token_at(path, std::chrono::seconds(20));
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().is("directory"));
}

TEST(ApiToken, TokenFileOthersCanReadIsTightened) {
    testing::TempDir tmp;
    auto path = tmp.path() / "api-token";
    ASSERT_TRUE(write_file_atomic(path, "0123456789abcdef\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(load_or_create_at(path).value(), "0123456789abcdef");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ApiToken, RacingProcessesAllGetTheOneToken) {
    testing::TempDir tmp;
    auto path = tmp.path() / "fresh" / "api-token";
    constexpr int kProcs = 8;
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) != 0) _exit(1);  // released when the parent closes the pipe
            auto t = load_or_create_at(path);
            std::string line = (t ? *t : "ERR " + t.error().to_string());
            line.resize(80, ' ');
            if (::write(results[1], line.data(), line.size()) != 80) _exit(2);
            _exit(0);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // start them all at once
    ::close(results[1]);
    std::set<std::string> tokens;
    char buf[80];
    for (int i = 0; i < kProcs; ++i) {
        std::size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = ::read(results[0], buf + got, sizeof buf - got);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        std::string t(buf, sizeof buf);
        t.erase(t.find_last_not_of(' ') + 1);
        tokens.insert(t);
    }
    ::close(results[0]);
    for (pid_t p : pids) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(tokens.size(), 1u) << *tokens.begin();
    EXPECT_EQ(read_file(path).value(), *tokens.begin());
    EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnwick::api_token
