#include "gui/transcription/dictation.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/sim_desktop.h"
#include "testing/realtime_test_server.h"
#include "testing/temp_dir.h"
#include "testing/eventually.h"

namespace tarnwick::gui::transcription {
namespace {

using namespace std::chrono_literals;

constexpr platform::Key kLeftAlt = platform::Key::left_alt, kLeftControl = platform::Key::left_control,
                        kTab = platform::Key::tab;

// What dictation told the program: events, notices and pastes, with waits.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> notices;
    std::vector<std::pair<std::string, std::string>> pastes;

    template <class F>
    void add(F f) {
        {
            std::lock_guard lock(mu);
            f();
        }
        cv.notify_all();
    }
    // Also looks every 20 ms: some conditions change without an event.
    template <class P>
    bool wait(P pred, std::chrono::milliseconds within = 20s) {
        const auto until = std::chrono::steady_clock::now() + within;
        std::unique_lock lock(mu);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            cv.wait_for(lock, 20ms);
        }
        return true;
    }
    std::optional<nlohmann::json> event(const std::string& name, std::size_t nth = 0, std::chrono::milliseconds within = 20s) {
        std::optional<nlohmann::json> out;
        wait(
            [&] {
                std::size_t k = 0;
                for (auto& [n, p] : events)
                    if (n == name && k++ == nth) {
                        out = p;
                        return true;
                    }
                return false;
            },
            within);
        return out;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard lock(mu);
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; }));
    }
    bool notice_starting(const std::string& prefix, std::chrono::milliseconds within = 30s) {
        return wait(
            [&] {
                return std::any_of(notices.begin(), notices.end(), [&](const std::string& n) { return n.starts_with(prefix); });
            },
            within);
    }
};

// The desktop's keys, counting the looks at them and which thread looked last.
class CountingInput final : public platform::Input {
public:
    explicit CountingInput(std::shared_ptr<platform::Input> inner) : inner_(std::move(inner)) {}
    std::size_t looks() const { return looks_; }
    pid_t last_looker() const { return last_looker_; }

    std::vector<bool> keys_down(std::span<const platform::Key> keys) override {
        ++looks_;
        last_looker_ = static_cast<pid_t>(::gettid());
        return inner_->keys_down(keys);
    }
    bool is_key_down(platform::Key key) override { return keys_down(std::span(&key, 1)).front(); }
    // With rests allowed, a wait for key activity sleeps until activity()
    // is called (as a key going down or up would wake it) or the stop.
    void allow_rests() { rests_allowed_ = true; }
    std::size_t rests() const { return rests_; }
    void activity() {
        {
            std::lock_guard l(rest_mu_);
            ++activity_;
        }
        rest_cv_.notify_all();
    }
    bool wait_for_key_activity(std::chrono::milliseconds timeout, std::stop_token stop) override {
        if (!rests_allowed_) return true;
        std::unique_lock l(rest_mu_);
        const auto from = activity_;
        ++rests_;
        return rest_cv_.wait_for(l, stop, timeout, [&] { return activity_ != from; });
    }
    Result<std::size_t> send_input(std::span<const platform::KeyRecord> r) override { return inner_->send_input(r); }
    Result<std::uint32_t> last_input_tick() override { return inner_->last_input_tick(); }
    std::uint32_t tick_count() override { return inner_->tick_count(); }
    platform::ThreadId current_thread_id() override { return inner_->current_thread_id(); }
    Result<void> watch_pointer(platform::PointerEventProc proc) override {
        return inner_->watch_pointer(std::move(proc));
    }
    void run_pointer_watch() override { inner_->run_pointer_watch(); }
    void unwatch_pointer() override { inner_->unwatch_pointer(); }
    Result<void> end_pointer_watch(platform::ThreadId t) override { return inner_->end_pointer_watch(t); }

private:
    std::shared_ptr<platform::Input> inner_;
    std::atomic<std::size_t> looks_{0};
    std::atomic<pid_t> last_looker_{0};
    std::atomic<bool> rests_allowed_{false};
    std::atomic<std::size_t> rests_{0};
    std::mutex rest_mu_;
    std::condition_variable_any rest_cv_;
    std::uint64_t activity_ = 0;
};

// The desktop's keys as a program stopped for a while sees them: while
// the gate is shut, neither a look at the keys nor the feed's changes reach
// the poller; the feed keeps every change and its time meanwhile.
class GatedInput final : public platform::Input {
public:
    explicit GatedInput(std::shared_ptr<platform::Input> inner) : inner_(std::move(inner)) {}
    void shut() {
        std::lock_guard l(mu_);
        shut_ = true;
    }
    void open() {
        {
            std::lock_guard l(mu_);
            shut_ = false;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock l(mu_);
        (void)cv_.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return !shut_; });
    }

    std::unique_ptr<platform::KeyFeed> open_key_feed(std::span<const platform::Key> keys) override {
        auto inner = inner_->open_key_feed(keys);
        if (!inner) return nullptr;
        return std::make_unique<Feed>(*this, std::move(inner));
    }
    std::vector<bool> keys_down(std::span<const platform::Key> keys) override {
        pass();
        ++looks;
        return inner_->keys_down(keys);
    }
    // The looks at the keys, and the time-outs of the feed's waits.
    std::atomic<std::size_t> looks{0};
    std::vector<std::optional<std::chrono::milliseconds>> waits() {
        std::lock_guard l(mu_);
        return waits_;
    }
    bool is_key_down(platform::Key key) override { return keys_down(std::span(&key, 1)).front(); }
    Result<std::size_t> send_input(std::span<const platform::KeyRecord> r) override { return inner_->send_input(r); }
    Result<std::uint32_t> last_input_tick() override { return inner_->last_input_tick(); }
    std::uint32_t tick_count() override { return inner_->tick_count(); }
    platform::ThreadId current_thread_id() override { return inner_->current_thread_id(); }
    Result<void> watch_pointer(platform::PointerEventProc proc) override {
        return inner_->watch_pointer(std::move(proc));
    }
    void run_pointer_watch() override { inner_->run_pointer_watch(); }
    void unwatch_pointer() override { inner_->unwatch_pointer(); }
    Result<void> end_pointer_watch(platform::ThreadId t) override { return inner_->end_pointer_watch(t); }

private:
    struct Feed final : platform::KeyFeed {
        Feed(GatedInput& gate, std::unique_ptr<platform::KeyFeed> inner) : gate(gate), inner(std::move(inner)) {}
        std::vector<bool> initial() const override { return inner->initial(); }
        std::vector<platform::KeyChange> take() override {
            gate.pass();
            return inner->take();
        }
        bool wait(std::optional<std::chrono::milliseconds> t, const std::stop_token& stop) override {
            {
                std::lock_guard l(gate.mu_);
                gate.waits_.push_back(t);
            }
            gate.cv_.notify_all();
            return inner->wait(t, stop);
        }
        bool alive() const override { return inner->alive(); }
        GatedInput& gate;
        std::unique_ptr<platform::KeyFeed> inner;
    };
    std::shared_ptr<platform::Input> inner_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool shut_ = false;
    std::vector<std::optional<std::chrono::milliseconds>> waits_;
};

// The desktop's keys, telling when a poller first follows them: by their
// events once it opened a feed of them, or by its first look where there is
// no feed. A key moved before that is no press but a key already down.
class FollowedInput final : public platform::Input {
public:
    explicit FollowedInput(std::shared_ptr<platform::Input> inner) : inner_(std::move(inner)) {}
    bool followed() const { return followed_; }

    std::unique_ptr<platform::KeyFeed> open_key_feed(std::span<const platform::Key> keys) override {
        auto feed = inner_->open_key_feed(keys);
        if (feed) followed_ = true;
        return feed;
    }
    std::vector<bool> keys_down(std::span<const platform::Key> keys) override {
        auto down = inner_->keys_down(keys);
        followed_ = true;
        return down;
    }
    bool is_key_down(platform::Key key) override { return keys_down(std::span(&key, 1)).front(); }
    platform::KeyState key_state(platform::Key key) override { return inner_->key_state(key); }
    bool wait_for_key_activity(std::chrono::milliseconds timeout, std::stop_token stop) override {
        return inner_->wait_for_key_activity(timeout, stop);
    }
    Result<std::size_t> send_input(std::span<const platform::KeyRecord> r) override { return inner_->send_input(r); }
    Result<std::uint32_t> last_input_tick() override { return inner_->last_input_tick(); }
    std::uint32_t tick_count() override { return inner_->tick_count(); }
    platform::ThreadId current_thread_id() override { return inner_->current_thread_id(); }
    Result<void> watch_pointer(platform::PointerEventProc proc) override {
        return inner_->watch_pointer(std::move(proc));
    }
    void run_pointer_watch() override { inner_->run_pointer_watch(); }
    void unwatch_pointer() override { inner_->unwatch_pointer(); }
    Result<void> end_pointer_watch(platform::ThreadId t) override { return inner_->end_pointer_watch(t); }

private:
    std::shared_ptr<platform::Input> inner_;
    std::atomic<bool> followed_{false};
};

struct DictationFixture : ::testing::Test {
    std::unique_ptr<tarnwick::testing::RealtimeTestServer> sim;
    std::uint16_t port = 0;
    testing::TempDir dir;
    std::shared_ptr<platform::sim::SimDesktop> desk = std::make_shared<platform::sim::SimDesktop>();
    Seen seen;
    std::shared_ptr<DictationSwitch> sw = std::make_shared<DictationSwitch>();
    std::vector<std::string> names;
    std::atomic<bool> password{false};
    bool sim_down = false;
    std::filesystem::path queue_path;
    std::function<void(DictationDeps&)> more_deps;
    std::unique_ptr<Dictation> d;
    // Dictation's clock runs with the monotonic one, `ahead` of it: a test
    // steps it where a stalled program would see time pass, and stamps the
    // desktop's keys on it.
    std::atomic<std::chrono::steady_clock::rep> ahead{0};
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(ahead.load());
    }
    void step(std::chrono::milliseconds by) { ahead += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count(); }

    void SetUp() override {
        auto s = tarnwick::testing::RealtimeTestServer::start();
        ASSERT_TRUE(s) << s.error().message();
        sim = std::move(*s);
        port = sim->port();
        queue_path = dir.path() / "dictation-queue";
    }
    void TearDown() override {
        if (d) d->stop();
    }

    DictationDeps deps() {
        DictationDeps x;
        x.emit = [this](const std::string& n, const nlohmann::json& p) { seen.add([&] { seen.events.push_back({n, p}); }); };
        x.notice = [this](const std::string& t) { seen.add([&] { seen.notices.push_back(t); }); };
        x.focus_target = [] {
            DictationTarget t;
            t.app = "Editor";
            t.role = "text";
            t.pid = 42;
            t.token = "tok-1";
            return Result<DictationTarget>(t);
        };
        x.is_password = [this](const DictationTarget&) { return password.load(); };
        x.is_text_entry = [](const DictationTarget&) { return true; };
        x.paste = [this](const std::string& text, const std::string& token) -> Result<void> {
            seen.add([&] { seen.pastes.push_back({text, token}); });
            return {};
        };
        x.vocabulary = [this] { return names; };
        x.link_deps = [this] {
            ws::LinkDeps l;
            l.test_port = [this] { return port; };
            l.gateway_base = [] { return std::string(); };
            return l;
        };
        x.capture_options = [] {
            audio::CaptureOptions o;
            o.test_tone = true;
            return o;
        };
        x.queue_dir = [this] { return std::optional<std::filesystem::path>(queue_path); };
        x.input = desk->services().input;
        x.rewrite_key = [] { return std::optional<std::uint8_t>(6); };  // right Shift
        x.timing.press_connect_wait = 2s;
        x.timing.replay_wait = 500ms;
        x.timing.replay_wait_offline = 500ms;
        x.timing.drain_pause = 200ms;
        x.timing.drain_connect_wait = 1s;
        x.clock = [this] { return now(); };
        return x;
    }

    // Dictation running, its link up (unless the service is down) and its
    // key poller following the keys, so that the test's first press is one.
    void start() {
        sw->set_enabled(true);
        auto x = deps();
        if (more_deps) more_deps(x);
        auto followed = std::make_shared<FollowedInput>(x.input);
        x.input = followed;
        d = std::make_unique<Dictation>(std::move(x), sw);
        d->start();
        ASSERT_TRUE(seen.wait([&] {
            return followed->followed() && d->pipeline_running() && (sim_down || d->status()["connected"] == true);
        }));
    }
    void key(platform::Key k, bool down) { desk->user_key_at(k, down, now()); }
    // A key moved at a stated time, as the X server stamps it: the length of
    // a tap or a gap is what the test says, however late a busy machine lets
    // this thread send it.
    void key_at(platform::Key k, bool down, std::chrono::steady_clock::time_point at) { desk->user_key_at(k, down, at); }
    // A tap of `k` held `hold` by the desktop's times: the clock steps over
    // the hold, so no key is stamped ahead of it.
    void tap(platform::Key k, std::chrono::milliseconds hold = 100ms) {
        const auto at = now();
        key_at(k, true, at);
        step(hold);
        key_at(k, false, at + hold);
    }
    // `k` moved `after` the time `from` by the desktop's times, the clock
    // stepped on to then where it is not there yet: a key that went down
    // soon after the dictation key did, however late a busy machine let the
    // session start.
    void key_after(platform::Key k, bool down, std::chrono::steady_clock::time_point from, std::chrono::milliseconds after) {
        const auto at = from + after;
        if (const auto behind = at - now(); behind.count() > 0) step(std::chrono::ceil<std::chrono::milliseconds>(behind));
        key_at(k, down, at);
    }
    // Until the service has heard `spoken` more of the microphone (24 kHz)
    // than when asked: the tone is live, so a hold lasts as long as its words.
    bool speak(std::chrono::milliseconds spoken) {
        const auto from = sim->appended_samples();
        const auto samples = static_cast<std::uint64_t>(spoken.count()) * 24;
        return seen.wait([&] { return sim->appended_samples() >= from + samples; });
    }
    // Holds the dictation key until recording runs, then while `hold` of
    // audio reaches the service.
    std::string hold_alt(std::chrono::milliseconds hold, std::size_t nth = 0) {
        key(kLeftAlt, true);
        auto start = seen.event("tarnwick:transcription-start", nth);
        const bool spoke = start && speak(hold);
        key(kLeftAlt, false);
        EXPECT_TRUE(!start || spoke) << "the service heard too little of the press";
        return start ? (*start)["session_id"].get<std::string>() : "";
    }
};

TEST_F(DictationFixture, HoldSpeakReleaseLandsInTheField) {
    start();
    const auto id = hold_alt(1500ms);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(seen.wait([&] { return !seen.pastes.empty(); }));
    EXPECT_EQ(seen.pastes[0], (std::pair<std::string, std::string>{std::string(tarnwick::testing::kSimTranscript), "tok-1"}));
    auto done = seen.event("tarnwick:transcription-done");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (nlohmann::json{{"session_id", id}, {"status", "ok"}}));
    // The tone went out live as 24 kHz frames: at least the 0.9 s held.
    const auto commits = sim->status_json()["commits"];
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_GE(commits[0].get<std::uint64_t>(), 21600u);
    EXPECT_EQ(commits[0].get<std::uint64_t>() % 240, 0u);
    // The level meter reached the pages while recording.
    auto level = seen.event("tarnwick:transcription-level");
    ASSERT_TRUE(level);
    EXPECT_GT((*level)["level"].get<double>(), 0.0);
    auto start_event = seen.event("tarnwick:transcription-start");
    EXPECT_EQ((*start_event)["destination"], "field");
    EXPECT_TRUE(d->status()["active_session"].is_null());
}

// The rewrite key's hold with dictation on: its words go where the gesture
// said when it fired (the pad then open, or a rewrite of the field), not to
// whatever pad is open by the time the press starts or ends.
TEST_F(DictationFixture, AVoiceHoldsWordsGoWhereItsGestureSentThem) {
    std::mutex mu;
    std::optional<std::uint64_t> pad;
    std::vector<std::pair<std::string, std::uint64_t>> submitted;
    std::vector<std::pair<std::string, std::string>> rewritten;  // trigger, text
    more_deps = [&](DictationDeps& x) {
        x.edit_panel_generation = [&] {
            std::lock_guard l(mu);
            return pad;
        };
        x.edit_submit = [&](const std::string& text, std::uint64_t generation) {
            seen.add([&] { submitted.emplace_back(text, generation); });
            return true;
        };
        x.rewrite = [&](const DictatedRewrite& r) -> Result<void> {
            seen.add([&] { rewritten.emplace_back(r.trigger, r.text); });
            return {};
        };
    };
    const auto set_pad = [&](std::optional<std::uint64_t> g) {
        std::lock_guard l(mu);
        pad = g;
    };
    const std::string words(tarnwick::testing::kSimTranscript);
    struct Case {
        const char* name;
        bool standalone;
        std::optional<std::uint64_t> pad_at_hold, pad_at_release;
        const char* destination;  // none: nothing starts
        std::vector<std::pair<std::string, std::uint64_t>> submitted;
        std::vector<std::pair<std::string, std::string>> rewritten;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"no pad: an instruction for the field", true, std::nullopt, std::nullopt, "instruction", {},
         {{"tarnwick_voice_hold", words}}, "ok"},
        {"the pad open: its words go to that pad", false, 7, 7, "edit", {{words, 7}}, {}, "ok"},
        {"that pad closed and another opened: the words are kept", false, 7, 8, "edit", {}, {}, "error"},
        {"a pad that opened after a hold for the field does not take its words", true, 9, 9, "instruction", {},
         {{"tarnwick_voice_hold", words}}, "ok"},
        {"the pad closed before the hold could listen: nothing starts", false, std::nullopt, std::nullopt, nullptr, {},
         {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.add([&] {
            seen.events.clear();
            submitted.clear();
            rewritten.clear();
        });
        set_pad(c.pad_at_hold);
        ASSERT_NO_FATAL_FAILURE(start());
        d->begin_voice_hold(c.standalone);
        if (!c.destination) {
            // Nothing listens: no session starts, and no press is left open.
            EXPECT_FALSE(seen.event("tarnwick:transcription-preparing", 0, 1s));
            EXPECT_TRUE(d->status()["active_session"].is_null());
        } else {
            const auto started = seen.event("tarnwick:transcription-start");
            ASSERT_TRUE(started);
            EXPECT_EQ((*started)["destination"], c.destination);
            ASSERT_TRUE(speak(900ms));  // the words spoken
            set_pad(c.pad_at_release);
            d->end_voice_hold();
            const auto done = seen.event("tarnwick:transcription-done");
            ASSERT_TRUE(done);
            EXPECT_EQ((*done)["status"], c.status) << done->dump();
        }
        {
            std::lock_guard l(seen.mu);
            EXPECT_EQ(submitted, c.submitted);
            EXPECT_EQ(rewritten, c.rewritten);
        }
        d->stop();
        d.reset();
    }
}

// The service took the press and never answered: once the completion's
// wait is over (its floor and a quarter of the press; the floor is
// shortened here, DictationRules has the product's), the retained audio
// goes again over a fresh socket, and that transcript lands in the field.
TEST_F(DictationFixture, AMissingCompletionIsReplayedOnAFreshSocketAndLands) {
    more_deps = [](DictationDeps& x) { x.timing.completion_wait = 1500ms; };
    start();
    key(kLeftAlt, true);
    const auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started);
    const std::string id = (*started)["session_id"];
    ASSERT_TRUE(speak(900ms));
    sim->mute_connections();  // the open socket takes the press and says nothing
    key(kLeftAlt, false);
    // Committed live: the first wait is the completion's alone.
    const auto live = seen.event("tarnwick:transcription-processing");
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->contains("replay")) << live->dump();
    // The floor given and a quarter of the press's length.
    const auto live_ms = (*live)["timeout_ms"].get<std::uint64_t>();
    EXPECT_GT(live_ms, 1500u) << live->dump();
    EXPECT_LT(live_ms, 12000u) << live->dump();
    const auto replay = seen.event("tarnwick:transcription-processing", 1, 40s);
    ASSERT_TRUE(replay) << "no replay after the completion's wait";
    EXPECT_EQ((*replay)["session_id"], id);
    EXPECT_EQ((*replay)["replay"], true);
    ASSERT_TRUE(seen.wait([&] { return !seen.pastes.empty(); }, 30s));
    EXPECT_EQ(seen.pastes[0], (std::pair<std::string, std::string>{std::string(tarnwick::testing::kSimTranscript), "tok-1"}));
    EXPECT_EQ(seen.event("tarnwick:transcription-done")->at("status"), "ok");
    // The replay's commit went out on a second socket; the first one's never
    // reached the service's reader.
    EXPECT_GE(sim->status_json()["handshakes"].get<std::uint64_t>(), 2u);
    EXPECT_TRUE(queue::list(queue_path).items.empty());
    EXPECT_TRUE(d->status()["active_session"].is_null());
}

// The live stream breaks while the user speaks: what went out before the
// break is gone with its socket, so at the release the audio kept of the
// press goes again over a fresh connection, and its transcript lands once.
TEST_F(DictationFixture, AStreamThatBrokeMidPressIsReplayedFromTheKeptAudioAndLands) {
    start();
    key(kLeftAlt, true);
    auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started);
    const auto id = (*started)["session_id"].get<std::string>();
    // Half a second of speech reaches the service, then the link drops; the
    // user speaks on until audio flows again over the new connection.
    auto reached = [&](std::uint64_t samples) {
        return seen.wait([&] { return sim->appended_samples() >= samples; });
    };
    ASSERT_TRUE(reached(12000));
    sim->drop_connections();
    const auto before_drop = sim->appended_samples();
    ASSERT_TRUE(reached(before_drop + 4800)) << "no audio after the reconnect";
    key(kLeftAlt, false);
    ASSERT_TRUE(seen.wait([&] { return !seen.pastes.empty(); }));
    auto done = seen.event("tarnwick:transcription-done");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (nlohmann::json{{"session_id", id}, {"status", "ok"}}));
    {
        std::lock_guard lock(seen.mu);
        EXPECT_EQ(seen.pastes, (std::vector<std::pair<std::string, std::string>>{
                                   {std::string(tarnwick::testing::kSimTranscript), "tok-1"}}));
        EXPECT_TRUE(std::any_of(seen.events.begin(), seen.events.end(), [&](const auto& e) {
            return e.first == "tarnwick:transcription-processing" && e.second.value("replay", false) &&
                   e.second.value("session_id", "") == id;
        })) << "the release did not replay the kept audio";
    }
    // One commit, of the whole press: everything before the break and after.
    const auto commits = sim->status_json()["commits"];
    ASSERT_EQ(commits.size(), 1u) << commits.dump();
    EXPECT_GE(commits[0].get<std::uint64_t>(), before_drop + 4800) << commits.dump();
    EXPECT_TRUE(queue::list(queue_path).items.empty()) << "a replay that landed leaves nothing queued";
    EXPECT_TRUE(d->status()["active_session"].is_null());
}

// Neither the live commit nor its replay is answered: after the second wait
// the recording is kept in the queue for later, and the press is done (the
// completion's floor shortened, as above).
TEST_F(DictationFixture, APressNeverAnsweredIsQueuedAfterItsReplay) {
    more_deps = [](DictationDeps& x) { x.timing.completion_wait = 1500ms; };
    start();
    key(kLeftAlt, true);
    const auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started);
    const std::string id = (*started)["session_id"];
    ASSERT_TRUE(speak(900ms));
    ASSERT_TRUE(sim->configure("mute", 0, std::nullopt));  // new sockets too
    sim->mute_connections();
    key(kLeftAlt, false);
    const auto replay = seen.event("tarnwick:transcription-processing", 1, 40s);
    ASSERT_TRUE(replay);
    EXPECT_EQ((*replay)["replay"], true);
    const auto done = seen.event("tarnwick:transcription-done", 0, 60s);
    ASSERT_TRUE(done) << "the second wait never ended";
    EXPECT_EQ(*done, (nlohmann::json{{"session_id", id}, {"status", "ok"}}));
    const auto items = queue::list(queue_path).items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].reason, "no_completion");
    EXPECT_TRUE(seen.pastes.empty());
    EXPECT_TRUE(d->status()["active_session"].is_null());
    // One replay only: no third wait follows.
    EXPECT_EQ(seen.count("tarnwick:transcription-processing"), 2u);
}

// An Alt or Super dictation key is followed at its press by one stroke of a
// key that means nothing, so that the lone hold is no menu key to the
// program in front or the desktop; other dictation keys get none.
TEST_F(DictationFixture, AnAltOrSuperDictationKeyIsMaskedAtItsPress) {
    struct Case {
        std::uint8_t code;
        platform::Key vk;
        bool masked;
    };
    const Case cases[] = {{1, kLeftAlt, true}, {4, platform::Key::right_super, true}, {5, platform::Key::left_shift, false}};
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        // A run of its own per key: quick presses in a row would be a double tap.
        if (d) d->stop();
        sw->set_trigger_key(c.code);
        start();
        const auto before = desk->injected_keys().size();
        key(c.vk, true);
        ASSERT_TRUE(seen.event("tarnwick:transcription-start", nth++));
        key(c.vk, false);
        // The release ends the (too short) press, so the poller is past the press.
        ASSERT_TRUE(seen.wait([&] { return d->status()["active_session"].is_null(); }));
        const auto all = desk->injected_keys();
        const std::vector<platform::KeyRecord> injected(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        const std::vector<platform::KeyRecord> mask = {platform::KeyRecord::press(platform::Key::menu_mask),
                                                       platform::KeyRecord::release(platform::Key::menu_mask)};
        EXPECT_EQ(injected, c.masked ? mask : std::vector<platform::KeyRecord>{});
    }
}

// A key chosen while the key poller rests (no key used for a second) works
// from its very first press: the press that wakes the poller is the new
// key's press, not a key held across the change.
TEST_F(DictationFixture, AKeyChosenWhileThePollerRestsWorksFromItsFirstPress) {
    auto counting = std::make_shared<CountingInput>(desk->services().input);
    counting->allow_rests();
    more_deps = [&](DictationDeps& x) { x.input = counting; };
    start();
    ASSERT_TRUE(seen.wait([&] { return counting->rests() >= 1; })) << "the key poller never rested";
    sw->set_trigger_key(8);  // right Control
    key(platform::Key::right_control, true);
    counting->activity();
    const auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started) << "the new key's first press was taken for a key held across the change";
    ASSERT_TRUE(speak(1500ms));
    key(platform::Key::right_control, false);
    counting->activity();
    ASSERT_TRUE(seen.wait([&] { return !seen.pastes.empty(); }));
    EXPECT_EQ(seen.pastes,
              (std::vector<std::pair<std::string, std::string>>{{std::string(tarnwick::testing::kSimTranscript), "tok-1"}}));
    const auto done = seen.event("tarnwick:transcription-done");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (nlohmann::json{{"session_id", (*started)["session_id"]}, {"status", "ok"}}));
    EXPECT_TRUE(desk->injected_keys().empty()) << "a Control dictation key got the menu mask";
}

// The key poller runs from the start whatever the switch says and reports
// every edge; with dictation off the handlers ignore them: a press (with
// the latch chord in it) starts nothing, shows nothing, records nothing and
// sends no menu mask, and a tap of a dictation key shared with the rewrite
// key is left to the rewrite key's own poller. Turned on, the same poller
// serves the key at once; a press held as dictation is turned off is
// followed to its release.
TEST_F(DictationFixture, WithDictationOffTheKeyPollerGoesOnAndItsPressesDoNothing) {
    auto counting = std::make_shared<CountingInput>(desk->services().input);
    std::vector<std::string> rewrites;
    auto x = deps();
    x.input = counting;
    x.trigger_rewrite = [&](const std::string& trigger) { seen.add([&] { rewrites.push_back(trigger); }); };
    d = std::make_unique<Dictation>(std::move(x), sw);
    std::mutex mu;
    std::vector<std::string> lines;
    const auto id = log::add_event_observer(log::Level::info, [&](log::Level, std::string_view target, std::string_view m) {
        std::lock_guard lock(mu);
        if (target.starts_with("tarnwick_lib::transcription")) lines.push_back(std::string(target) + ": " + std::string(m));
    });
    d->start();
    log::remove_event_observer(id);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "tarnwick_lib::transcription::fn_poll: transcription modifier + Tarnwick modifier + latch "
                             "chord poller running",
                             "tarnwick_lib::transcription: registered transcription shortcut: configurable modifier "
                             "hold-to-talk + Tarnwick modifier chord + LeftControl latch chord"}));
    }
    // A look is counted as it begins: once the second has begun, the first
    // has been answered.
    ASSERT_TRUE(seen.wait([&] { return counting->looks() >= 2; })) << "no key poller with dictation off";
    EXPECT_EQ(d->control_state(), (nlohmann::json{{"ws", nullptr}, {"active", nullptr}, {"key_poll", true}}));
    const pid_t poller = counting->last_looker();
    // The key goes down or up, and a look begun after it has been answered.
    const auto press = [&](platform::Key k, bool down) {
        key(k, down);
        const auto looks = counting->looks();
        ASSERT_TRUE(seen.wait([&] { return counting->looks() >= looks + 2; }));
    };
    ASSERT_NO_FATAL_FAILURE(press(kLeftAlt, true));
    ASSERT_NO_FATAL_FAILURE(press(kLeftControl, true));
    ASSERT_NO_FATAL_FAILURE(press(kLeftControl, false));
    ASSERT_NO_FATAL_FAILURE(press(kLeftAlt, false));
    // The release reached dictation, which had nothing to stop.
    ASSERT_TRUE(seen.event("tarnwick:transcription-stop"));
    // Right Shift is also the rewrite key. Each change of key is let settle
    // in the poller, which takes a key held across a change for no press.
    const auto use_key = [&](std::uint8_t code) {
        sw->set_trigger_key(code);
        const auto looks = counting->looks();
        ASSERT_TRUE(seen.wait([&] { return counting->looks() >= looks + 3; }));
    };
    const auto shared_tap = [&] {
        ASSERT_NO_FATAL_FAILURE(use_key(6));
        ASSERT_NO_FATAL_FAILURE(press(platform::Key::right_shift, true));
        ASSERT_NO_FATAL_FAILURE(press(platform::Key::right_shift, false));
        ASSERT_NO_FATAL_FAILURE(use_key(1));
    };
    ASSERT_NO_FATAL_FAILURE(shared_tap());
    ASSERT_TRUE(seen.event("tarnwick:transcription-stop", 1));
    {
        std::lock_guard lock(seen.mu);
        using Events = std::vector<std::pair<std::string, nlohmann::json>>;
        const nlohmann::json none = {{"session_id", ""}};
        EXPECT_EQ(seen.events, (Events{{"tarnwick:transcription-stop", none}, {"tarnwick:transcription-stop", none}}));
        EXPECT_TRUE(seen.notices.empty());
        EXPECT_TRUE(seen.pastes.empty());
        EXPECT_TRUE(rewrites.empty());
    }
    EXPECT_TRUE(desk->injected_keys().empty()) << "the menu mask was sent with dictation off";
    EXPECT_FALSE(d->pipeline_running());
    EXPECT_TRUE(d->status()["active_session"].is_null());
    EXPECT_EQ(sim->appended_samples(), 0u);

    sw->set_enabled(true);
    ASSERT_TRUE(seen.wait([&] { return d->pipeline_running() && d->status()["connected"] == true; }));
    ASSERT_FALSE(hold_alt(1500ms).empty()) << "the key did nothing once dictation was on";
    ASSERT_TRUE(seen.wait([&] { return seen.pastes.size() == 1; }));
    const std::vector<platform::KeyRecord> mask = {platform::KeyRecord::press(platform::Key::menu_mask),
                                                   platform::KeyRecord::release(platform::Key::menu_mask)};
    EXPECT_EQ(desk->injected_keys(), mask);
    // Dictation on: the shared key's tap is a rewrite.
    ASSERT_NO_FATAL_FAILURE(shared_tap());
    ASSERT_TRUE(seen.wait([&] { return rewrites == std::vector<std::string>{"right_shift"}; }));

    const auto starts = seen.count("tarnwick:transcription-start");
    key(kLeftAlt, true);
    const auto held = seen.event("tarnwick:transcription-start", starts);
    ASSERT_TRUE(held);
    sw->set_enabled(false);
    key(kLeftAlt, false);
    ASSERT_TRUE(seen.wait([&] {
        return std::any_of(seen.events.begin(), seen.events.end(), [&](const auto& e) {
            return e.first == "tarnwick:transcription-stop" && e.second.value("session_id", "") == (*held)["session_id"].get<std::string>();
        });
    }));
    ASSERT_TRUE(seen.wait([&] { return !d->pipeline_running(); }));
    const auto looks_off = counting->looks();
    ASSERT_TRUE(seen.wait([&] { return counting->looks() > looks_off; })) << "the key poller ended with dictation off";
    EXPECT_EQ(counting->last_looker(), poller) << "the key poller was started again";
    EXPECT_EQ(d->control_state()["key_poll"], true);
}

// While it lives, the process gets no new thread: each would need a stack
// larger than any address space.
struct NoNewThreads {
    std::size_t stack = 0;
    NoNewThreads() {
        pthread_attr_t a;
        pthread_getattr_default_np(&a);
        pthread_attr_getstacksize(&a, &stack);
        pthread_attr_setstacksize(&a, SIZE_MAX / 4);
        pthread_setattr_default_np(&a);
        pthread_attr_destroy(&a);
    }
    ~NoNewThreads() {
        pthread_attr_t a;
        pthread_getattr_default_np(&a);
        pthread_attr_setstacksize(&a, stack);
        pthread_setattr_default_np(&a);
        pthread_attr_destroy(&a);
    }
};

// When the system gives no thread for the key poller at the start, the
// program stops and says why, rather than run on with a dead dictation key.
TEST_F(DictationFixture, WithNoThreadForTheKeyPollerTheProgramStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    d = std::make_unique<Dictation>(deps(), sw);
    EXPECT_DEATH(
        {
            NoNewThreads none;
            d->start();
        },
        "spawn fn poll thread");
}

// A press whose start is under way when dictation stops ends with the
// stop: the start gives up (no thread is given then for its wait for the
// link) and says nothing, and the stop returns. It used to wait for that
// wait's answer for ever, and the program's end with it.
TEST_F(DictationFixture, AStopDuringAPresssStartEndsTheStartAndReturns) {
    std::mutex gm;
    std::condition_variable gcv;
    bool asked = false, answer = false;
    more_deps = [&](DictationDeps& x) {
        x.blocked_reason = [&]() -> std::optional<std::string> {
            std::unique_lock l(gm);
            asked = true;
            gcv.notify_all();
            (void)gcv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return answer; });
            return std::nullopt;
        };
    };
    start();
    key(kLeftAlt, true);
    {
        std::unique_lock l(gm);
        ASSERT_TRUE(gcv.wait_for(l, 20s, [&] { return asked; })) << "the press's start never began";
    }
    auto stopped = std::async(std::launch::async, [&] { d->stop(); });
    // The stop has begun once the pipeline is gone; the start goes on then.
    ASSERT_TRUE(seen.wait([&] { return !d->pipeline_running(); }));
    {
        std::lock_guard l(gm);
        answer = true;
    }
    gcv.notify_all();
    if (stopped.wait_for(20s) != std::future_status::ready) {
        // The stop is stuck on the start's thread: this process cannot end
        // its test in order.
        std::fputs("the stop never returned: it waits on the start of the press\n", stderr);
        std::_Exit(1);
    }
    EXPECT_EQ(seen.count("tarnwick:transcription-start"), 0u);
    const auto prepared = seen.event("tarnwick:transcription-prepared", 0, 0ms);
    ASSERT_TRUE(prepared);
    EXPECT_EQ((*prepared)["failed"], false) << "a start ended by the stop is no failure to tell";
    std::lock_guard l(seen.mu);
    EXPECT_TRUE(seen.notices.empty());
}

// A double tap whose first tap's start was still finding the field when
// its key came up: that start gives up (a tap is no recording), and the
// second tap, which came while it gave up, starts the hands-free recording
// itself; a third tap sends it.
TEST_F(DictationFixture, TheSecondTapOfADoubleTapStartsTheRecordingWhenTheFirstTapsStartGaveUp) {
    std::mutex gm;
    std::condition_variable gcv;
    bool focus_open = false, ignoring = false, ignore_open = false;
    auto counting = std::make_shared<CountingInput>(desk->services().input);
    more_deps = [&](DictationDeps& x) {
        x.input = counting;
        x.focus_target = [&, inner = x.focus_target] {
            std::unique_lock l(gm);
            (void)gcv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return focus_open; });
            return inner();
        };
        x.analytics = [&](const std::string& name, const nlohmann::json&) {
            if (name != "transcription_tap_ignored") return;
            std::unique_lock l(gm);
            ignoring = true;
            gcv.notify_all();
            (void)gcv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return ignore_open; });
        };
    };
    const auto open = [&](bool& gate) {
        std::lock_guard l(gm);
        gate = true;
        gcv.notify_all();
    };
    // The key goes down or up, and a look begun after it has been answered
    // (a look is counted as it begins).
    const auto press = [&](bool down) {
        key(kLeftAlt, down);
        const auto looks = counting->looks();
        ASSERT_TRUE(seen.wait([&] { return counting->looks() >= looks + 2; }));
    };
    ASSERT_NO_FATAL_FAILURE(start());
    press(true);
    ASSERT_TRUE(seen.event("tarnwick:transcription-preparing"));
    press(false);
    ASSERT_TRUE(seen.event("tarnwick:transcription-stop"));
    open(focus_open);
    {
        std::unique_lock l(gm);
        ASSERT_TRUE(gcv.wait_for(l, 20s, [&] { return ignoring; })) << "the first tap's start did not give up";
    }
    press(true);
    press(false);
    ASSERT_TRUE(seen.event("tarnwick:transcription-hands-free"));
    open(ignore_open);
    const auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started) << "the double tap started no recording";
    // More than the half second a recording needs to count.
    ASSERT_TRUE(seen.wait([&] { return sim->appended_samples() >= 24000u; }));
    press(true);
    press(false);
    ASSERT_TRUE(seen.wait([&] { return !seen.pastes.empty(); }));
    EXPECT_EQ(seen.pastes[0].first, std::string(tarnwick::testing::kSimTranscript));
    EXPECT_EQ(seen.count("tarnwick:transcription-start"), 1u);
}

// A double tap whose first tap's session was made, but whose key came up
// while the microphone was still opening: that release ends the session,
// the microphone closes again without a start being announced, and the
// second tap, which folded into the start, records hands-free on its own.
TEST_F(DictationFixture, ATapEndedWhileTheMicrophoneOpensLeavesTheSecondTapToRecord) {
    std::mutex gm;
    std::condition_variable gcv;
    bool opening = false, open_mic = false;
    int opens = 0;
    auto counting = std::make_shared<CountingInput>(desk->services().input);
    more_deps = [&](DictationDeps& x) {
        x.input = counting;
        x.capture_options = [&, inner = x.capture_options] {
            std::unique_lock l(gm);
            if (opens++ == 0) {
                opening = true;
                gcv.notify_all();
                (void)gcv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return open_mic; });
            }
            return inner();
        };
    };
    const auto press = [&](bool down) {
        const auto looks = counting->looks();
        key(kLeftAlt, down);
        ASSERT_TRUE(seen.wait([&] { return counting->looks() >= looks + 2; }));
    };
    ASSERT_NO_FATAL_FAILURE(start());
    press(true);
    {
        std::unique_lock l(gm);
        ASSERT_TRUE(gcv.wait_for(l, 20s, [&] { return opening; })) << "the first tap's start never opened the microphone";
    }
    press(false);
    ASSERT_TRUE(seen.event("tarnwick:transcription-stop"));
    ASSERT_TRUE(seen.wait([&] { return d->status()["active_session"].is_null(); })) << "the tap's release left its session";
    press(true);
    press(false);
    ASSERT_TRUE(seen.event("tarnwick:transcription-hands-free"));
    {
        std::lock_guard l(gm);
        open_mic = true;
        gcv.notify_all();
    }
    const auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started) << "the double tap started no recording";
    ASSERT_TRUE(seen.wait([&] { return d->status()["active_session"] == (*started)["session_id"]; }))
        << "the announced session is not the one recording";
    ASSERT_TRUE(seen.wait([&] { return sim->appended_samples() >= 24000u; }));
    press(true);
    press(false);
    ASSERT_TRUE(seen.wait([&] { return !seen.pastes.empty(); }));
    EXPECT_EQ(seen.pastes[0].first, std::string(tarnwick::testing::kSimTranscript));
    EXPECT_EQ(seen.count("tarnwick:transcription-start"), 1u) << "the ended tap's session was announced too";
    EXPECT_EQ(opens, 2);
}

// At rest the key poller sleeps on the desktop's key events with no
// time-out, and asks nothing of the desktop: a desktop at rest never wakes
// it (it used to look at the keys sixty times a second for a second after
// each use, then wake at least once a minute). Each key it follows that
// moves wakes it once, and it sleeps again with no time-out.
TEST_F(DictationFixture, AtRestTheKeyPollerSleepsOnTheKeyEventsWithNoTimeOut) {
    auto gated = std::make_shared<GatedInput>(desk->services().input);
    more_deps = [&](DictationDeps& x) { x.input = gated; };
    start();
    ASSERT_TRUE(seen.wait([&] { return !gated->waits().empty(); })) << "the poller never waited on the feed";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(gated->waits().size(), 1u);
    key(platform::Key::g, true);
    key(platform::Key::g, false);
    ASSERT_TRUE(seen.wait([&] { return gated->waits().size() >= 2; }));
    std::this_thread::sleep_for(300ms);
    const auto waits = gated->waits();
    EXPECT_LE(waits.size(), 3u);
    for (const auto& w : waits) EXPECT_FALSE(w.has_value()) << w->count() << " ms";
    EXPECT_EQ(gated->looks.load(), 0u);
}

// The key's tap and hold are measured by when it moved, not by when a
// stalled poller read it: a 100 ms tap of a dictation key shared with the
// rewrite key, whose release is read 500 ms late, is still a tap (the
// rewrite's), where the late look made it a 600 ms hold that recorded.
TEST_F(DictationFixture, ASharedKeyTapWhoseReleaseIsReadLateIsStillATap) {
    auto gated = std::make_shared<GatedInput>(desk->services().input);
    std::vector<std::string> rewrites;
    sw->set_trigger_key(6);  // right Shift, the rewrite key too
    more_deps = [&](DictationDeps& x) {
        x.input = gated;
        x.trigger_rewrite = [&](const std::string& trigger) { seen.add([&] { rewrites.push_back(trigger); }); };
    };
    start();
    const auto pressed = now();
    key_at(platform::Key::right_shift, true, pressed);
    ASSERT_TRUE(seen.event("tarnwick:transcription-preparing")) << "the press was not seen";
    gated->shut();
    step(100ms);
    key_at(platform::Key::right_shift, false, pressed + 100ms);
    step(500ms);  // the poller stalls
    gated->open();
    ASSERT_TRUE(seen.wait([&] { return !rewrites.empty(); })) << "the tap read late was taken for a hold";
    EXPECT_EQ(rewrites, std::vector<std::string>{"right_shift"});
    ASSERT_TRUE(seen.wait([&] { return d->status()["active_session"].is_null(); }));
    EXPECT_TRUE(seen.pastes.empty());
}

// Two quick taps of the key read in one batch, 500 ms after the second one
// ended, are a double tap by their own times: it latches hands-free, and a
// tap sends what was said. A poller that looked only after the stall saw
// the key up and nothing else.
TEST_F(DictationFixture, ADoubleTapReadLateInOneBatchLatchesHandsFree) {
    auto gated = std::make_shared<GatedInput>(desk->services().input);
    more_deps = [&](DictationDeps& x) { x.input = gated; };
    start();
    gated->shut();
    // Two taps of 80 ms, 100 ms apart, by the desktop's times.
    const auto t0 = now();
    for (int n = 0; n < 2; ++n) {
        key_at(kLeftAlt, true, t0 + n * 180ms);
        key_at(kLeftAlt, false, t0 + n * 180ms + 80ms);
    }
    step(760ms);  // read 500 ms after the second tap ended
    gated->open();
    ASSERT_TRUE(seen.event("tarnwick:transcription-hands-free")) << "the double tap read late was not one";
    ASSERT_TRUE(seen.event("tarnwick:transcription-start"));
    ASSERT_TRUE(seen.wait([&] { return sim->appended_samples() >= 24000u; }));
    tap(kLeftAlt);  // a tap sends it
    ASSERT_TRUE(seen.wait([&] { return seen.pastes.size() == 1; }));
    EXPECT_EQ(seen.pastes[0].first, std::string(tarnwick::testing::kSimTranscript));
    EXPECT_EQ(seen.count("tarnwick:transcription-start"), 1u);
}

// The same, with the first tap's recording already begun when the stall
// came: its release, the second press and the second release are read in
// one batch. The first release lets go of its too short session and of the
// microphone before the second press is looked at, so the second press
// starts a recording of its own, which the double tap latches (the first
// tap's session used to be still there for both, and nothing recorded).
TEST_F(DictationFixture, ADoubleTapWhoseFirstTapRecordedReadLateLatchesHandsFree) {
    auto gated = std::make_shared<GatedInput>(desk->services().input);
    more_deps = [&](DictationDeps& x) { x.input = gated; };
    start();
    const auto pressed = now();
    key_at(kLeftAlt, true, pressed);
    ASSERT_TRUE(seen.event("tarnwick:transcription-start"));
    gated->shut();
    // Let go 80 ms after the press (however long the start took), pressed
    // again 100 ms later for 80 ms, by the desktop's times.
    const auto up = pressed + 80ms;
    if (const auto behind = up - now(); behind.count() > 0) step(std::chrono::ceil<std::chrono::milliseconds>(behind));
    key_at(kLeftAlt, false, up);
    key_at(kLeftAlt, true, up + 100ms);
    key_at(kLeftAlt, false, up + 180ms);
    step(580ms);  // read 400 ms after the second tap ended
    gated->open();
    ASSERT_TRUE(seen.event("tarnwick:transcription-hands-free")) << "the double tap read late was not one";
    ASSERT_TRUE(seen.event("tarnwick:transcription-start", 1)) << "the second tap started no recording";
    // Half a second of the latched recording (the first tap's samples count too).
    const auto before = sim->appended_samples();
    ASSERT_TRUE(seen.wait([&] { return sim->appended_samples() >= before + 24000u; }));
    tap(kLeftAlt);  // a tap sends it
    ASSERT_TRUE(seen.wait([&] { return seen.pastes.size() == 1; }));
}

// A double tap whose second press comes while the first tap's start is
// still winding down (its recording announced, its session already let go
// by the quick release): the second press folds into that start, and as it
// has no session to fold into, the start goes on to make one for it, which
// the double tap keeps recording hands-free.
TEST_F(DictationFixture, ADoubleTapWhoseSecondPressFoldsIntoTheFirstsEndingStartRecordsHandsFree) {
    // The first start is held in its announcement of the recording, where a
    // busy machine may leave it, until the test lets it go on.
    std::mutex hold_mu;
    std::condition_variable hold_cv;
    bool let_go = false, first = true;
    more_deps = [&](DictationDeps& x) {
        x.emit = [&, record = x.emit](const std::string& n, const nlohmann::json& p) {
            record(n, p);
            if (n != "tarnwick:transcription-start") return;
            std::unique_lock l(hold_mu);
            if (!std::exchange(first, false)) return;
            hold_cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return let_go; });
        };
    };
    const auto release_start = [&] {
        {
            std::lock_guard l(hold_mu);
            let_go = true;
        }
        hold_cv.notify_all();
    };
    std::size_t folded = 0;
    const auto id = log::add_event_observer(log::Level::info, [&](log::Level, std::string_view, std::string_view m) {
        if (m.find("folding this press into it") == std::string_view::npos) return;
        seen.add([&] { ++folded; });
    });
    struct Unobserve {
        std::size_t id;
        std::function<void()> release;
        ~Unobserve() {
            release();
            log::remove_event_observer(id);
        }
    } unobserve{id, release_start};
    start();
    const auto pressed = now();
    key_at(kLeftAlt, true, pressed);
    ASSERT_TRUE(seen.event("tarnwick:transcription-start"));
    // Two taps of 80 ms, 100 ms apart, by the desktop's times.
    const auto up = pressed + 80ms;
    if (const auto behind = up + 180ms - now(); behind.count() > 0)
        step(std::chrono::ceil<std::chrono::milliseconds>(behind));
    key_at(kLeftAlt, false, up);
    key_at(kLeftAlt, true, up + 100ms);
    key_at(kLeftAlt, false, up + 180ms);
    ASSERT_TRUE(seen.event("tarnwick:transcription-hands-free")) << "the double tap was not one";
    ASSERT_TRUE(seen.wait([&] { return folded == 1; })) << "the second press did not fold into the first start";
    release_start();
    auto second = seen.event("tarnwick:transcription-start", 1);
    ASSERT_TRUE(second) << "the folded second press started no recording";
    EXPECT_EQ((*second)["hands_free"], true);
    // A second of the latched recording (well past the shortest one that is
    // sent), then a tap sends it.
    ASSERT_TRUE(speak(1s));
    EXPECT_EQ(d->status()["active_session"], (*second)["session_id"]);
    tap(kLeftAlt);
    ASSERT_TRUE(seen.wait([&] { return seen.pastes.size() == 1; }));
    EXPECT_EQ(seen.pastes[0].first, std::string(tarnwick::testing::kSimTranscript));
    EXPECT_EQ(seen.count("tarnwick:transcription-start"), 2u);
}

TEST_F(DictationFixture, CancelEndsOnlyTheNamedSession) {
    start();
    key(kLeftAlt, true);
    auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started);
    const std::string id = (*started)["session_id"];
    d->cancel_command("00000000-0000-4000-8000-000000000000", "other");  // not the active one: nothing
    EXPECT_EQ(d->status()["active_session"], id);
    d->cancel_command(id, std::string("user"));
    auto done = seen.event("tarnwick:transcription-done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "cancelled");
    key(kLeftAlt, false);
    // The release is handled, with no session left to stop.
    ASSERT_TRUE(seen.event("tarnwick:transcription-stop"));
    EXPECT_EQ(seen.event("tarnwick:transcription-stop")->at("session_id"), "");
    EXPECT_TRUE(seen.pastes.empty());
    EXPECT_TRUE(sim->status_json()["commits"].empty());
}

TEST_F(DictationFixture, ASpoiledPressEndsItsSession) {
    start();
    const auto pressed = now();
    key_at(kLeftAlt, true, pressed);
    ASSERT_TRUE(seen.event("tarnwick:transcription-start"));
    key_after(kTab, true, pressed, 100ms);  // Alt+Tab: a window switch, not a dictation
    key_after(kTab, false, pressed, 200ms);
    key(kLeftAlt, false);
    auto done = seen.event("tarnwick:transcription-done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "cancelled");
    EXPECT_TRUE(seen.wait([&] { return d->status()["active_session"].is_null(); }));
    // The next press works.
    ASSERT_FALSE(hold_alt(1500ms, 1).empty());
    EXPECT_TRUE(seen.wait([&] { return seen.pastes.size() == 1; }));
}

// The rarer keys of the editing block spoil a hold as Tab does: Alt+Print
// takes a picture of a window, it is no dictation.
TEST_F(DictationFixture, AltWithPrintScreenOrAnotherEditingKeySpoilsTheHold) {
    start();
    using platform::Key;
    std::size_t n = 0;
    for (Key k : {Key::print_screen, Key::help, Key::clear, Key::select, Key::execute, Key::keypad_separator}) {
        SCOPED_TRACE(static_cast<int>(k));
        const auto pressed = now();
        key_at(kLeftAlt, true, pressed);
        ASSERT_TRUE(seen.event("tarnwick:transcription-start", n));
        key_after(k, true, pressed, 100ms);
        key_after(k, false, pressed, 200ms);
        key(kLeftAlt, false);
        auto done = seen.event("tarnwick:transcription-done", n);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["status"], "cancelled");
        ASSERT_TRUE(seen.wait([&] { return d->status()["active_session"].is_null(); }));
        ++n;
    }
    EXPECT_TRUE(seen.pastes.empty());
}

TEST_F(DictationFixture, TheLatchChordKeepsRecordingUntilATap) {
    start();
    key(kLeftAlt, true);
    ASSERT_TRUE(seen.event("tarnwick:transcription-start"));
    key(kLeftControl, true);
    step(100ms);
    key(kLeftControl, false);
    key(kLeftAlt, false);
    ASSERT_TRUE(seen.event("tarnwick:transcription-hands-free"));
    // Well over a second of audio streamed after the key was let go, and
    // nothing pasted: still recording (measured by the audio, not the clock).
    const auto latched = sim->appended_samples();
    ASSERT_TRUE(seen.wait([&] { return sim->appended_samples() >= latched + 36000u; }));
    EXPECT_TRUE(seen.pastes.empty()) << "still recording after the key was let go";
    tap(kLeftAlt);  // a tap sends it
    ASSERT_TRUE(seen.wait([&] { return seen.pastes.size() == 1; }));
    EXPECT_EQ(seen.event("tarnwick:transcription-done")->at("status"), "ok");
    // Recorded on well after the key was let go.
    EXPECT_GE(sim->status_json()["commits"][0].get<std::uint64_t>(), 19200u);
}

TEST_F(DictationFixture, WithTheServiceDownTheRecordingIsQueuedAndDeliveredLater) {
    sim_down = true;
    sim->set_down(true);  // the service is down from the start
    start();
    key(kLeftAlt, true);
    auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(900ms);
    key(kLeftAlt, false);
    ASSERT_TRUE(seen.notice_starting("No connection right now, so your dictation is saved."));
    EXPECT_EQ(seen.event("tarnwick:transcription-done")->at("status"), "ok");
    ASSERT_EQ(queue::list(queue_path).items.size(), 1u);
    EXPECT_EQ(queue::list(queue_path).items[0].reason, "offline_at_start");
    // The service comes back: the drain sends it and it comes back as a message.
    sim->set_down(false);
    ASSERT_TRUE(seen.notice_starting("Back online — here is the dictation that was saved while the connection was down:"));
    {
        std::lock_guard lock(seen.mu);
        EXPECT_TRUE(seen.notices.back().ends_with("|||" + std::string(tarnwick::testing::kSimTranscript)));
        EXPECT_TRUE(seen.pastes.empty()) << "a queued dictation is never pasted into whatever has focus now";
    }
    EXPECT_TRUE(seen.wait([&] { return queue::list(queue_path).items.empty(); }));
}

TEST_F(DictationFixture, AFailedOfflineSaveIsAFailure) {
    // The queue folder cannot be made: a file stands where it should go.
    std::ofstream(dir.path() / "blocker") << "x";
    queue_path = dir.path() / "blocker" / "dictation-queue";
    sim_down = true;
    sim->set_down(true);
    start();
    key(kLeftAlt, true);
    ASSERT_TRUE(seen.event("tarnwick:transcription-start"));
    std::this_thread::sleep_for(1500ms);
    key(kLeftAlt, false);
    ASSERT_TRUE(seen.notice_starting("No connection right now and the dictation could not be saved."));
    EXPECT_EQ(seen.event("tarnwick:transcription-done")->at("status"), "error");
}

TEST_F(DictationFixture, KnownNamesAndPromptEchoes) {
    names = {"Kestrel Bay", "Project Falcon", "Orbit", "Lumen"};
    start();
    struct Case {
        const char* transcript;
        bool pasted;
    };
    const Case cases[] = {{"Kestrel Bay", true}, {"Vocabulary: Kestrel Bay, Project Falcon.", false}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sim->set_transcript(cases[i].transcript);
        const auto before = seen.pastes.size();
        ASSERT_FALSE(hold_alt(1500ms, i).empty());
        auto done = seen.event("tarnwick:transcription-done", i);
        ASSERT_TRUE(done) << cases[i].transcript;
        EXPECT_EQ((*done)["status"], cases[i].pasted ? "ok" : "empty") << cases[i].transcript;
        std::lock_guard lock(seen.mu);
        EXPECT_EQ(seen.pastes.size(), before + (cases[i].pasted ? 1 : 0)) << cases[i].transcript;
    }
}

TEST_F(DictationFixture, APasswordFieldRefusesDictation) {
    password = true;
    start();
    key(kLeftAlt, true);
    ASSERT_TRUE(seen.notice_starting(
        "Dictation could not start. focused element is a secure text field — voice dictation is disabled here"));
    key(kLeftAlt, false);
    EXPECT_EQ(seen.event("tarnwick:transcription-prepared")->at("failed"), true);
    EXPECT_EQ(seen.count("tarnwick:transcription-start"), 0u);
}

// A field read the desktop answers only after a while, its answer (a
// password field or not) given by the test.
struct SlowFieldRead {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false, asked = false;
    void answer() {
        {
            std::lock_guard l(mu);
            answered = true;
        }
        cv.notify_all();
    }
    bool wait_asked() {
        std::unique_lock l(mu);
        return cv.wait_for(l, 20s, [&] { return asked; });
    }
    std::function<Result<DictationTarget>()> read() {
        return [this] {
            std::unique_lock l(mu);
            asked = true;
            cv.notify_all();
            (void)cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return answered; });
            DictationTarget t;
            t.app = "Editor";
            t.role = "text";
            t.pid = 42;
            t.token = "tok-1";
            return Result<DictationTarget>(t);
        };
    }
};

// The microphone runs from the press while the field is read: the words
// spoken during a slow read are in the transcribed audio, and a press
// released soon after its start is as long as its key was held.
TEST_F(DictationFixture, ASlowFieldReadLosesNoneOfTheFirstWords) {
    SlowFieldRead field;
    more_deps = [&](DictationDeps& x) { x.focus_target = field.read(); };
    start();
    key(kLeftAlt, true);
    ASSERT_TRUE(field.wait_asked());
    const auto level = seen.event("tarnwick:transcription-level");
    ASSERT_TRUE(level) << "the microphone did not open while the field was read";
    EXPECT_TRUE((*level)["session_id"].is_null()) << level->dump();
    // The user speaks for a second while the desktop is slow to answer.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sim->appended_samples(), 0u) << "audio went out before the field was known";
    field.answer();
    const auto started = seen.event("tarnwick:transcription-start");
    ASSERT_TRUE(started);
    key(kLeftAlt, false);
    ASSERT_TRUE(seen.wait([&] { return !seen.pastes.empty(); })) << "the press was dropped";
    EXPECT_EQ(seen.pastes[0].second, "tok-1");
    const auto commits = sim->status_json()["commits"];
    ASSERT_EQ(commits.size(), 1u);
    // The second spoken before the field was known, with room for a
    // busy machine's late tone.
    EXPECT_GE(commits[0].get<std::uint64_t>(), 12000u) << commits.dump();
    EXPECT_EQ(sim->cleared_samples(), 0u);
}

// The microphone of a press into a password field also runs while the
// field is read; once the field is known, what it heard is thrown away:
// nothing reaches the service or the offline queue, and the next press
// sends only its own audio.
TEST_F(DictationFixture, APasswordFieldsMomentNeverLeavesTheProgram) {
    SlowFieldRead field;
    more_deps = [&](DictationDeps& x) { x.focus_target = field.read(); };
    password = true;
    start();
    key(kLeftAlt, true);
    ASSERT_TRUE(field.wait_asked());
    ASSERT_TRUE(seen.event("tarnwick:transcription-level")) << "the microphone did not open while the field was read";
    std::this_thread::sleep_for(500ms);
    field.answer();
    ASSERT_TRUE(seen.notice_starting(
        "Dictation could not start. focused element is a secure text field — voice dictation is disabled here"));
    key(kLeftAlt, false);
    EXPECT_EQ(seen.event("tarnwick:transcription-prepared")->at("failed"), true);
    EXPECT_EQ(seen.count("tarnwick:transcription-start"), 0u);
    EXPECT_TRUE(d->status()["active_session"].is_null());
    EXPECT_EQ(sim->appends(), 0u);
    EXPECT_EQ(sim->appended_samples(), 0u);
    EXPECT_TRUE(sim->status_json()["commits"].empty());
    EXPECT_FALSE(std::filesystem::exists(queue_path) && !std::filesystem::is_empty(queue_path));

    // The microphone closed with the refusal, and opens again for the next
    // press, into a plain field.
    password = false;
    const auto id = hold_alt(600ms);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(seen.wait([&] { return !seen.pastes.empty(); }));
    const auto commits = sim->status_json()["commits"];
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_GE(commits[0].get<std::uint64_t>(), 600u * 24);
}

TEST(DictationRules, TimeoutsLengthsAndOutcomes) {
    struct T {
        std::uint64_t ms, want;
    };
    for (const T& t : std::initializer_list<T>{{2000, 12500}, {132000, 45000}, {200000, 45000}, {0, 12000}})
        EXPECT_EQ(completion_timeout_ms(t.ms), t.want) << t.ms;
    // The product's floor is the default one.
    EXPECT_EQ(DictationDeps{}.timing.completion_wait, std::chrono::milliseconds(12000));
    EXPECT_EQ(completion_timeout_ms(2000, 1500), 2000u);
    EXPECT_FALSE(implausible_length(120, 2000));
    EXPECT_TRUE(implausible_length(121, 2000));
    EXPECT_TRUE(implausible_length(181, 4000));
    EXPECT_FALSE(implausible_length(100000, 0));
    EXPECT_EQ(salvage_text("late_completion", "", " hi "),
              "Your dictation took too long to come back, so it was not pasted. Here it is so you can copy it:|||hi");
    EXPECT_EQ(salvage_text("paste_failed", "Mail", "x"), "I could not paste your dictation into Mail. Here it is so you can copy it:|||x");
    EXPECT_EQ(salvage_text("whatever", "", "x"), "I could not paste your dictation. Here it is so you can copy it:|||x");
    EXPECT_EQ(delivery_outcome("ok", false, true, false, true), "chat_submitted");
    EXPECT_EQ(delivery_outcome("error", true, true, true, true), "recovered");
    EXPECT_EQ(delivery_outcome("ok", false, false, false, false), "paste_posted");
}

TEST(DictationRules, RecentSessions) {
    RecentSessions r;
    EXPECT_TRUE(r.claim("A"));
    EXPECT_FALSE(r.claim("A"));
    r.note("B", true);
    EXPECT_TRUE(r.claim_watchdog("B"));
    EXPECT_FALSE(r.claim_watchdog("B"));
    EXPECT_FALSE(r.claim("B"));
    r.note("C", false);
    r.note("C", true);
    EXPECT_FALSE(r.claim_watchdog("C")) << "a later note does not change the mark";
    EXPECT_FALSE(r.claim_watchdog("nobody"));
    EXPECT_FALSE(r.was_claimed("nobody"));
    for (int i = 0; i < 64; ++i) r.note("x" + std::to_string(i), false);
    EXPECT_TRUE(r.claim("A")) << "dropped after 64 newer ids";
}

}  // namespace
}  // namespace tarnwick::gui::transcription
