// Nudge delivery: how a nudge of the daemon becomes an in-app message, the
// key names a feature-tour step shows, and the loop against the real daemon
// (gates, the feature-tour arm, the claim, a stopped and restarted daemon).
#include "gui/proactive/proactive_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>

#include "gui/handlers/test_host.h"
#include "testing/db_peek.h"
#include "testing/fake_daemon.h"
#include "testing/test_daemon.h"

namespace tarnwick::gui::proactive_delivery {
namespace {

const KeyNames kNudgeTestKeys{"right Shift", "left Alt"};

nlohmann::json nudge_element(const std::string& kind, const std::string& title, const std::string& body,
                             const nlohmann::json& meta) {
    nlohmann::json n{{"nudge_id", "n-1"}, {"kind", kind}, {"title", title}, {"body", body}};
    if (!meta.is_null()) n["meta_json"] = meta.is_string() ? meta.get<std::string>() : meta.dump();
    return n;
}

TEST(NudgeRendering, TextByKind) {
    struct Case {
        const char* what;
        nlohmann::json element;
        std::optional<std::string> text;  // nothing: skipped
    };
    const Case cases[] = {
        {"release: title and body", nudge_element("feature_release", " New ", " Body\n", nullptr), "**New**|||Body"},
        {"release: title only", nudge_element("feature_release", "New", "  ", nullptr), "**New**"},
        {"release: body only", nudge_element("feature_release", "", "Body", nullptr), "Body"},
        {"tour: both placeholders, every occurrence",
         nudge_element("feature_tour", "Day 2", "Hold {dictation_key}, then {tarnwick_key} or {tarnwick_key}", nullptr),
         "**Day 2**|||Hold left Alt, then right Shift or right Shift"},
        {"other kind: body wins", nudge_element("reminder", "Title", "Body", nullptr), "Body"},
        {"other kind: title alone without asterisks", nudge_element("reminder", "Title", "", nullptr), "Title"},
        {"empty kind stays empty", nudge_element("", "T", "B", nullptr), "B"},
        {"empty text is skipped", nudge_element("reminder", " ", "\t", nullptr), std::nullopt},
        {"no id", nlohmann::json{{"kind", "reminder"}, {"body", "B"}}, std::nullopt},
        {"empty id", nlohmann::json{{"nudge_id", ""}, {"body", "B"}}, std::nullopt},
        {"id of another type", nlohmann::json{{"nudge_id", 7}, {"body", "B"}}, std::nullopt},
        {"not an object", nlohmann::json::array({1, 2}), std::nullopt},
        {"title of another type counts as absent", nlohmann::json{{"nudge_id", "x"}, {"title", 5}, {"body", "B"}}, "B"},
    };
    for (const auto& c : cases) {
        auto r = render_nudge(c.element, kNudgeTestKeys);
        if (!c.text) {
            EXPECT_FALSE(r) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->text, *c.text) << c.what;
    }
    auto no_kind = render_nudge(nlohmann::json{{"nudge_id", "x"}, {"body", "B"}}, kNudgeTestKeys);
    ASSERT_TRUE(no_kind);
    EXPECT_EQ(no_kind->kind, "nudge");
}

TEST(NudgeRendering, CallToActionAndTagsFromMeta) {
    // Page with its own label, the slug as tutorial; all three tags.
    auto a = render_nudge(nudge_element("feature_tour", "T", "B",
                                        {{"page", " memory "}, {"cta_label", " Open it "}, {"feature_slug", " recall "},
                                         {"tour_step", ""}, {"tour_day", 3}}),
                          kNudgeTestKeys);
    ASSERT_TRUE(a && a->cta && a->tags);
    EXPECT_EQ(a->cta->label, "Open it");
    EXPECT_EQ(a->cta->page, "memory");
    EXPECT_EQ(a->cta->tutorial, "recall");
    EXPECT_EQ(a->tags->feature_slug, " recall ");  // tags are copied as they are
    EXPECT_EQ(a->tags->tour_step, "");             // an empty string is present
    EXPECT_EQ(a->tags->tour_day, 3);

    // A page without a label reads "Open in Dashboard"; a blank slug gives no tutorial.
    auto b = render_nudge(nudge_element("reminder", "", "B", {{"page", "rules"}, {"cta_label", 4}, {"feature_slug", " "}}),
                          kNudgeTestKeys);
    ASSERT_TRUE(b && b->cta);
    EXPECT_EQ(b->cta->label, "Open in Dashboard");
    EXPECT_FALSE(b->cta->tutorial);

    // Only a slug: the tutorial call.
    auto c = render_nudge(nudge_element("reminder", "", "B", {{"feature_slug", "voice"}}), kNudgeTestKeys);
    ASSERT_TRUE(c && c->cta);
    EXPECT_EQ(c->cta->label, "Watch the tutorial");
    EXPECT_EQ(c->cta->tutorial, "voice");
    EXPECT_FALSE(c->cta->page);

    // A blank page and a fractional or too large day: no call, no tags.
    for (const auto& meta : {nlohmann::json{{"page", "  "}, {"tour_day", 2.5}},
                             nlohmann::json{{"tour_day", 18446744073709551615ULL}}, nlohmann::json("not json {"),
                             nlohmann::json("[1,2]")}) {
        auto d = render_nudge(nudge_element("reminder", "", "B", meta), kNudgeTestKeys);
        ASSERT_TRUE(d) << meta.dump();
        EXPECT_FALSE(d->cta) << meta.dump();
        EXPECT_FALSE(d->tags) << meta.dump();
    }
}

TEST(NudgeRendering, KeyNamesFollowTheKeySettings) {
    shortcut_keys::KeyState keys;
    ShortcutChord chord;  // Super+Shift+G
    EXPECT_EQ(current_key_names(keys, chord, 1).tarnwick_key, "right Shift");  // never chosen
    EXPECT_EQ(current_key_names(keys, chord, 1).dictation_key, "left Alt");
    keys.modifier_key = 2;
    EXPECT_EQ(current_key_names(keys, chord, 8).tarnwick_key, "Alt Gr (right Alt)");
    EXPECT_EQ(current_key_names(keys, chord, 8).dictation_key, "right Ctrl");
    keys.modifier_enabled = false;
    EXPECT_EQ(current_key_names(keys, chord, 1).tarnwick_key, "Super+Shift+G");
    chord = ShortcutChord{false, true, true, true, "k"};
    EXPECT_EQ(current_key_names(keys, chord, 1).tarnwick_key, "Ctrl+Alt+Shift+K");
    keys.chord_enabled = false;
    EXPECT_EQ(current_key_names(keys, chord, 1).tarnwick_key, "the Tarnwick key");
}

// A ready feature-tour step as the daemon's own scheduler leaves it.
void seed_ready_nudge(const testing::DaemonHome& home, const std::string& id, const std::string& body) {
    const auto now = static_cast<long long>(std::time(nullptr));
    const std::string meta = R"({"feature_slug":"voice","tour_step":"d2","tour_day":2})";
    ASSERT_TRUE(testing::exec(home.database(),
                              "INSERT INTO nudges (nudge_id, kind, scheduled_for, title, body, status, created_at, "
                              "sent_at, meta_json) VALUES ('" + id + "', 'feature_tour', " + std::to_string(now) +
                                  ", 'Talk to it', '" + body + "', 'ready', " + std::to_string(now) + ", " +
                                  std::to_string(now) + ", '" + meta + "')"));
}

std::vector<nlohmann::json> delivered_messages(handlers::test::RecordingHost& host) {
    std::lock_guard l(host.m);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : host.events)
        if (event == "tarnwick:message") out.push_back(payload);
    return out;
}

struct DeliveryRig {
    testing::DaemonHome home;
    std::unique_ptr<testing::TestDaemon> daemon = std::make_unique<testing::TestDaemon>(home);
    handlers::test::RecordingHost host;
    messages::MessageHub hub{&host};
    std::atomic<bool> onboarded{true};
    std::atomic<bool> signed_in{true};
    std::atomic<int> connects{0};
    std::uint16_t port = daemon->port.value_or(0);
    std::string token = daemon->token;

    Deps deps() {
        Deps d;
        d.connect = [this] {
            ++connects;
            return client::build_client_with_token(port, token);
        };
        d.onboarding_complete = [this] { return onboarded.load(); };
        d.signed_in_at_launch = [this] { return signed_in.load(); };
        d.key_names = [] { return kNudgeTestKeys; };
        d.can_show = [this] { return hub.can_show(); };
        d.deliver = [this](const RenderedNudge& n) { hub.post(n.text, n.kind, n.cta, n.tags); };
        return d;
    }
    // A window's page starts listening to in-app messages.
    void page_listens() {
        host.set_listening_in("dashboard", "tarnwick:message", true);
        hub.listening("dashboard", "tarnwick:message");
    }
    std::string status_of(const std::string& id) {
        return testing::first_text(home.database(), ("SELECT status FROM nudges WHERE nudge_id='" + id + "'").c_str())
            .value_or("(none)");
    }
};

TEST(NudgeDeliveryLoop, ClaimsAndDeliversAReadyNudgeOnceBehindItsGates) {
    DeliveryRig rig;
    ASSERT_TRUE(rig.daemon->port) << rig.daemon->why();
    seed_ready_nudge(rig.home, "tour-d2", "Hold {dictation_key} and speak");

    // Before onboarding is done, when the program started signed out, and
    // while no window shows in-app messages, nothing is asked of the daemon
    // at all: the nudge stays unseen for the day a window can show it.
    Delivery gated(rig.deps());
    rig.onboarded = false;
    gated.run_cycle();
    rig.onboarded = true;
    rig.signed_in = false;
    gated.run_cycle();
    rig.signed_in = true;
    gated.run_cycle();
    EXPECT_EQ(rig.connects, 0);
    EXPECT_FALSE(gated.feature_tour_armed());
    EXPECT_EQ(rig.status_of("tour-d2"), "ready");
    EXPECT_TRUE(delivered_messages(rig.host).empty());

    rig.page_listens();
    Delivery loop(rig.deps());
    loop.run_cycle();
    EXPECT_TRUE(loop.feature_tour_armed());
    EXPECT_EQ(rig.status_of("tour-d2"), "seen");
    auto shown = delivered_messages(rig.host);
    auto it = std::find_if(shown.begin(), shown.end(), [](const nlohmann::json& m) {
        return m.value("text", "") == "**Talk to it**|||Hold left Alt and speak";
    });
    ASSERT_NE(it, shown.end()) << nlohmann::json(shown).dump();
    EXPECT_EQ((*it)["source"], "feature_tour");
    EXPECT_EQ((*it)["cta"], (nlohmann::json{{"label", "Watch the tutorial"}, {"tutorial", "voice"}}));
    EXPECT_EQ((*it)["tags"], (nlohmann::json{{"feature_slug", "voice"}, {"tour_step", "d2"}, {"tour_day", 2}}));
    // The daemon keeps the text the user was shown.
    EXPECT_EQ(testing::first_text(rig.home.database(),
                                  "SELECT json_extract(meta_json, '$.delivery.text') FROM nudges WHERE nudge_id='tour-d2'"),
              "**Talk to it**|||Hold left Alt and speak");

    // The claimed nudge is not listed again, so it is not shown twice; the
    // arm is not repeated.
    const int before = rig.connects;
    loop.run_cycle();
    EXPECT_EQ(rig.connects, before + 1);  // the poll only
    auto again = delivered_messages(rig.host);
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [&](const nlohmann::json& m) { return m.value("text", "") == (*it)["text"].get<std::string>(); }),
              1);
}

// Every 30 s the loop asks for the nudges ready: the daemon proves itself
// to the loop once, and each poll after that is the one request.
TEST(NudgeDeliveryLoop, EachPollIsOneRequestOnceTheDaemonProvedItself) {
    testing::FakeDaemon daemon("tok");
    if (!listener_proof::listener_socket(daemon.port()))
        GTEST_SKIP() << "the kernel's socket report cannot be asked here";
    daemon.on("/feature-tour/arm", testing::DaemonReply{200, R"({"newly_armed":false})"});
    daemon.on("/nudges/ready-unseen", testing::DaemonReply{200, R"({"nudges":[]})"});
    Deps d;
    d.connect = [port = daemon.port()] { return client::build_client_with_token(port, "tok"); };
    d.onboarding_complete = [] { return true; };
    d.signed_in_at_launch = [] { return true; };
    Delivery loop(std::move(d));
    for (int i = 0; i < 4; ++i) loop.run_cycle();
    EXPECT_TRUE(loop.feature_tour_armed());
    EXPECT_EQ(loop.failure_count(), 0u);
    EXPECT_EQ(daemon.requests_to("/nudges/ready-unseen").size(), 4u);
    EXPECT_EQ(daemon.requests_to("/health").size(), 1u) << "the daemon proves itself once";
}

TEST(NudgeDeliveryLoop, CountsCyclesWithoutADaemonAndRecoversWhenItReturns) {
    DeliveryRig rig;
    ASSERT_TRUE(rig.daemon->port) << rig.daemon->why();
    rig.page_listens();
    Delivery loop(rig.deps());
    ASSERT_TRUE(rig.daemon->stop());
    rig.daemon.reset();
    for (std::uint32_t i = 1; i <= 3; ++i) {
        loop.run_cycle();
        EXPECT_EQ(loop.failure_count(), i);
    }
    EXPECT_FALSE(loop.feature_tour_armed());  // arming is tried again next time

    // The daemon comes back on its port with a nudge waiting.
    rig.daemon = std::make_unique<testing::TestDaemon>(
        rig.home, std::map<std::string, std::string>{{"TARNWICK_MCP_PORT", std::to_string(rig.port)}});
    ASSERT_TRUE(rig.daemon->port) << rig.daemon->why();
    seed_ready_nudge(rig.home, "tour-back", "Welcome back");
    loop.run_cycle();
    EXPECT_EQ(loop.failure_count(), 0u);
    EXPECT_TRUE(loop.feature_tour_armed());
    EXPECT_EQ(rig.status_of("tour-back"), "seen");
}

}  // namespace
}  // namespace tarnwick::gui::proactive_delivery
