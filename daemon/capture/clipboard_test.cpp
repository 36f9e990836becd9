#include "daemon/capture/clipboard.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/capture/live.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/runtime/state.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::clipboard {
namespace {

using namespace std::chrono_literals;

TEST(ClipboardSecrets, Table) {
    struct Case {
        std::string text;
        bool secret;
    } cases[] = {
        {"just some prose to remember", false},
        {"see the -----BEGIN OPENSSH PRIVATE KEY----- block", true},
        {"my private key is here", true},
        {"export aws_secret_access_key=x", true},
        {"token ghp_abcdefghijklmnop1234", true},
        {"(" + std::string(40, 'a') + "0123456789abcdef).", true},  // 56 hex digits inside brackets
        {std::string(40, 'f'), false},                          // SHA-1 length hex
        {std::string(64, 'e'), true},                           // SHA-256 length hex
        {std::string(44, 'A'), false},                          // low entropy
        {"kT9x/Qz+W2mB7vLp0sYc4RnE8hUa1dJfG6oKiV3qXwZ=", true},
        {"123e4567-e89b-12d3-a456-426614174000", false},
        {"Tr0ub4dor&3x", true},
        {"C:\\Users\\Ann\\x1Y", false},
        {"ann@Example1.com", false},
        {"alllowercase12!", false},
        {"Passwordss1!", false},  // a run of 9 letters
        {"two Words1!", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_secret(c.text), c.secret) << c.text;
}

TEST(ClipboardFilters, Table) {
    std::optional<std::string> last = std::string("same text");
    struct Case {
        PasteboardRead read;
        std::optional<SkipReason> want;
    } cases[] = {
        {{std::string("hello"), true}, SkipReason::Excluded},
        {{std::nullopt, false}, SkipReason::NotText},
        {{std::string("  x \n"), false}, SkipReason::TooShort},
        {{std::string(50'000, 'x'), false}, std::nullopt},
        {{std::string(50'001, 'x'), false}, SkipReason::TooLong},
        {{std::string("  same text\n"), false}, SkipReason::Duplicate},
        {{std::string("password Tr0ub4dor&3x"), false}, std::nullopt},  // two words: prose
        {{std::string("Tr0ub4dor&3x"), false}, SkipReason::Secret},
    };
    for (const auto& c : cases) EXPECT_EQ(content_filter(c.read, last), c.want) << c.read.text.value_or("-").substr(0, 20);
}

class ClipboardWatch : public ::testing::Test {
protected:
    void SetUp() override {
        auto desk = platform::sim::SimDesktop::load_text(R"({"clipboard": {"text": "before start"}})");
        ASSERT_TRUE(desk.has_value()) << desk.error().to_string();
        desk_ = *desk;
        auto d = db::open_database(dir_.path());
        ASSERT_TRUE(d.has_value());
        db_ = *d;
        clock_ = std::make_shared<ManualClock>();
        state_ = state::AppState::restore(state::StateSettings{}, clock_);
        watcher_ = std::make_unique<Watcher>(desk_->services().clipboard, db_, state_, live_, clock_);
        ASSERT_TRUE(watcher_->start());
        publish("Editor", "notes.txt", std::nullopt);
    }
    void publish(std::string app, std::string title, std::optional<std::string> url) {
        capture::CaptureFrame f;
        f.app = std::move(app);
        f.title = std::move(title);
        f.content = "text";
        f.url = std::move(url);
        f.captured_at = clock_->now();
        live_->latest.set(f);
    }
    std::string copy(const std::string& text) {
        desk_->set_clipboard_text(text);
        return watcher_->tick();
    }
    std::vector<std::string> rows() {
        return db_->write([&](db::Connection& c) {
            return db::testing::strings(
                c, "SELECT app || '|' || window_title || '|' || added_chars || '|' || delta_head FROM events "
                   "WHERE kind = 'clipboard_copy' ORDER BY event_id");
        });
    }
    std::shared_ptr<platform::sim::SimDesktop> desk_;
    db::testing::TempDir dir_;
    std::shared_ptr<db::Db> db_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<capture::CaptureLive> live_ = std::make_shared<capture::CaptureLive>();
    std::unique_ptr<Watcher> watcher_;
};

TEST_F(ClipboardWatch, RecordsRedactedOneLinePreviews) {
    EXPECT_FALSE(watcher_->changed());
    EXPECT_EQ(watcher_->tick(), "unchanged");  // what was there at start is never recorded
    desk_->set_clipboard_text("  first line\r\nsecond password: hunter22  ");
    EXPECT_TRUE(watcher_->changed());  // the poller's look, without the read
    EXPECT_TRUE(watcher_->changed());
    EXPECT_EQ(watcher_->tick(), "recorded");
    EXPECT_FALSE(watcher_->changed());
    EXPECT_EQ(watcher_->tick(), "unchanged");
    EXPECT_EQ(copy("first line\r\nsecond password: hunter22"), "Duplicate");
    EXPECT_EQ(copy("Tr0ub4dor&3x"), "Secret");
    EXPECT_EQ(copy("first line\r\nsecond password: hunter22"), "Duplicate");  // a secret leaves last_clip alone
    EXPECT_EQ(copy(std::string(500, 'y') + " tail"), "recorded");
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "Editor|notes.txt|37|first line second password: [redacted]");
    EXPECT_EQ(r[1], "Editor|notes.txt|505|" + std::string(400, 'y'));
}

TEST_F(ClipboardWatch, ExclusionMarkersSwitchPauseFrameAgeAndBlacklist) {
    // History permission 0: excluded even without the cloud marker.
    desk_->set_clipboard_text("marked text");
    desk_->set_clipboard_format("CanIncludeInClipboardHistory", std::string("\0\0\0\0", 4));
    EXPECT_EQ(watcher_->tick(), "Excluded");
    desk_->clear_clipboard();
    desk_->set_clipboard_text("allowed text");
    desk_->set_clipboard_format("CanIncludeInClipboardHistory", std::string("\1\0\0\0", 4));
    desk_->set_clipboard_format("CanUploadToCloudClipboard", std::string("\1\0\0\0", 4));
    EXPECT_EQ(watcher_->tick(), "recorded");
    desk_->set_clipboard_format("ExcludeClipboardContentFromMonitorProcessing", "");
    EXPECT_EQ(watcher_->tick(), "Excluded");

    state_->pause_capture(std::nullopt);
    EXPECT_EQ(copy("during the pause"), "paused");
    state_->set_capture_pause(0);
    EXPECT_EQ(watcher_->tick(), "unchanged");  // the paused change is never looked at again

    publish("Chrome", "x - Google Chrome (Incognito)", std::string("https://news.example/"));
    EXPECT_EQ(copy("from a private window"), "blacklisted");
    publish("Editor", "notes.txt", std::nullopt);
    clock_->advance(30s);
    EXPECT_EQ(copy("too late for the frame"), "no_frame");
    EXPECT_EQ(copy("too late for the frame"), "Duplicate");
    EXPECT_EQ(rows().size(), 1u);
}

// The desktop's clipboard, with the looks at its sequence number counted.
class CountingClipboard final : public platform::Clipboard {
public:
    explicit CountingClipboard(std::shared_ptr<platform::Clipboard> c) : c_(std::move(c)) {}
    std::uint32_t sequence_number() override {
        ++looks;
        return c_->sequence_number();
    }
    void notify_changes(std::function<void()> changed) override { c_->notify_changes(std::move(changed)); }
    platform::ClipboardFormat register_format(std::string_view name) override { return c_->register_format(name); }
    bool is_format_available(platform::ClipboardFormat f) override { return c_->is_format_available(f); }
    Result<std::unique_ptr<platform::ClipboardSession>> open() override { return c_->open(); }
    std::atomic<int> looks{0};

private:
    std::shared_ptr<platform::Clipboard> c_;
};

// The running task looks at the clipboard when it is told of a change, and
// not while the clipboard stays as it is (a look once a second was a
// resting daemon's most frequent wake-up); each copy is recorded.
TEST_F(ClipboardWatch, TheTaskLooksOnlyWhenTheClipboardChanges) {
    auto counting = std::make_shared<CountingClipboard>(desk_->services().clipboard);
    auto watcher = std::make_shared<Watcher>(counting, db_, state_, live_, clock_);
    BlockingPool pool(2);
    boost::asio::io_context io(2);
    auto work = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, run_poller(pool, watcher), boost::asio::detached);
    std::thread a([&] { io.run(); }), b([&] { io.run(); });
    auto eventually = [](auto&& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return done();
    };
    // The start's read, then the first look.
    ASSERT_TRUE(eventually([&] { return counting->looks.load() >= 2; }));
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(counting->looks.load(), 2);

    desk_->set_clipboard_text("a copy to remember");
    ASSERT_TRUE(eventually([&] { return !rows().empty(); }));
    EXPECT_EQ(rows(), std::vector<std::string>{"Editor|notes.txt|18|a copy to remember"});
    // The look that saw the change and the tick's own read; then nothing.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(counting->looks.load(), 4);

    desk_->set_clipboard_text("and another one");
    ASSERT_TRUE(eventually([&] { return rows().size() == 2; }));
    EXPECT_EQ(rows().back(), "Editor|notes.txt|15|and another one");
    work.reset();
    io.stop();
    a.join();
    b.join();
}

}  // namespace
}  // namespace tarnwick::clipboard
