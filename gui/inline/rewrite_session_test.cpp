#include "gui/inline/rewrite_session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <variant>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "gui/inline/key_gestures.h"
#include "testing/eventually.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::eventually;

// The services of a session, recording what the session asked of them.
struct Harness {
    tarnwick::testing::TempDir home;
    Workers workers{"inline-test"};
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> notices;  // text, source
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::function<void(const std::string&)> on_emit;  // called after each emit, outside the lock
    std::vector<ModelCall> model_calls;
    std::vector<std::string> delivered;
    // The daemon the held fields are let go of at, through the program's
    // own release hooks, on threads of their own.
    tarnwick::testing::FakeDaemon daemon{"tok"};
    Workers releases{"inline-test-release"};
    std::vector<std::string> uses;  // "app|mode"
    std::vector<std::pair<std::string, std::string>> exceptions;  // name, message
    std::vector<std::string> overlays;  // "show N", "fade N"
    std::vector<std::pair<rewrite::RewriteRecord, bool>> traces;  // record, capture excluded
    int reads = 0;
    std::function<client::ClientResult<client::InlineRead>()> read;
    // The daemon's other inline requests: path and body asked, the answer.
    std::vector<std::pair<std::string, nlohmann::json>> posts;
    std::function<client::ClientResult<nlohmann::json>(const std::string&, const nlohmann::json&)> post;
    std::function<Result<std::string>(ModelCall&)> model = [](ModelCall& c) -> Result<std::string> {
        return "REWRITTEN(" + c.input + ")";
    };
    // The daemon's answer when the session gives the focus back to the field
    // dictation recorded.
    std::function<client::ClientResult<client::DictationFocus>()> restore;
    bool signed_in = true;
    bool tutorial = false;
    std::optional<std::string> blocked;  // why no model may be asked
    bool noop = false;  // delivery finds nothing to change
    std::optional<std::string> deliver_fails;  // the daemon's words when delivery fails
    int sign_in_shown = 0;
    // The instant of the tap that started a session, while a second tap may come.
    std::function<std::optional<std::chrono::steady_clock::time_point>(std::uint64_t)> tap;
    // Whether the key poll may still hand over a second tap for a session.
    std::function<bool(std::uint64_t)> second_tap;
    // The early look at the field, before the full read (none: it fails).
    std::function<client::ClientResult<client::InlineRead>()> fast_read;
    std::vector<std::string> followed;      // "session target"
    std::uint64_t deliveries_seen = 0;      // deliveries in progress during a delivery
    int quib_dismissed = 0;
    std::vector<nlohmann::json> progress;  // the edit pad's: {generation, stage, scope}
    std::vector<std::pair<bool, bool>> read_flags;  // with local context, cached context allowed
    bool pad_closed_recently = false;
    int chat_closed = 0;
    bool e2e = false;  // the test control's list of finished sessions is kept
    std::function<void()> on_trace;  // runs as the session hands over its trace record
    std::unique_ptr<RewriteSessions> sessions;

    // With `gestures_tell_tap_window` the session asks the rewrite key's
    // gestures about a tap's window (as in the program), not `tap`.
    explicit Harness(bool gestures_tell_tap_window = false) {
        SessionServices s;
        s.wait_daemon_ready = [](std::chrono::milliseconds) {};
        s.read_field = [this](bool local, bool cached) {
            std::function<client::ClientResult<client::InlineRead>()> answer;
            {
                std::lock_guard l(mu);
                ++reads;
                read_flags.emplace_back(local, cached);
                answer = read;
            }
            return answer();
        };
        daemon.on("/inline/target-release", tarnwick::testing::DaemonReply{200, R"({"ok":true})"});
        bind_target_release(s, releases, [this] { return client::build_client_with_token(daemon.port(), "tok"); });
        s.daemon_post = [this](const api::Route& route, const nlohmann::json& body) -> client::ClientResult<nlohmann::json> {
            const std::string path(route.path);
            {
                std::lock_guard l(mu);
                posts.emplace_back(path, body);
            }
            if (post) return post(path, body);
            return nlohmann::json::object();
        };
        s.restore_dictation_target = [this] { return restore(); };
        s.has_model = [] { return true; };
        s.model_blocked = [this] { return blocked; };
        s.rewrite = [this](ModelCall& c) {
            {
                std::lock_guard l(mu);
                model_calls.push_back(c);
            }
            return model(c);
        };
        s.deliver = [this](ModelCall&, const std::string& text) -> Result<Delivered> {
            std::lock_guard l(mu);
            deliveries_seen = sessions->deliveries_in_progress();
            if (noop) return Delivered{"noop", std::nullopt, std::nullopt};
            if (deliver_fails) return fail(*deliver_fails);
            delivered.push_back(text);
            return Delivered{"ax_replace", std::nullopt, std::chrono::steady_clock::now()};
        };
        s.onboarding_complete = [] { return true; };
        s.tutorial_active = [this] { return tutorial; };
        s.emit = [this](const std::string& name, const nlohmann::json& p) {
            {
                std::lock_guard l(mu);
                events.emplace_back(name, p);
            }
            if (on_emit) on_emit(name);
        };
        s.signed_in = [this] { return signed_in; };
        s.show_sign_in = [this] { ++sign_in_shown; };
        s.notice = [this](const std::string& t, const std::string& src) {
            std::lock_guard l(mu);
            notices.emplace_back(t, src);
        };
        s.analytics = [this](const std::string& name, const nlohmann::json& p) {
            std::lock_guard l(mu);
            events.emplace_back(name, p);
        };
        s.show_overlay = [this](std::uint64_t n, const std::optional<client::OverlayAnchor>&, const std::string&) {
            std::lock_guard l(mu);
            overlays.push_back("show " + std::to_string(n));
        };
        s.fade_overlay = [this](std::uint64_t n, bool) {
            std::lock_guard l(mu);
            overlays.push_back("fade " + std::to_string(n));
        };
        s.move_overlay = [this](std::uint64_t n, const std::optional<client::OverlayAnchor>& a) {
            std::lock_guard l(mu);
            overlays.push_back("move " + std::to_string(n) + " " + (a ? std::to_string(int(a->rect.x)) + "," +
                                                                            std::to_string(int(a->rect.y))
                                                                      : std::string("nowhere")));
        };
        s.fast_read = [this](std::stop_token) -> client::ClientResult<client::InlineRead> {
            if (fast_read) return fast_read();
            return std::unexpected(client::ClientError::plain("no quick look in this test"));
        };
        s.record_use = [this](const std::string& app, std::optional<std::string>, const std::string& mode) {
            std::lock_guard l(mu);
            uses.push_back(app + "|" + mode);
        };
        s.exception = [this](const std::string& name, const std::string& message, const nlohmann::json&) {
            std::lock_guard l(mu);
            exceptions.emplace_back(name, message);
        };
        s.quib_shield_clicks = [] { return std::uint64_t{3}; };
        s.owner = [] { return std::string("user-7"); };
        s.app_version = "0.1.69";
        s.capture_trace = [this](rewrite::RewriteRecord r, bool excluded) {
            if (on_trace) on_trace();
            std::lock_guard l(mu);
            traces.emplace_back(std::move(r), excluded);
        };
        s.not_ready_retry_delays = {1ms, 1ms, 1ms};
        s.dismiss_quib = [this] {
            std::lock_guard l(mu);
            ++quib_dismissed;
        };
        s.follow_overlay = [this](std::uint64_t n, std::uint64_t target) {
            std::lock_guard l(mu);
            followed.push_back(std::to_string(n) + " " + std::to_string(target));
        };
        s.edit_reread_delay = 1ms;
        s.quib_reread_delay = 1ms;
        s.edit_progress = [this](std::uint64_t generation, const std::string& stage, std::optional<std::string> scope) {
            std::lock_guard l(mu);
            progress.push_back({{"generation", generation}, {"stage", stage},
                                {"scope", scope ? nlohmann::json(*scope) : nlohmann::json(nullptr)}});
        };
        s.edit_closed_recently = [this] { return pad_closed_recently; };
        s.e2e_mode = [this] { return e2e; };
        s.close_chat = [this] { ++chat_closed; };
        if (!gestures_tell_tap_window) {
            s.tap_instant = [this](std::uint64_t n) -> std::optional<std::chrono::steady_clock::time_point> {
                return tap ? tap(n) : std::nullopt;
            };
            s.second_tap_possible = [this](std::uint64_t n) { return second_tap && second_tap(n); };
        }
        s.app_data = home.path() / "app";
        sessions = std::make_unique<RewriteSessions>(std::move(s), workers);
    }
    ~Harness() {
        workers.stop_and_join();
        releases.stop_and_join();
    }
    // The ids let go of, once every release started has reached the daemon;
    // no release starts after this.
    std::vector<std::uint64_t> released() {
        releases.stop_and_join();
        std::vector<std::uint64_t> ids;
        for (const auto& r : daemon.requests_to("/inline/target-release"))
            ids.push_back(nlohmann::json::parse(r.body).at("target_id").get<std::uint64_t>());
        std::ranges::sort(ids);  // each on a thread of its own: no order
        return ids;
    }

    void field(std::string value, std::optional<std::int64_t> caret, std::string selected = {}) {
        read = [value, caret, selected]() -> client::ClientResult<client::InlineRead> {
            client::InlineRead r;
            r.field.app = "gedit";
            r.field.role = "TextArea";
            r.field.pid = 500;
            r.field.value = value;
            r.field.selection_offset = caret;
            r.field.selected_text = selected;
            r.field.selection_length = static_cast<std::int64_t>(selected.size());
            r.target_id = 77;
            return r;
        };
    }
    std::optional<SessionError> press() {
        auto slot = sessions->acquire();
        return sessions->run_session("right_shift", std::move(*slot));
    }
    bool has_event(const std::string& name) {
        std::lock_guard l(mu);
        for (auto& [n, p] : events)
            if (n == name) return true;
        return false;
    }
};

client::ClientError daemon_error(client::InlineErrorKind kind, std::string body) {
    client::ClientError e;
    e.message = "daemon 409 Conflict: " + body;
    e.daemon = client::DaemonError{"409 Conflict", body, kind, std::nullopt, false};
    return e;
}

TEST(RewriteSession, ReadsChoosesRewritesAndDelivers) {
    Harness h;
    h.field("Hi Ann,\nthe plan is fine.", 25);
    EXPECT_FALSE(h.press());
    ASSERT_EQ(h.model_calls.size(), 1u);
    const auto& call = h.model_calls[0];
    EXPECT_EQ(call.input, "Hi Ann,\nthe plan is fine.");
    EXPECT_EQ(call.mode, "rewrite");
    EXPECT_EQ(call.replace_slice.kind, SliceKind::Whole);
    EXPECT_EQ(call.target_id, std::optional<std::uint64_t>(77));
    ASSERT_EQ(h.delivered.size(), 1u);
    EXPECT_EQ(h.delivered[0], "REWRITTEN(Hi Ann,\nthe plan is fine.)");
    EXPECT_TRUE(h.notices.empty());
    EXPECT_TRUE(h.has_event("inline_rewrite_completed"));
    EXPECT_EQ(h.overlays, (std::vector<std::string>{"show 1", "fade 1"}));
    // The trace record of the session, handed over at its end.
    ASSERT_EQ(h.traces.size(), 1u);
    const auto& [r, excluded] = h.traces[0];
    EXPECT_FALSE(excluded);
    EXPECT_EQ(r.outcome, "completed");
    EXPECT_EQ(r.owner, "user-7");
    EXPECT_EQ(r.trigger, "right_shift");
    EXPECT_EQ(r.app, "gedit");
    EXPECT_EQ(r.original_draft, "Hi Ann,\nthe plan is fine.");
    EXPECT_EQ(r.generated_output, h.delivered[0]);
    EXPECT_EQ(r.delivered_output, h.delivered[0]);
    EXPECT_TRUE(r.delivered_at.has_value());
    EXPECT_FALSE(r.rewrite_id.empty());
    EXPECT_EQ(r.metrics.value("final_write_method", ""), "ax_replace");
}

// An answer that comes while a second tap may still open the edit pad waits
// for it: the second tap takes the session over and nothing is written.
TEST(RewriteSession, AnAnswerWithinTheDoubleTapWindowWaitsForASecondTap) {
    Harness h;
    h.field("Hi Ann,\nthe plan is fine.", 25);
    const auto tapped = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> asked;
    h.tap = [&](std::uint64_t n) -> std::optional<std::chrono::steady_clock::time_point> {
        asked.push_back(n);
        h.sessions->supersede(n);  // the second tap
        return tapped;
    };
    EXPECT_FALSE(h.press());  // the session yields quietly
    EXPECT_EQ(asked, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(h.delivered.empty());
    ASSERT_EQ(h.traces.size(), 1u);
    EXPECT_EQ(h.traces[0].first.metrics.value("cancelled", false), true);
    EXPECT_EQ(h.traces[0].first.metrics.value("superseded_by_double_tap", false), true);

    // No second tap: the answer lands once the window has passed.
    h.tap = [t = std::chrono::steady_clock::now()](std::uint64_t) { return std::optional(t); };
    EXPECT_FALSE(h.press());
    EXPECT_GE(std::chrono::steady_clock::now() - tapped, 450ms);
    EXPECT_EQ(h.delivered.size(), 1u);
}

// During onboarding's practice a key on the other side is a miss only when it
// was tapped alone: Shift held for a capital letter is typing.
TEST(RewriteSession, APracticeMissIsALoneTapOfTheOtherSideNotShiftHeldForALetter) {
    struct Case {
        ModifierKey key;
        TriggerOutcome::Kind kind;
        std::optional<std::string> reason;  // none: no miss is said
    };
    const Case cases[] = {
        {ModifierKey::LeftShift, TriggerOutcome::Kind::Fired, "wrong_side"},
        {ModifierKey::LeftShift, TriggerOutcome::Kind::Chord, std::nullopt},
        {ModifierKey::LeftShift, TriggerOutcome::Kind::Held, std::nullopt},
        {ModifierKey::RightShift, TriggerOutcome::Kind::Held, "held"},
        {ModifierKey::RightShift, TriggerOutcome::Kind::Chord, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(modifier_json_name(c.key)) + " " + std::to_string(static_cast<int>(c.kind)));
        Harness h(true);
        PollInputs in;
        in.tutorial_active = true;
        in.inline_key = ModifierKey::RightShift;
        h.sessions->on_key_event(KeyEvent{c.key, TriggerOutcome{c.kind}, 0ns, std::nullopt, std::nullopt}, in);
        std::lock_guard l(h.mu);
        std::vector<nlohmann::json> misses;
        for (const auto& [name, payload] : h.events)
            if (name == "tarnwick:onboarding-key-miss") misses.push_back(payload);
        if (c.reason) {
            ASSERT_EQ(misses.size(), 1u);
            EXPECT_EQ(misses[0]["reason"], *c.reason);
        } else {
            EXPECT_TRUE(misses.empty()) << misses.size();
        }
    }
}

// The rewrite key's taps go from the sessions to their gestures and back:
// a first tap starts a rewrite whose answer waits while the key poll has not
// handled the double tap's window, and a second tap made within it takes that
// rewrite over for the edit pad, with nothing written.
TEST(RewriteSession, TheKeysDoubleTapReachesTheGesturesAndTakesTheFirstRewriteOver) {
    Harness h(true);
    h.field("a draft to rewrite", 3);
    std::mutex m;
    std::vector<std::string> pads;
    GestureDeps outside;
    outside.open_edit = [&](const std::string& trigger) {
        std::lock_guard l(m);
        pads.push_back(trigger);
    };
    auto gestures = make_key_gestures(*h.sessions, std::move(outside));
    PollInputs in;
    in.inline_enabled = true;
    in.inline_key = ModifierKey::RightShift;
    const auto tapped = std::chrono::steady_clock::now();
    h.sessions->on_key_event(KeyEvent{ModifierKey::RightShift, TriggerOutcome{TriggerOutcome::Kind::Fired}, 0ns,
                                      std::nullopt, tapped},
                             in);
    EXPECT_EQ(h.sessions->taps_seen(), 1u);
    // The poll is told how long the first tap's window stays open.
    EXPECT_EQ(h.sessions->keys_handled_through(tapped), std::optional(tapped + kDoubleTapWindow));
    h.sessions->on_key_event(KeyEvent{ModifierKey::RightShift, TriggerOutcome{TriggerOutcome::Kind::Fired}, 0ns,
                                      std::nullopt, tapped + 200ms},
                             in);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(h.mu);
        return h.traces.size() == 1;
    }, 10s));
    std::lock_guard l(h.mu);
    EXPECT_TRUE(h.delivered.empty());
    EXPECT_EQ(h.traces[0].first.metrics.value("superseded_by_double_tap", false), true);
    EXPECT_EQ(h.sessions->taps_seen(), 2u);
    std::lock_guard pl(m);
    EXPECT_EQ(pads, std::vector<std::string>{"right_shift"});
}

// A key press shows the pill at the caret and keeps it at the held field;
// an instruction from the edit pad shows no pill: the pad tells its steps.
TEST(RewriteSession, APressShowsAFollowedPillAnEditInstructionThePadsSteps) {
    Harness h;
    h.field("Hi Ann,\nthe plan is fine.", 25);
    EXPECT_FALSE(h.press());
    EXPECT_EQ(h.overlays, (std::vector<std::string>{"show 1", "fade 1"}));
    EXPECT_EQ(h.followed, std::vector<std::string>{"1 77"});
    EXPECT_TRUE(h.progress.empty());
    EXPECT_EQ(h.deliveries_seen, 1u);
    EXPECT_EQ(h.sessions->deliveries_in_progress(), 0u);

    auto slot = h.sessions->acquire();
    EXPECT_FALSE(h.sessions->run_session("edit_mode", std::move(*slot), EditRequest{4, "make it shorter"}));
    EXPECT_EQ(h.overlays.size(), 2u);
    EXPECT_EQ(h.followed.size(), 1u);
    std::vector<std::string> stages;
    for (const auto& p : h.progress) {
        EXPECT_EQ(p["generation"], 4);
        stages.push_back(p["stage"]);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"Reading the draft…", "Preparing the rewrite…", "Rewriting…",
                                                "Inserting the rewrite…"}));
    EXPECT_EQ(h.delivered.size(), 2u);
}

TEST(RewriteSession, SelectionAndInlineCommandChooseWhatIsRewritten) {
    Harness h;
    h.field("Hi Ann, the plan is fine. Bye", 8, "the plan is fine.");
    EXPECT_FALSE(h.press());
    ASSERT_EQ(h.model_calls.size(), 1u);
    EXPECT_EQ(h.model_calls[0].replace_slice.kind, SliceKind::Selection);
    EXPECT_EQ(h.model_calls[0].input, "the plan is fine.");

    const std::string v = "Dear Bo,\nthanks for the note.\n/t make it formal";
    h.field(v, static_cast<std::int64_t>(v.size()));
    EXPECT_FALSE(h.press());
    ASSERT_EQ(h.model_calls.size(), 2u);
    EXPECT_EQ(h.model_calls[1].input, "make it formal");
    EXPECT_EQ(h.model_calls[1].mode, "tarn");
    EXPECT_EQ(h.model_calls[1].replace_slice.text, v);  // the command line is replaced with the draft
}

TEST(RewriteSession, TheEndOfASessionIsCountedAndReportedAsItWas) {
    // A rewrite counts as one, an edit as an edit.
    Harness h;
    h.field("Hi Ann,\nthe plan is fine.", 7);
    EXPECT_FALSE(h.press());
    auto slot = h.sessions->acquire();
    EXPECT_FALSE(h.sessions->run_session("edit_mode", std::move(*slot), EditRequest{1, "make it shorter"}));
    EXPECT_EQ(h.uses, (std::vector<std::string>{"gedit|rewrite", "gedit|edit"}));
    EXPECT_TRUE(h.exceptions.empty());
    // Before the prompt is built nothing is said of the length hint; once it
    // was, whether it was shown.
    ASSERT_EQ(h.traces.size(), 2u);
    EXPECT_FALSE(h.traces[0].first.metrics.contains("length_hint_shown"));
    h.model = [](ModelCall& c) -> Result<std::string> {
        c.timer->mark("request_built");
        c.record->length_prior_used = true;
        return std::string("Hi Ann, the plan works.");
    };
    // A quib-started session reports the quib's shielded clicks.
    auto quib = h.sessions->acquire();
    EXPECT_FALSE(h.sessions->run_session("field_quib", std::move(*quib)));
    ASSERT_EQ(h.traces.size(), 3u);
    const auto& m = h.traces[2].first.metrics;
    EXPECT_EQ(m.value("length_hint_shown", false), true);
    EXPECT_EQ(m.value("quib_activated_tarnwick", true), false);
    EXPECT_EQ(m.value("quib_shield_clicks", 0), 3);
    EXPECT_FALSE(h.traces[0].first.metrics.contains("quib_shield_clicks"));

    // A failure nobody expects is reported as an exception as well; an
    // expected abort (the focus moved) is not.
    h.model = [](ModelCall&) -> Result<std::string> { return fail("the disk is full"); };
    EXPECT_TRUE(h.press());
    h.model = [](ModelCall&) -> Result<std::string> { return fail("focus changed while the model ran"); };
    EXPECT_TRUE(h.press());
    ASSERT_EQ(h.exceptions.size(), 1u);
    EXPECT_EQ(h.exceptions[0], (std::pair<std::string, std::string>{"inline_rewrite_failed", "the disk is full"}));
    EXPECT_EQ(h.uses.size(), 3u);  // failures count no use
}

TEST(RewriteSession, TheComposeAndMailFlagsComeFromTheComposeSurfaceTest) {
    struct Case {
        const char* app;
        const char* role;
        const char* url;
        bool compose, mail;
    } cases[] = {
        {"Chromium", "TextArea", "https://mail.google.com/mail/u/0/#inbox?compose=new", true, true},
        {"Chromium", "TextArea", "https://docs.google.com/spreadsheets/d/1/edit", true, false},
        {"Slack", "TextArea", "", false, false},
        {"gedit", "TextArea", "", false, false},
    };
    for (const auto& c : cases) {
        Harness h;
        h.field("Hi Ann, the plan is fine.", 5);
        auto inner = h.read;
        h.read = [inner, c]() -> client::ClientResult<client::InlineRead> {
            auto r = inner();
            r->field.app = c.app;
            r->field.role = c.role;
            r->field.url = c.url;
            return r;
        };
        EXPECT_FALSE(h.press()) << c.app << " " << c.url;
        ASSERT_EQ(h.model_calls.size(), 1u) << c.app << " " << c.url;
        EXPECT_EQ(h.model_calls[0].compose_surface, c.compose) << c.app << " " << c.url;
        EXPECT_EQ(h.model_calls[0].mail_body, c.mail) << c.app << " " << c.url;
    }
}

TEST(RewriteSession, FailuresTellTheUserAndWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setup;
        std::string notice;
    } cases[] = {
        {"password field",
         [](Harness& h) {
             h.read = [] {
                 return std::unexpected(daemon_error(
                     client::InlineErrorKind::PasswordField,
                     R"({"error":"focused element is a password field — Tarnwick never reads or rewrites password fields","kind":"password_field"})"));
             };
         },
         "This looks like a password field. Tarnwick will not write here."},
        {"model endpoint down",
         [](Harness& h) {
             h.field("draft text", 3);
             h.model = [](ModelCall&) -> Result<std::string> { return fail("byok endpoint error 503: unavailable"); };
         },
         ""},
        {"accessibility never ready",
         [](Harness& h) {
             h.read = [] { return std::unexpected(daemon_error(client::InlineErrorKind::AxNotReady, R"({"error":"accessibility not ready"})")); };
         },
         "Accessibility is still waking up for this app \xE2\x80\x94 wait a moment, then press right Shift again."},
        {"not a text field",
         [](Harness& h) {
             h.field("label", 0);
             auto inner = h.read;
             h.read = [inner]() -> client::ClientResult<client::InlineRead> {
                 auto r = inner();
                 r->field.role = "PushButton";
                 return r;
             };
         },
         "The key does nothing until you're clicked into a text box. That catches everyone at first. Click into any "
         "field, then tap right Shift."},
    };
    for (auto& c : cases) {
        Harness h;
        c.setup(h);
        auto err = h.press();
        ASSERT_TRUE(err) << c.name;
        EXPECT_TRUE(h.delivered.empty()) << c.name;
        ASSERT_EQ(h.notices.size(), 1u) << c.name;
        if (!c.notice.empty()) {
            EXPECT_EQ(h.notices[0].first, c.notice) << c.name;
        } else {
            EXPECT_FALSE(h.notices[0].first.starts_with("Couldn't rewrite")) << h.notices[0].first;
        }
        EXPECT_TRUE(h.has_event("inline_rewrite_failed")) << c.name;
        // The trace record ends failed, with the same kind the analytics
        // event carries, and holds no written text.
        ASSERT_EQ(h.traces.size(), 1u) << c.name;
        const auto& r = h.traces[0].first;
        EXPECT_EQ(r.outcome, "failed") << c.name;
        EXPECT_FALSE(r.delivered_output || r.delivered_at) << c.name;
        nlohmann::json failed;
        for (auto& [n, p] : h.events)
            if (n == "inline_rewrite_failed") failed = p;
        ASSERT_TRUE(r.metrics.contains("failure_kind")) << c.name;
        EXPECT_EQ(r.metrics["failure_kind"], failed["failure_kind"]) << c.name;
        EXPECT_EQ(r.metrics["expected_abort"], failed["expected_abort"]) << c.name;
    }
}

// Each rewrite whose result went to the clipboard instead of the field
// tells the user so, however soon after the last one and in the same
// words: the second result is news, not a repeat.
TEST(RewriteSession, EachResultLeftOnTheClipboardIsSaid) {
    Harness h;
    h.field("draft text", 3);
    h.deliver_fails = "inline deliver: you moved on to another window before the rewrite finished, so the result is on "
                      "your clipboard, paste it where you want it";
    const std::string said =
        "You moved on to another window before the rewrite finished, so Tarnwick left it alone. The result is on your "
        "clipboard, ready to paste (Ctrl+V) wherever you want it.";
    ASSERT_TRUE(h.press());
    ASSERT_TRUE(h.press());
    ASSERT_EQ(h.notices.size(), 2u);
    for (const auto& [text, source] : h.notices) {
        EXPECT_EQ(text, said);
        EXPECT_EQ(source, "inline");
    }
}

// With no session and no model endpoint of the user's own, a press asks no
// model and reads no field; the user is told in the gate's words what to set
// up and where, as a notice or, while practising, on the guide.
TEST(RewriteSession, WithoutAModelThePressSaysWhatIsMissingAndTouchesNothing) {
    const std::string why =
        "Tarnwick needs a model endpoint to do this. Put the address and model of yours in ~/.tarnwick/byok.toml "
        "(base_url and chat_model, and api_key if it needs one), then try again.";
    for (bool practising : {false, true}) {
        Harness h;
        h.blocked = why;
        h.tutorial = practising;
        h.field("draft text", 3);
        auto err = h.press();
        ASSERT_TRUE(err) << practising;
        EXPECT_TRUE(h.model_calls.empty()) << practising;
        EXPECT_TRUE(h.delivered.empty()) << practising;
        EXPECT_EQ(h.reads, 0) << practising;
        std::lock_guard l(h.mu);
        if (practising) {
            EXPECT_TRUE(h.notices.empty());
            nlohmann::json failed;
            for (auto& [n, p] : h.events)
                if (n == "tarnwick:tutorial-inline-rewrite-failed") failed = p;
            EXPECT_EQ(failed.value("message", ""), why) << nlohmann::json(h.events).dump();
        } else {
            ASSERT_EQ(h.notices.size(), 1u);
            EXPECT_EQ(h.notices[0].first, why);
            EXPECT_EQ(h.notices[0].second, "inline");
        }
        nlohmann::json record;
        for (auto& [n, p] : h.events)
            if (n == "inline_rewrite_failed") record = p;
        EXPECT_EQ(record.value("failure_kind", ""), "config_error") << record.dump();
    }
}

// Dictated text routed into a rewrite: the field must be the one dictation
// recorded, in the same application; the model rewrites the field with the
// words put in at the caret while delivery replaces the field's own range.
TEST(RewriteSession, DictatedInputGoesOnlyToTheFieldItWasMeantFor) {
    const auto focus = [](std::optional<std::string> token) {
        return [token]() -> client::ClientResult<client::DictationFocus> {
            client::DictationFocus f;
            f.dictation_target_token = token;
            return f;
        };
    };
    struct Case {
        const char* name;
        DictatedInput input;
        std::function<client::ClientResult<client::DictationFocus>()> restore;
        std::optional<std::string> error;  // none: rewritten and delivered
    } cases[] = {
        {"same field", {"see you Friday", 500, 0, "tok", false}, focus("tok"), std::nullopt},
        {"both pids unknown", {"see you Friday", 0, 0, "tok", false}, focus("tok"), std::nullopt},
        {"another field now", {"see you Friday", 500, 0, "tok", false}, focus("other"), "the dictation destination changed"},
        {"no token back", {"see you Friday", 500, 0, "tok", false}, focus(std::nullopt), "the dictation destination changed"},
        {"daemon refuses",
         {"see you Friday", 500, 0, "tok", false},
         [] { return client::ClientResult<client::DictationFocus>(std::unexpected(client::ClientError::plain("gone"))); },
         "the dictation destination changed"},
        // Restored before the read, moved by the time the field was read.
        {"another field after the read",
         {"see you Friday", 500, 0, "tok", false},
         [focus, restores = std::make_shared<int>(0)] { return focus(++*restores == 1 ? "tok" : "other")(); },
         "the dictation destination changed"},
        {"another app", {"see you Friday", 600, 0, "tok", false}, focus("tok"),
         "frontmost app changed while the transcription was processing"},
        {"spoken instruction, another app", {"make it shorter", 600, 0, "tok", true}, focus("tok"),
         "frontmost app changed while the instruction was processing"},
    };
    for (auto& c : cases) {
        Harness h;
        h.field("Hi Ann,\nthe plan is fine.", 7);
        h.restore = c.restore;
        auto slot = h.sessions->acquire();
        auto err = h.sessions->run_session("transcription_chord", std::move(*slot), std::nullopt, c.input);
        // Dictation keeps the words and tells the user; the session does not.
        EXPECT_TRUE(h.notices.empty()) << c.name;
        if (c.error) {
            ASSERT_TRUE(err) << c.name;
            EXPECT_EQ(err->message, *c.error) << c.name;
            EXPECT_TRUE(h.model_calls.empty()) << c.name;
            EXPECT_TRUE(h.delivered.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(err) << c.name << ": " << err->message;
        ASSERT_EQ(h.model_calls.size(), 1u) << c.name;
        const auto& call = h.model_calls[0];
        const auto& t = call.text_slice;
        EXPECT_EQ(t.before + t.text + t.after, "Hi Ann,see you Friday\nthe plan is fine.") << c.name;
        EXPECT_NE(t.text.find("see you Friday"), std::string::npos) << c.name;
        EXPECT_EQ(call.replace_slice.before + call.replace_slice.text + call.replace_slice.after,
                  "Hi Ann,\nthe plan is fine.")
            << c.name;
        EXPECT_EQ(h.delivered.size(), 1u) << c.name;
    }
    // A spoken instruction is applied to the field as the edit pad's is.
    Harness h;
    h.field("Hi Ann,\nthe plan is fine.", 7);
    h.restore = focus("tok");
    auto slot = h.sessions->acquire();
    EXPECT_FALSE(h.sessions->run_session("tarnwick_voice_hold", std::move(*slot), std::nullopt,
                                         DictatedInput{"make it shorter", 500, 0, "tok", true}));
    ASSERT_EQ(h.model_calls.size(), 1u);
    EXPECT_EQ(h.model_calls[0].edit_instruction, std::optional<std::string>("make it shorter"));
    ASSERT_EQ(h.traces.size(), 1u);
    EXPECT_EQ(h.traces[0].first.edit_instruction, std::optional<std::string>("make it shorter"));
    EXPECT_EQ(h.traces[0].first.trigger, "tarnwick_voice_hold");
}

// What the trace record keeps of a run that wrote nothing, and of a window
// the capture excludes.
TEST(RewriteSession, TheTraceRecordKeepsOnlyWhatHappened) {
    {
        // A draft that already reads well: the answer was made, nothing written.
        Harness h;
        h.field("Hi Ann, the plan is fine.", 3);
        h.model = [](ModelCall& c) -> Result<std::string> { return c.input; };
        h.noop = true;
        EXPECT_FALSE(h.press());
        ASSERT_EQ(h.traces.size(), 1u);
        const auto& r = h.traces[0].first;
        EXPECT_EQ(r.outcome, "completed");
        EXPECT_EQ(r.generated_output, std::optional<std::string>("Hi Ann, the plan is fine."));
        EXPECT_FALSE(r.delivered_output);
        EXPECT_FALSE(r.delivered_at);
        EXPECT_FALSE(r.edit_instruction);
        EXPECT_EQ(r.metrics.value("final_write_method", ""), "noop");
    }
    {
        Harness h;
        h.field("a private draft", 3);
        auto inner = h.read;
        h.read = [inner]() -> client::ClientResult<client::InlineRead> {
            auto r = inner();
            r->field.capture_excluded = true;
            return r;
        };
        EXPECT_FALSE(h.press());
        ASSERT_EQ(h.traces.size(), 1u);
        EXPECT_TRUE(h.traces[0].second);
    }
}

TEST(RewriteSession, AccessibilityRetriesThenGoesOn) {
    Harness h;
    int calls = 0;
    h.field("some draft", 2);
    auto good = h.read;
    h.read = [&calls, good]() -> client::ClientResult<client::InlineRead> {
        if (++calls < 3) return std::unexpected(daemon_error(client::InlineErrorKind::AxNotReady, "{}"));
        return good();
    };
    EXPECT_FALSE(h.press());
    EXPECT_EQ(h.reads, 3);
    EXPECT_EQ(h.delivered.size(), 1u);
}

// Whether the model side answers a cancel with a late text or with its own
// cancelled error, the session ends quietly and writes nothing.
TEST(RewriteSession, CancelDuringTheModelCallEndsQuietly) {
    for (bool model_fails : {false, true}) {
        Harness h;
        h.tutorial = true;
        h.field("a draft to rewrite", 3);
        std::atomic<bool> in_model{false};
        h.model = [&](ModelCall& c) -> Result<std::string> {
            in_model = true;
            c.cancel->wait_for(10s);
            if (model_fails) return fail("rewrite cancelled");
            return std::string("too late");
        };
        auto slot = h.sessions->acquire();
        const auto number = slot->number();
        std::thread t([&] {
            (void)eventually([&] { return in_model.load(); }, 30s);
            h.sessions->cancel(number);
        });
        EXPECT_FALSE(h.sessions->run_session("right_shift", std::move(*slot))) << model_fails;
        t.join();
        EXPECT_TRUE(h.delivered.empty()) << model_fails;
        EXPECT_TRUE(h.notices.empty()) << model_fails;
        EXPECT_TRUE(h.uses.empty()) << "a cancelled rewrite is counted as a use";
        EXPECT_EQ(h.overlays.back(), "fade 1");
        ASSERT_EQ(h.traces.size(), 1u);
        EXPECT_EQ(h.traces[0].first.outcome, "cancelled");
        EXPECT_FALSE(h.traces[0].first.delivered_output);
        // The tutorial hears of the cancel once.
        std::vector<nlohmann::json> told;
        for (const auto& [n, p] : h.events)
            if (n == "tarnwick:tutorial-inline-rewrite-failed") told.push_back(p);
        ASSERT_EQ(told.size(), 1u) << model_fails;
        EXPECT_EQ(told[0]["kind"], "cancelled");
        EXPECT_EQ(told[0]["trigger"], "right_shift");
    }
}

// A cancel that lands while the field is read stops the session quietly
// once the read is back: nothing is written or said, and the tutorial
// hears of the cancel once, with its hint.
TEST(RewriteSession, ACancelDuringTheReadStopsQuietlyAndTellsTheTutorialOnce) {
    Harness h;
    h.tutorial = true;
    h.field("a draft to rewrite", 3);
    auto slot = h.sessions->acquire();
    const auto number = slot->number();
    auto read = h.read;
    h.read = [&h, read, number] {
        h.sessions->cancel(number);
        return read();
    };
    EXPECT_FALSE(h.sessions->run_session("right_shift", std::move(*slot)));
    EXPECT_TRUE(h.delivered.empty());
    EXPECT_TRUE(h.notices.empty());
    std::vector<nlohmann::json> told;
    for (const auto& [n, p] : h.events)
        if (n == "tarnwick:tutorial-inline-rewrite-failed") told.push_back(p);
    EXPECT_EQ(told, (std::vector<nlohmann::json>{
                        {{"trigger", "right_shift"},
                         {"kind", "cancelled"},
                         {"message", "Oops, that cancelled it. Esc and Backspace stop the rewrite. Try again!"}}}));
    ASSERT_EQ(h.traces.size(), 1u);
    EXPECT_EQ(h.traces[0].first.outcome, "cancelled");
    EXPECT_EQ(h.traces[0].first.metrics.value("cancelled", false), true);
}

// A double tap takes the tap's rewrite over for the edit pad, wherever it
// is: the session yields and writes nothing, and says nothing of a cancel
// (no Esc hint, no cancelled tutorial step), unlike a cancel by the user.
TEST(RewriteSession, ADoubleTapTakesTheSessionOverWithoutAWordOfACancel) {
    enum class When { Reading, BeforeTheFieldIsBound, ModelCall };
    for (const When when : {When::Reading, When::BeforeTheFieldIsBound, When::ModelCall}) {
        const bool while_reading = when != When::ModelCall;
        SCOPED_TRACE(when == When::Reading                 ? "while reading"
                     : when == When::BeforeTheFieldIsBound ? "after the read, before the field is bound"
                                                           : "during the model call");
        Harness h;
        h.tutorial = true;
        h.field("a draft to rewrite", 3);
        auto slot = h.sessions->acquire();
        const auto number = slot->number();
        if (when == When::BeforeTheFieldIsBound) {
            // The tutorial's start event is the last word before the bind.
            h.on_emit = [&h, number](const std::string& name) {
                if (name == "tarnwick:tutorial-inline-rewrite-started") h.sessions->supersede(number);
            };
        } else if (while_reading) {
            auto read = h.read;
            h.read = [&h, read, number] {
                h.sessions->supersede(number);
                return read();
            };
        } else {
            h.model = [&h, number](ModelCall& c) -> Result<std::string> {
                h.sessions->supersede(number);
                c.cancel->wait_for(10s);
                return std::string("too late");
            };
        }
        EXPECT_FALSE(h.sessions->run_session("right_shift", std::move(*slot)));
        EXPECT_TRUE(h.delivered.empty());
        EXPECT_TRUE(h.notices.empty());
        EXPECT_TRUE(h.uses.empty());
        for (const auto& [n, p] : h.events) EXPECT_NE(n, "tarnwick:tutorial-inline-rewrite-failed") << p.dump();
        ASSERT_EQ(h.traces.size(), 1u);
        EXPECT_EQ(h.traces[0].first.outcome, "cancelled");
        EXPECT_EQ(h.traces[0].first.metrics.value("superseded_by_double_tap", false), true);
        // The field the read held is let go by the session; once the model
        // call has it, it is the model side's to let go.
        EXPECT_EQ(h.released(), while_reading ? std::vector<std::uint64_t>{77} : std::vector<std::uint64_t>{});
    }
}

// A session cancelled during its model call ends once the call is back:
// the call works on the session's own call, timer and trace record, which
// go with the session. Here the call sees the cancel late, as a starved
// thread of a loaded machine does. The session used to end within 5 ms of
// the cancel and free that state under the call still running, and a
// double tap during a model call crashed the program.
TEST(RewriteSession, ASessionCancelledDuringItsModelCallEndsOnlyOnceTheCallIsBack) {
    for (const bool superseded : {true, false}) {
        SCOPED_TRACE(superseded ? "superseded by a double tap" : "cancelled");
        Harness h;
        h.field("a draft to rewrite", 3);
        auto slot = h.sessions->acquire();
        const auto number = slot->number();
        // Owned here and by the call: the call may outlive this test's frame.
        auto back = std::make_shared<std::atomic<bool>>(false);
        h.model = [&h, back, number, superseded](ModelCall&) -> Result<std::string> {
            if (superseded) h.sessions->supersede(number);
            else h.sessions->cancel(number);
            std::this_thread::sleep_for(300ms);
            back->store(true);
            return std::string("too late");
        };
        EXPECT_FALSE(h.sessions->run_session("right_shift", std::move(*slot)));
        EXPECT_TRUE(back->load()) << "the session ended while its model call still ran on its state";
        EXPECT_TRUE(h.delivered.empty());
        ASSERT_EQ(h.traces.size(), 1u);
        EXPECT_EQ(h.traces[0].first.outcome, "cancelled");
    }
}

// An answer waits while the key poll, behind the clock, may still hand
// over a second tap made in time: that tap, handled 200 ms after the
// window's end by the clock, still takes the session over, and nothing is
// written. The answer used to land once the clock had passed the window,
// and the double tap then opened the pad on a field already rewritten.
TEST(RewriteSession, AnAnswerWaitsForAKeyPollThatIsBehindTheClock) {
    Harness h;
    h.field("a draft to rewrite", 3);
    auto slot = h.sessions->acquire();
    const auto number = slot->number();
    const auto tapped = std::chrono::steady_clock::now();
    h.tap = [tapped](std::uint64_t) { return std::optional(tapped); };
    std::atomic<bool> behind{true};
    h.second_tap = [&behind](std::uint64_t) { return behind.load(); };
    std::thread late([&] {
        std::this_thread::sleep_until(tapped + 650ms);
        h.sessions->supersede(number);
        behind = false;
    });
    EXPECT_FALSE(h.sessions->run_session("right_shift", std::move(*slot)));
    late.join();
    EXPECT_TRUE(h.delivered.empty()) << h.delivered.front();
    ASSERT_EQ(h.traces.size(), 1u);
    EXPECT_EQ(h.traces[0].first.outcome, "cancelled");
    EXPECT_EQ(h.traces[0].first.metrics.value("superseded_by_double_tap", false), true);
}

// The test control's record of a cancelled session says so, whether the
// cancel came while the field was being read or during the model call.
TEST(RewriteSession, ACancelIsRecordedAsOneAtEveryStage) {
    for (const bool while_reading : {true, false}) {
        SCOPED_TRACE(while_reading ? "while reading" : "during the model call");
        Harness h;
        h.e2e = true;
        h.field("a draft to rewrite", 3);
        auto slot = h.sessions->acquire();
        const auto number = slot->number();
        if (while_reading) {
            auto read = h.read;
            h.read = [&h, read, number] {
                h.sessions->cancel(number);
                return read();
            };
        } else {
            h.model = [&h, number](ModelCall& c) -> Result<std::string> {
                h.sessions->cancel(number);
                c.cancel->wait_for(10s);
                return std::string("too late");
            };
        }
        (void)h.sessions->run_session("right_shift", std::move(*slot));
        EXPECT_TRUE(h.delivered.empty());
        const auto results = h.sessions->e2e_results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].value("cancelled", false), true) << results.dump();
        ASSERT_EQ(h.traces.size(), 1u);
        EXPECT_EQ(h.traces[0].first.outcome, "cancelled");
    }
}

// A session's test record is written once the session is over: a press
// made as soon as the record is read (the next trigger of a test, or a
// user's chord right after a refused tap) starts a session of its own. The
// record used to come before the session's last steps, which held its slot
// (a field never bound); under a stalled program those steps took long
// enough for the chord that followed to be skipped.
TEST(RewriteSession, APressMadeOnceTheRecordIsReadStartsASession) {
    Harness h;
    h.e2e = true;
    h.read = [] { return client::ClientResult<client::InlineRead>(std::unexpected(client::ClientError::plain("no field"))); };
    // The session's last steps are slow, as in a program stopped 300 ms of
    // every 500 ms.
    h.on_trace = [] { std::this_thread::sleep_for(300ms); };
    ASSERT_TRUE(h.sessions->trigger("right_shift"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (h.sessions->e2e_results().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(h.sessions->e2e_results().size(), 1u);
    EXPECT_TRUE(h.sessions->trigger("shortcut_chord")) << "the press was skipped: the ended session held its slot";
}

// The edit pad's hook lets go of its held field the way the session does:
// at the daemon, on a worker thread; with no daemon nothing is sent.
TEST(RewriteSession, ThePadsReleaseHookLetsGoAtTheDaemon) {
    Harness h;
    auto release = target_release(h.releases, [&h] { return client::build_client_with_token(h.daemon.port(), "tok"); });
    release(55);
    release(56);
    auto none = target_release(h.releases, []() -> client::ClientResult<client::McpClient> {
        return std::unexpected(client::ClientError::plain("no daemon"));
    });
    none(57);
    EXPECT_EQ(h.released(), (std::vector<std::uint64_t>{55, 56}));
}

TEST(RewriteSession, TriggerAdmitsOnePressAtATimeAndChecksSignInEachTime) {
    Harness h;
    h.field("draft", 1);
    std::mutex gate_mu;
    std::condition_variable gate;
    bool open = false;
    h.model = [&](ModelCall&) -> Result<std::string> {
        std::unique_lock l(gate_mu);
        (void)gate.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return open; });
        return std::string("done");
    };
    h.tutorial = true;
    h.sessions->trigger("shortcut_chord");
    ASSERT_TRUE(eventually([&] { return h.sessions->active(); }, 10s));
    EXPECT_EQ(h.quib_dismissed, 1);  // an admitted press hides the field quib
    EXPECT_FALSE(h.sessions->trigger("shortcut_chord"));  // refused: one runs
    // The edit pad and dictation find no slot either, and the tutorial
    // hears of each refusal under its trigger.
    EXPECT_FALSE(h.sessions->acquire_for("edit_mode", 1));
    EXPECT_FALSE(h.sessions->acquire_for("tarnwick_voice_hold"));
    // A quib's tap is refused the same way, and its hooks are not run.
    bool asked = false, ended = false;
    EXPECT_FALSE(h.sessions->trigger("field_quib", [&](std::uint64_t) { return asked = true; }, [&] { ended = true; }));
    EXPECT_FALSE(asked);
    {
        std::lock_guard l(h.mu);
        std::vector<std::string> busy;
        for (const auto& [name, payload] : h.events)
            if (name == "tarnwick:tutorial-inline-rewrite-busy") busy.push_back(payload.value("trigger", ""));
        EXPECT_EQ(busy, (std::vector<std::string>{"shortcut_chord", "edit_mode", "tarnwick_voice_hold", "field_quib"}));
    }
    {
        std::lock_guard l(gate_mu);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(eventually([&] { return !h.sessions->active(); }, 10s));
    EXPECT_EQ(h.delivered.size(), 1u);
    EXPECT_FALSE(ended);

    h.signed_in = false;
    const int dismissed = h.quib_dismissed;
    h.sessions->trigger("shortcut_chord");
    EXPECT_EQ(h.sign_in_shown, 1);
    // The quib's tap is a press like the key's: signed out, it shows the
    // sign-in and starts nothing.
    EXPECT_FALSE(h.sessions->trigger("field_quib", [&](std::uint64_t) { return asked = true; }, [&] { ended = true; }));
    EXPECT_EQ(h.sign_in_shown, 2);
    EXPECT_FALSE(asked);
    EXPECT_EQ(h.quib_dismissed, dismissed);  // nothing was admitted
    h.signed_in = true;  // signing in counts at the next press
    // A tap superseded meanwhile: refused by its own last word, the slot freed.
    EXPECT_FALSE(h.sessions->trigger("field_quib", [&](std::uint64_t) { asked = true; return false; }, [&] { ended = true; }));
    EXPECT_TRUE(asked);
    EXPECT_FALSE(h.sessions->active());
    EXPECT_EQ(h.quib_dismissed, dismissed);
    // Admitted: it runs, delivers, and says when it ended.
    std::atomic<bool> quib_ended{false};
    ASSERT_TRUE(h.sessions->trigger("field_quib", [](std::uint64_t) { return true; }, [&] { quib_ended = true; }));
    ASSERT_TRUE(eventually([&] { return quib_ended.load(); }, 10s));
    EXPECT_EQ(h.delivered.size(), 2u);
    h.sessions->trigger("shortcut_chord");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(h.mu);
        return h.delivered.size() >= 3;
    }, 10s));
    EXPECT_EQ(h.sign_in_shown, 2);
}

// The reads a run sees, in order (the last repeats).
void reads(Harness& h, std::vector<client::FocusedField> fields) {
    auto n = std::make_shared<std::size_t>(0);
    h.read = [fields, n]() -> client::ClientResult<client::InlineRead> {
        client::InlineRead r;
        r.field = fields[std::min((*n)++, fields.size() - 1)];
        r.target_id = 77 + *n;
        return r;
    };
}

client::FocusedField webmail(std::string value, std::optional<std::int64_t> caret) {
    client::FocusedField f;
    f.app = "chromium";
    f.role = "TextArea";
    f.aria_label = "Message Body";
    f.url = "https://mail.google.com/mail/u/0/#inbox?compose=new";
    f.pid = 900;
    f.value = std::move(value);
    f.selection_offset = caret;
    f.selection_length = 0;
    return f;
}

// A web-mail compose: an empty first read is woken and read again (a read
// that misses a draft stops the run); a reply's quote is expanded and the
// draft above it alone is rewritten.
TEST(RewriteSession, WebMailComposeIsWokenAndItsQuoteExpanded) {
    {
        Harness h;
        reads(h, {webmail("", 0), webmail("Thanks for the update, see you Monday", 0)});
        h.post = [](const std::string& path, const nlohmann::json&) -> client::ClientResult<nlohmann::json> {
            if (path == "/inline/wake-gmail") return nlohmann::json{{"ok", true}, {"outcome", "revealed_nonempty"}};
            return nlohmann::json{{"expanded", false}};
        };
        auto e = h.press();
        ASSERT_TRUE(e);
        EXPECT_NE(e->message.find("compose read stale"), std::string::npos) << e->message;
        EXPECT_TRUE(h.model_calls.empty());
        ASSERT_EQ(h.posts.size(), 1u);
        EXPECT_EQ(h.posts[0].second, (nlohmann::json{{"expected_pid", 900}}));
        EXPECT_EQ(h.released(), (std::vector<std::uint64_t>{78, 79}));  // both reads' held fields let go
    }
    {
        Harness h;
        const std::string draft = "sounds good, lets meet tuesday";
        const std::string quote = "\n\nOn Mon, 3 Mar 2025, Ann Lee <ann@example.com> wrote:\n> Can we meet this week?";
        reads(h, {webmail(draft, 0), webmail(draft + quote, 0)});
        h.post = [&](const std::string& path, const nlohmann::json&) -> client::ClientResult<nlohmann::json> {
            if (path == "/inline/expand-gmail-quote") return nlohmann::json{{"expanded", true}, {"pre_expand_text", draft}};
            return nlohmann::json::object();
        };
        EXPECT_FALSE(h.press());
        ASSERT_EQ(h.posts.size(), 1u);  // a compose with text is not woken
        EXPECT_EQ(h.posts[0].first, "/inline/expand-gmail-quote");
        ASSERT_EQ(h.model_calls.size(), 1u);
        EXPECT_EQ(h.model_calls[0].input, draft);
        EXPECT_EQ(h.model_calls[0].replace_slice.after, quote);
        EXPECT_EQ(h.model_calls[0].target_id, std::optional<std::uint64_t>(79));  // the read after the expansion
    }
    {
        // The press moved the caret to the top: the run carries it back to
        // the end of the draft, where the user left it.
        Harness h;
        const std::string draft = "sounds good, lets meet tuesday";
        const std::string quote = "\n\nOn Mon, 3 Mar 2025, Ann Lee <ann@example.com> wrote:\n> Can we meet this week?";
        const auto end = static_cast<std::int64_t>(draft.size());
        reads(h, {webmail(draft, end), webmail(draft + quote, 0)});
        h.post = [&](const std::string& path, const nlohmann::json&) -> client::ClientResult<nlohmann::json> {
            if (path == "/inline/expand-gmail-quote") return nlohmann::json{{"expanded", true}, {"pre_expand_text", draft}};
            return nlohmann::json::object();
        };
        EXPECT_FALSE(h.press());
        ASSERT_EQ(h.model_calls.size(), 1u);
        EXPECT_EQ(h.model_calls[0].input, draft);
        EXPECT_EQ(h.model_calls[0].replace_slice.after, quote);
        nlohmann::json done;
        for (auto& [n, p] : h.events)
            if (n == "inline_rewrite_completed") done = p;
        EXPECT_EQ(done.value("gmail_expand_caret_carried", false), true) << done.dump();
    }
}

// A Google document's canvas reads no text: what the user typed is
// recovered by the daemon; when nothing is, the run refuses to insert blind.
TEST(RewriteSession, DocumentCanvasPromptIsRecoveredOrTheRunRefuses) {
    auto canvas = [] {
        client::FocusedField f;
        f.app = "chromium";
        f.role = "Group";
        f.url = "https://docs.google.com/document/d/1/edit";
        f.window_title = "Plan - Google Docs";
        f.pid = 901;
        return f;
    };
    {
        Harness h;
        reads(h, {canvas()});
        h.post = [](const std::string&, const nlohmann::json&) -> client::ClientResult<nlohmann::json> {
            return nlohmann::json{{"prompt", "  write a haiku about rain \n"}};
        };
        EXPECT_FALSE(h.press());
        ASSERT_EQ(h.posts.size(), 1u);
        EXPECT_EQ(h.posts[0].first, "/inline/recover-prompt");
        EXPECT_EQ(h.posts[0].second, (nlohmann::json{{"expected_pid", 901}, {"mode", "default"}}));
        ASSERT_EQ(h.model_calls.size(), 1u);
        EXPECT_EQ(h.model_calls[0].replace_slice.kind, SliceKind::Prompt);
        EXPECT_EQ(h.model_calls[0].input, "write a haiku about rain");
    }
    {
        Harness h;
        reads(h, {canvas()});
        h.post = [](const std::string&, const nlohmann::json&) -> client::ClientResult<nlohmann::json> {
            return nlohmann::json::object();
        };
        auto e = h.press();
        ASSERT_TRUE(e);
        EXPECT_TRUE(h.model_calls.empty());
        ASSERT_EQ(h.notices.size(), 1u);
        EXPECT_EQ(h.notices[0].first, "Tarnwick couldn't read the text at your cursor. Click into the editor text and try again.");
        EXPECT_EQ(h.released().size(), 1u);
    }
}

// The edit pad's instruction: the field must still be the one the pad
// opened on, and the instruction is applied to the text it names.
TEST(RewriteSession, AnEditInstructionWorksOnTheFieldThePadOpenedOn) {
    const std::string long_text(2500, 'x'), shorter(1999, 'x');
    struct Case {
        const char* name;
        std::string value, selected, instruction;
        std::int64_t caret;
        EditRequest edit;
        std::int32_t field_pid;
        std::string role = "TextArea";
        std::optional<std::string> error;  // none: rewritten
        SliceKind kind = SliceKind::Whole;
        std::string slice = "";
    } cases[] = {
        {"the field of the pad", "Hi Ann,\nthe plan is fine.", "", "make it shorter", 7, {3, "", "", 25, 4120, 0}, 4120,
         "TextArea", std::nullopt, SliceKind::Whole, "Hi Ann,\nthe plan is fine."},
        {"an unknown pid now", "Hi Ann", "", "shorter", 2, {3, "", "", 6, 4120, 0}, 0, "TextArea",
         "the focused app changed while edit mode was open"},
        {"another app now", "Hi Ann", "", "shorter", 2, {3, "", "", 6, 4120, 0}, 4200, "TextArea",
         "the focused app changed while edit mode was open"},
        {"a selection seen at open", "Hi Ann, the plan", "the plan", "formal", 8, {3, "", "the plan", 16, 4120, 0}, 4120,
         "TextArea", std::nullopt, SliceKind::Selection, "the plan"},
        {"a selection made after the open", "Hi Ann, the plan", "the plan", "formal", 8, {3, "", "", 16, 4120, 0},
         4120, "TextArea", std::nullopt, SliceKind::Whole, "Hi Ann, the plan"},
        {"a selection the long field does not show", long_text, "", "fix the highlighted part", 0,
         {3, "", "", 2500, 4120, 0}, 4120, "TextArea",
         "Tarnwick couldn't read a highlighted selection here, but your instruction refers to one. Highlight the text "
         "first, then double-tap to edit it."},
        {"the same words in a shorter field", shorter, "", "fix the highlighted part", 0, {3, "", "", 1999, 4120, 0},
         4120, "TextArea", std::nullopt, SliceKind::Whole, shorter},
        {"an empty instruction", "Hi Ann", "", "   ", 2, {3, "", "", 6, 4120, 0}, 4120, "TextArea",
         "empty edit instruction"},
        {"no text field", "Hi Ann", "", "shorter", 2, {3, "", "", 6, 4120, 0}, 4120, "Button",
         "couldn't find the text field being edited — click into it and try again"},
        {"an inline command is no command here", "see you", "", "/t, make it formal", 3, {3, "", "", 7, 4120, 0}, 4120,
         "TextArea", std::nullopt, SliceKind::Whole, "see you"},
        // Spoken into the pad: a selection made since the open is meant, and
        // a change of app is told as the spoken instruction's.
        {"spoken, a selection made after the open", "Hi Ann, the plan", "the plan", "formal", 8,
         {3, "", "", 16, 4120, 0, true}, 4120, "TextArea", std::nullopt, SliceKind::Selection, "the plan"},
        {"spoken, another app now", "Hi Ann", "", "shorter", 2, {3, "", "", 6, 4120, 0, true}, 4200, "TextArea",
         "frontmost app changed while the instruction was processing"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.field(c.value, c.caret, c.selected);
        auto inner = h.read;
        h.read = [inner, &c]() -> client::ClientResult<client::InlineRead> {
            auto r = inner();
            r->field.pid = c.field_pid;
            r->field.role = c.role;
            return r;
        };
        c.edit.instruction = c.instruction;
        auto slot = h.sessions->acquire();
        const auto err = h.sessions->run_session("edit_mode", std::move(*slot), c.edit);
        if (c.error) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message, *c.error);
            EXPECT_TRUE(h.delivered.empty());
            EXPECT_EQ(h.released(), std::vector<std::uint64_t>{77});
            continue;
        }
        ASSERT_FALSE(err) << err->message;
        ASSERT_EQ(h.model_calls.size(), 1u);
        const auto& call = h.model_calls[0];
        EXPECT_EQ(call.replace_slice.kind, c.kind);
        EXPECT_EQ(call.replace_slice.text, c.slice);
        EXPECT_EQ(call.input, std::string(text::trim_ws(c.instruction)));
        EXPECT_EQ(call.mode, "edit");
        EXPECT_FALSE(call.command);
        EXPECT_EQ(call.spoken, c.edit.spoken);
        EXPECT_EQ(h.uses, std::vector<std::string>{"gedit|edit"});
        // The pad shows the run's progress; no caret pill.
        EXPECT_TRUE(h.overlays.empty());
        ASSERT_EQ(h.progress.size(), 4u);
        const std::string scope = c.kind == SliceKind::Selection ? "Selected text" : "This draft";
        EXPECT_EQ(h.progress[0], (nlohmann::json{{"generation", 3}, {"stage", "Reading the draft\xE2\x80\xA6"}, {"scope", nullptr}}));
        EXPECT_EQ(h.progress[1], (nlohmann::json{{"generation", 3}, {"stage", "Preparing the rewrite\xE2\x80\xA6"}, {"scope", scope}}));
        EXPECT_EQ(h.progress[2], (nlohmann::json{{"generation", 3}, {"stage", "Rewriting\xE2\x80\xA6"}, {"scope", nullptr}}));
        EXPECT_EQ(h.progress[3], (nlohmann::json{{"generation", 3}, {"stage", "Inserting the rewrite\xE2\x80\xA6"}, {"scope", nullptr}}));
    }
    // A run of the rewrite key tells no pad anything.
    Harness h;
    h.field("Hi Ann, the plan", 4);
    EXPECT_FALSE(h.press());
    EXPECT_TRUE(h.progress.empty());
    EXPECT_EQ(h.overlays.size(), 2u);  // shown and faded
}

TEST(RewriteSession, AFieldThePadLeftEmptyIsReadAgain) {
    struct Case {
        const char* name;
        std::vector<std::string> values;  // the reads in turn; the last repeats
        std::uint64_t chars_at_open;
        int reads;
        std::string slice;
        bool proceeded;
    } cases[] = {
        {"recovered on the second re-read", {"", "", "Hi Ann, see you"}, 15, 3, "Hi Ann, see you", false},
        {"cleared on purpose", {""}, 37, 5, "", true},
        {"empty at open too", {""}, 0, 1, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.read = [&h, &c]() -> client::ClientResult<client::InlineRead> {
            client::InlineRead r;
            r.field.app = "gedit";
            r.field.role = "TextArea";
            r.field.pid = 4120;
            r.field.value = c.values[std::min<std::size_t>(h.reads - 1, c.values.size() - 1)];
            r.field.selection_offset = 0;
            r.target_id = 77;
            return r;
        };
        auto slot = h.sessions->acquire();
        EXPECT_FALSE(h.sessions->run_session("edit_mode", std::move(*slot), EditRequest{1, "write it", "", c.chars_at_open, 4120, 0}));
        EXPECT_EQ(h.reads, c.reads);
        ASSERT_EQ(h.model_calls.size(), 1u);
        EXPECT_EQ(h.model_calls[0].replace_slice.text, c.slice);
        EXPECT_EQ(h.traces.at(0).first.metrics.value("edit_mode_empty_reread_proceeded", false), c.proceeded);
    }
}

TEST(RewriteSession, OurOwnWindowIsNoFieldToRewrite) {
    struct Case {
        const char* name;
        bool edit, closed_recently;
        std::optional<std::string> error;
        int chat_closed;
    } cases[] = {
        {"an edit instruction", true, false, "couldn't get back to your text field — click into it and try again", 0},
        {"the pad's residue", false, true, std::nullopt, 0},
        {"a tap in the chat", false, false, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.field("hello", 5);
        auto inner = h.read;
        h.read = [inner]() -> client::ClientResult<client::InlineRead> {
            auto r = inner();
            r->field.app = "tarnwick";
            return r;
        };
        h.pad_closed_recently = c.closed_recently;
        auto slot = h.sessions->acquire();
        const auto err = c.edit ? h.sessions->run_session("edit_mode", std::move(*slot), EditRequest{1, "shorter", "", 5, 0, 0})
                                : h.sessions->run_session("right_shift", std::move(*slot));
        EXPECT_EQ(err ? std::optional(err->message) : std::nullopt, c.error);
        EXPECT_EQ(h.chat_closed, c.chat_closed);
        EXPECT_TRUE(h.model_calls.empty());
        EXPECT_EQ(h.released(), std::vector<std::uint64_t>{77});
    }
}

// How the field is read: the flags of each read and the re-reads that a
// time-out and a click on the quib get.
TEST(RewriteSession, TheFieldIsReadAgainWhereAReadCannotBeUsed) {
    using Flags = std::vector<std::pair<bool, bool>>;
    struct Case {
        const char* name;
        std::string trigger;
        bool edit;
        std::vector<std::variant<std::string, client::InlineErrorKind>> reads;  // an app read, or a failure
        Flags flags;
        const char* metric;  // set to true, or nullptr
        bool rewritten;
    } cases[] = {
        {"a key press", "right_shift", false, {std::string("gedit")}, {{true, false}}, nullptr, true},
        {"an edit instruction reuses the pad's context", "edit_mode", true, {std::string("gedit")}, {{true, true}},
         "edit_mode_input", true},
        {"a time-out is read once more without the walk", "right_shift", false,
         {client::InlineErrorKind::DaemonTimeout, std::string("gedit")}, {{true, false}, {false, false}},
         "read_timeout_retried_lean", true},
        {"two time-outs fail", "right_shift", false,
         {client::InlineErrorKind::DaemonTimeout, client::InlineErrorKind::DaemonTimeout}, {{true, false}, {false, false}},
         "read_timeout_retried_lean", false},
        {"a quib click on our own window", "field_quib", false,
         {std::string("tarnwick"), std::string("tarnwick"), std::string("gedit")},
         {{true, false}, {true, false}, {true, false}}, "quib_read_retried", true},
        {"a quib click that never finds the field", "field_quib", false,
         {std::string("tarnwick"), std::string("tarnwick"), std::string("tarnwick"), std::string("gedit")},
         {{true, false}, {true, false}, {true, false}}, "quib_read_retried", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.read = [&h, &c]() -> client::ClientResult<client::InlineRead> {
            const auto& next = c.reads[std::min<std::size_t>(h.reads - 1, c.reads.size() - 1)];
            if (const auto* kind = std::get_if<client::InlineErrorKind>(&next))
                return std::unexpected(daemon_error(*kind, R"({"error":"timed out"})"));
            client::InlineRead r;
            r.field.app = std::get<std::string>(next);
            r.field.role = "TextArea";
            r.field.pid = 4120;
            r.field.value = "see you then";
            r.field.selection_offset = 12;
            r.target_id = 77;
            return r;
        };
        auto slot = h.sessions->acquire();
        const auto err = c.edit ? h.sessions->run_session(c.trigger, std::move(*slot), EditRequest{1, "shorter", "", 12, 4120, 0})
                                : h.sessions->run_session(c.trigger, std::move(*slot));
        EXPECT_EQ(h.read_flags, c.flags);
        EXPECT_EQ(h.model_calls.size(), c.rewritten ? 1u : 0u) << (err ? err->message : "");
        if (c.metric) {
            EXPECT_TRUE(h.traces.at(0).first.metrics.value(c.metric, false)) << c.metric;
        }
    }
}

// While the user practises, the guide is told which field the rewrite took,
// before the model is asked, and what landed in it after.
TEST(RewriteSession, DuringATutorialTheGuideHearsOfTheFieldAndOfTheLanding) {
    Harness h;
    h.tutorial = true;
    h.read = []() -> client::ClientResult<client::InlineRead> {
        client::InlineRead r;
        r.field.app = "firefox";
        r.field.role = "TextField";
        r.field.pid = 500;
        r.field.url = "https://example.org/form";
        r.field.aria_label = "Message";
        r.field.axidentifier = "msg";
        r.field.field_label = "Your message";
        r.field.window_title = "Form - Firefox";
        r.field.value = "see you at noon";
        r.field.selected_text = "noon";
        r.field.selection_offset = 11;
        r.field.selection_length = 4;
        r.target_id = 77;
        return r;
    };
    const auto err = h.press();
    ASSERT_FALSE(err) << err->message;
    std::lock_guard l(h.mu);
    std::vector<nlohmann::json> started, landed;
    for (auto& [n, p] : h.events) {
        if (n == "tarnwick:tutorial-inline-rewrite-started") started.push_back(p);
        if (n == "tarnwick:tutorial-inline-rewrite-landed") landed.push_back(p);
    }
    ASSERT_EQ(started.size(), 1u) << nlohmann::json(h.events).dump();
    EXPECT_EQ(started[0], (nlohmann::json{{"trigger", "right_shift"},
                                          {"app", "firefox"},
                                          {"role", "TextField"},
                                          {"url", "https://example.org/form"},
                                          {"aria_label", "Message"},
                                          {"axidentifier", "msg"},
                                          {"field_label", "Your message"},
                                          {"window_title", "Form - Firefox"},
                                          {"input_chars", 4},
                                          {"selected_chars", 4},
                                          {"value_chars", 15},
                                          {"infer_mode", false},
                                          {"is_text_input", true},
                                          {"is_editor", false}}));
    ASSERT_EQ(h.delivered, std::vector<std::string>{"REWRITTEN(noon)"});
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0]["trigger"], "right_shift");
    EXPECT_EQ(landed[0]["output_chars"], 15);
}

// The pill the early look showed is the session's: it is not shown twice,
// it moves to the caret the full read found, and it fades at the end.
TEST(RewriteSession, ThePillOfTheEarlyLookMovesToTheCaretTheFullReadFound) {
    Harness h;
    const auto at = [](double x) {
        client::InlineRead r;
        r.field.app = "gedit";
        r.field.role = "TextArea";
        r.field.pid = 500;
        r.field.value = "hi ann";
        r.field.selection_offset = 6;
        r.elem_rect = client::FieldRect{10, 20, 300, 30};
        r.caret_rect = client::FieldRect{x, 25, 1, 16};
        r.target_id = 77;
        return r;
    };
    h.fast_read = [&] { return client::ClientResult<client::InlineRead>(at(50)); };
    // The full read answers once the early look has shown its pill.
    h.read = [&]() -> client::ClientResult<client::InlineRead> {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard l(h.mu);
                if (!h.overlays.empty()) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        return at(120);
    };
    ASSERT_FALSE(h.press());
    std::lock_guard l(h.mu);
    EXPECT_EQ(h.overlays, (std::vector<std::string>{"show 1", "move 1 120,25", "fade 1"}));
    EXPECT_EQ(h.delivered, std::vector<std::string>{"REWRITTEN(hi ann)"});
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
