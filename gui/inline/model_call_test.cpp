// The session's flags as the program's model side reads them: a press on a
// field goes through the session, the binding and the model side (an honest
// model, a daemon that records what it is asked), and the delivery request
// and the trace show what the flags changed.
#include "gui/inline/model_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/fake_daemon.h"
#include "testing/fake_model_server.h"
#include "testing/honest_model.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using nlohmann::json;

struct PressRun {
    tarnwick::testing::TempDir home;
    Workers workers{"model-call-test"};
    tarnwick::testing::FakeModelServer model;
    tarnwick::testing::FakeDaemon daemon{"tok"};
    config::Config cfg = config::Config::defaults();
    std::unique_ptr<rewrite::ModelSide> side;
    std::unique_ptr<RewriteSessions> sessions;
    client::InlineRead read;
    // When set, the field read is this instead of `read`.
    std::function<client::ClientResult<client::InlineRead>()> read_with;
    std::mutex mu;
    std::vector<rewrite::RewriteRecord> traces;
    int delivered = 0;

    // `adjust` sees the services last, as the session will have them.
    explicit PressRun(const std::function<void(SessionServices&)>& adjust = {}) {
        model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) {
            return tarnwick::testing::honest_rewrite_answer(r);
        });
        daemon.on("/inline/deliver", tarnwick::testing::DaemonReply{200, R"({"method":"range_paste"})"});
        cfg = tarnwick::testing::honest_model_config(model);
        SessionServices s;
        s.wait_daemon_ready = [](std::chrono::milliseconds) {};
        s.read_field = [this](bool, bool) -> client::ClientResult<client::InlineRead> {
            return read_with ? read_with() : client::ClientResult<client::InlineRead>(read);
        };
        s.daemon_post = [](const api::Route&, const json&) -> client::ClientResult<json> { return json::object(); };
        s.restore_dictation_target = [] {
            client::DictationFocus f;
            f.dictation_target_token = "tok";
            return client::ClientResult<client::DictationFocus>(f);
        };
        s.has_model = [] { return true; };
        s.onboarding_complete = [] { return true; };
        s.capture_trace = [this](rewrite::RewriteRecord r, bool) {
            std::lock_guard l(mu);
            traces.push_back(std::move(r));
        };
        s.app_data = home.path() / "app";
        side = std::make_unique<rewrite::ModelSide>(model_side_deps(workers, home.path() / "app", nullptr));
        ModelSideBinding b;
        b.daemon = [this] { return client::build_client_with_token(daemon.port(), "tok"); };
        b.config = [this]() -> Result<config::Config> { return cfg; };
        b.delivered = [this](const ModelCall&) {
            std::lock_guard l(mu);
            ++delivered;
        };
        bind_model_side(s, *side, std::move(b));
        if (adjust) adjust(s);
        sessions = std::make_unique<RewriteSessions>(std::move(s), workers);
    }
    ~PressRun() { workers.stop_and_join(); }
};

client::InlineRead field_read(std::string app, std::string role, std::string label, std::string url, std::string title,
                              std::string value) {
    client::InlineRead r;
    r.field.app = std::move(app);
    r.field.role = std::move(role);
    r.field.aria_label = std::move(label);
    r.field.field_label = r.field.aria_label;
    r.field.url = std::move(url);
    r.field.window_title = std::move(title);
    r.field.pid = 500;
    r.field.frontmost_pid = 500;
    r.field.selection_offset = static_cast<std::int64_t>(value.size());
    r.field.value = std::move(value);
    r.target_id = 41;
    return r;
}

TEST(ModelSideBinding, TheSessionsFlagsReachTheDeliveryAndThePrompt) {
    struct Case {
        const char* name;
        client::InlineRead read;
        std::optional<DictatedInput> spoken;
        bool skip_ax_write;
        const char* fallback_mode;
        std::int32_t expected_pid;
        const char* effort;
    } cases[] = {
        // A web mail body: the daemon skips its accessibility write, and the
        // fallback clears the draft by keys rather than select-all.
        {"web mail body",
         field_read("Chromium", "TextArea", "Message Body", "https://mail.google.com/mail/u/0/#inbox?compose=new",
                    "Gmail", "thanks for teh update, see you monday"),
         std::nullopt, true, "cascade", 500, "none"},
        {"text editor", field_read("gedit", "TextArea", "", "", "notes - gedit", "thanks for teh update"), std::nullopt,
         false, "select_all_paste", 500, "none"},
        // A document canvas is not held to its process; as a compose
        // surface it is cleared by keys too.
        {"Google Docs",
         field_read("Chromium", "document", "", "https://docs.google.com/document/d/1/edit", "Plan - Google Docs",
                    "thanks for teh update"),
         std::nullopt, false, "cascade", 0, "none"},
        // Rich composers whose accessible value may not hold the text word
        // for word are cleared by keys as well; the WebKit browser's LinkedIn
        // box is not such a composer.
        {"Discord's composer",
         field_read("Chromium", "TextArea", "Message #general", "https://discord.com/channels/1/2", "general - Discord",
                    "thanks for teh update"),
         std::nullopt, false, "cascade", 500, "none"},
        {"an assistant's chat",
         field_read("Firefox", "TextArea", "Ask anything", "https://chatgpt.com/", "ChatGPT", "thanks for teh update"),
         std::nullopt, false, "cascade", 500, "none"},
        {"LinkedIn's box in the WebKit browser",
         field_read("GNOME Web", "TextArea", "", "https://www.linkedin.com/messaging/thread/1/", "Messaging | LinkedIn",
                    "thanks for teh update"),
         std::nullopt, false, "select_all_paste", 500, "none"},
        // A spoken instruction thinks a little.
        {"spoken instruction", field_read("gedit", "TextArea", "", "", "notes - gedit", "thanks for teh update"),
         DictatedInput{"make it shorter", 500, 500, "tok", true}, false, "select_all_paste", 500, "low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PressRun r;
        r.read = c.read;
        auto slot = r.sessions->acquire();
        const auto error = c.spoken ? r.sessions->run_session("tarnwick_voice_hold", std::move(*slot), std::nullopt, c.spoken)
                                    : r.sessions->run_session("right_shift", std::move(*slot));
        ASSERT_FALSE(error) << error->chain();
        ASSERT_TRUE(r.daemon.wait_for("/inline/deliver", 1));
        const auto sent = json::parse(r.daemon.requests_to("/inline/deliver").at(0).body);
        EXPECT_EQ(sent["target_id"], 41);
        EXPECT_EQ(sent["skip_ax_write"], c.skip_ax_write);
        EXPECT_EQ(sent["fallback_mode"], c.fallback_mode);
        EXPECT_EQ(sent["expected_pid"], c.expected_pid);
        EXPECT_EQ(sent["frontmost_guard_pid"], 500);
        r.workers.stop_and_join();
        std::lock_guard l(r.mu);
        EXPECT_EQ(r.delivered, 1);
        ASSERT_EQ(r.traces.size(), 1u);
        EXPECT_EQ(r.traces[0].metrics.value("reasoning_effort", ""), c.effort);
    }
}

// The length prior is asked for once the field is read, while the session
// still settles its target, and the model call uses what it answered.
TEST(ModelSideBinding, TheLengthPriorIsAskedForAsSoonAsTheFieldIsRead) {
    PressRun* run = nullptr;
    bool asked_before_target = false;
    PressRun r([&](SessionServices& s) {
        // Called as the session settles its target, before the model call.
        s.record_voice_samples = [&](const client::FocusedField&) {
            asked_before_target = run->daemon.wait_for("/inline-rewrite/length-stats", 1);
        };
    });
    run = &r;
    r.daemon.on("/inline-rewrite/length-stats",
                tarnwick::testing::DaemonReply{200, R"({"n":37,"p25":40,"p50":85,"p75":160})"});
    r.read = field_read("gedit", "TextArea", "", "", "notes - gedit", "thanks for teh update");
    auto slot = r.sessions->acquire();
    const auto error = r.sessions->run_session("right_shift", std::move(*slot));
    ASSERT_FALSE(error) << error->chain();
    EXPECT_TRUE(asked_before_target);
    const auto asked = r.daemon.requests_to("/inline-rewrite/length-stats");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, "/inline-rewrite/length-stats?app=gedit");
    r.workers.stop_and_join();
    std::lock_guard l(r.mu);
    ASSERT_EQ(r.traces.size(), 1u);
    EXPECT_EQ(r.traces[0].metrics.value("length_stats_n", ""), "n20_99");
}

// A session that fails gives up its context fetches, and one already waiting
// for the daemon's answer ends then, not when the daemon answers. Here the
// daemon takes each fetch and holds it unanswered; the read of the field
// fails once all six are held.
TEST(ModelSideBinding, AFailedSessionEndsTheContextFetchesStillWaitingForTheDaemon) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> held;  // the fetches the daemon holds, by path and query
        bool open = false;
        void release() {
            std::lock_guard l(m);
            open = true;
            cv.notify_all();
        }
    };
    // The fetches the session started, as the model side handed them to it.
    std::shared_ptr<rewrite::ContextPrefetch> started;
    PressRun r([&started](SessionServices& s) {
        s.start_prefetch = [&started, start = s.start_prefetch] {
            auto p = start();
            started = std::static_pointer_cast<rewrite::ContextPrefetch>(p);
            return p;
        };
    });
    auto gate = std::make_shared<Gate>();
    // Lets the daemon answer last of all, once the test is over.
    struct Opener {
        std::shared_ptr<Gate> g;
        ~Opener() { g->release(); }
    } opener{gate};
    for (const char* path : {"/identity", "/recent-activity", "/chronicle/recent", "/style/notes"})
        r.daemon.on(path, [gate](const tarnwick::testing::DaemonRequest& q) {
            std::unique_lock l(gate->m);
            gate->held.push_back(q.target);
            gate->cv.notify_all();
            (void)gate->cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return gate->open; });
            return tarnwick::testing::DaemonReply{200, "[]"};
        });
    r.read_with = [gate]() -> client::ClientResult<client::InlineRead> {
        std::unique_lock l(gate->m);
        (void)gate->cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return gate->held.size() == 6; });
        return std::unexpected(client::ClientError::plain("the field could not be read"));
    };
    auto slot = r.sessions->acquire();
    const auto error = r.sessions->run_session("right_shift", std::move(*slot));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "the field could not be read");
    ASSERT_TRUE(started);
    auto& p = *started;
    const auto each = [&p](const auto& f) {
        f("identity", p.identity);
        f("recent activity", p.recent_activity);
        f("chronicle", p.chronicle);
        f("learned style", p.learned_style);
        f("observed style", p.observed_style);
        f("stated style", p.stated_style);
    };
    // The session gave every fetch up as it ended, and none had a value;
    // the length prior was never started, the field never having been read.
    {
        MutexLock l(p.hub->m);
        each([](const char* name, auto& h) { EXPECT_TRUE(h->cancel.stop_requested()) << name; });
        EXPECT_FALSE(p.length_hint);
        // Every fetch has returned while the daemon still holds all six.
        EXPECT_TRUE(p.hub->cv.wait_for(p.hub->m, std::stop_token(), std::chrono::seconds(60), [&] {
            bool all = true;
            each([&all](const char*, auto& h) { all = all && h->done; });
            return all;
        }));
        each([](const char* name, auto& h) { EXPECT_FALSE(h->value) << name; });
    }
    EXPECT_TRUE(tarnwick::testing::eventually([&] { return r.workers.running() == 0; }));
    std::lock_guard l(gate->m);
    EXPECT_FALSE(gate->open);
    std::vector<std::string> held = gate->held;
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"/chronicle/recent?level=day&limit=1", "/identity",
                                              "/recent-activity?minutes=30&limit=12&include_chat=1",
                                              "/style/notes?source=learned", "/style/notes?source=observed",
                                              "/style/notes?source=stated"}));
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
