#include "daemon/app/boot_log.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/desktop/app_version.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace tarnwick::boot_log {
namespace {

TEST(BootLog, TimestampUsesAsFewFractionDigitsAsNeeded) {
    // 2026-01-02T03:04:05Z
    const sys_seconds base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
    struct Case {
        nanoseconds extra;
        std::string expected;
    };
    const Case cases[] = {
        {0ns, "2026-01-02T03:04:05+00:00"},
        {120ms, "2026-01-02T03:04:05.120+00:00"},
        {1us, "2026-01-02T03:04:05.000001+00:00"},
        {100ns, "2026-01-02T03:04:05.000000100+00:00"},
        {431250700ns, "2026-01-02T03:04:05.431250700+00:00"},
    };
    for (const auto& c : cases) {
        system_clock::time_point t = base + duration_cast<system_clock::duration>(c.extra);
        EXPECT_EQ(rfc3339_utc(t), c.expected);
    }
    EXPECT_EQ(format_line(base, "boot pid=7 args=[]"),
              "[2026-01-02T03:04:05+00:00] v" + std::string(app_version::APP_VERSION) + " linux boot pid=7 args=[]\n");
    EXPECT_EQ(format_line(base, "PANIC: a\nb"),
              "[2026-01-02T03:04:05+00:00] v" + std::string(app_version::APP_VERSION) + " linux PANIC: a\nb\n");
}

TEST(BootLog, ArgumentListForm) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"tarnwick_d"}, "[]"},
        {{"tarnwick_d", "--byok-check"}, R"(["--byok-check"])"},
        {{"tarnwick_d", "--help", "--reset-db"}, R"(["--help", "--reset-db"])"},
        {{"tarnwick_d", "a\"b\\c", "x\ny\t\x01"}, R"(["a\"b\\c", "x\ny\t\u{1}"])"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        EXPECT_EQ(format_args(static_cast<int>(argv.size()), argv.data()), c.expected);
    }
}

class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/tw_bootlog_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BootLog, AppendsLinesAndCreatesTheFolder) {
    TempFolder tmp;
    auto file = tmp.path() / "tarnwick" / "boot.log";
    append_line_to(file, "first");
    append_line_to(file, "second");
    auto text = slurp(file);
    auto first = text.find(" v" + std::string(app_version::APP_VERSION) + " linux first\n");
    auto second = text.find(" v" + std::string(app_version::APP_VERSION) + " linux second\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(BootLog, FallsBackToStandardErrorWhenTheFileCannotBeWritten) {
    TempFolder tmp;
    // A plain file where the boot log's folder should be: no folder can be
    // made there, whatever rights the test runs with.
    auto blocker = tmp.path() / "tarnwick";
    std::ofstream(blocker) << "not a folder\n";

    for (const auto& target : {std::optional<fs::path>(blocker / "boot.log"), std::optional<fs::path>()}) {
        ::testing::internal::CaptureStderr();
        append_line_to(target, "boot pid=1 args=[]");
        auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with("tarnwick_d boot: [")) << err;
        EXPECT_TRUE(err.ends_with(" v" + std::string(app_version::APP_VERSION) + " linux boot pid=1 args=[]\n")) << err;
    }
    EXPECT_EQ(slurp(blocker), "not a folder\n");
}

}  // namespace
}  // namespace tarnwick::boot_log
