#include "gui/shell/analytics_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "gui/shell/analytics_outbox.h"
#include "testing/fake_analytics.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::analytics {
namespace {

using nlohmann::json;
using tarnwick::testing::FakeAnalytics;

struct Rig {
    tarnwick::testing::TempDir tmp;
    FakeAnalytics service;
    std::optional<FakeAnalytics> relay;
    std::string service_base = service.base();
    std::string relay_base;
    json launch = json::object();

    CaptureOptions options() {
        CaptureOptions o;
        o.settings = [this]() -> std::optional<AnalyticsSettings> {
            return AnalyticsSettings{"phc_test", service_base, relay_base};
        };
        o.data_dir = [this] { return tmp.path(); };
        o.distinct_id = [] { return std::string("anon-1"); };
        o.launch_properties = [this] { return launch; };
        o.app_version = "1.2.3";
        o.request_timeout = std::chrono::milliseconds(2000);
        return o;
    }
    void with_relay() {
        relay.emplace();
        relay_base = relay->base();
    }
    std::filesystem::path outbox() const { return tmp.path() / kOutboxFile; }
};

TEST(AnalyticsCapture, EnvelopeCarriesTheLaunchTheCallersAndTheBuiltInProperties) {
    Rig rig;
    Analytics a(rig.options());
    struct Row {
        json launch, props, expected;
    };
    const std::vector<Row> rows = {
        {json::object(), {{"k", 1}}, {{"k", 1}, {"app_version", "1.2.3"}, {"os", "linux"}}},
        // Not an object: only the built-in properties.
        {{{"aquarium_redesign", false}}, json::array({1, 2}),
         {{"aquarium_redesign", false}, {"app_version", "1.2.3"}, {"os", "linux"}}},
        {json::object(), "text", {{"app_version", "1.2.3"}, {"os", "linux"}}},
        // The caller's os and app_version give way; its aquarium_redesign wins.
        {{{"aquarium_redesign", false}}, {{"os", "x"}, {"app_version", "9"}, {"aquarium_redesign", true}},
         {{"aquarium_redesign", true}, {"app_version", "1.2.3"}, {"os", "linux"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.props.dump());
        rig.launch = r.launch;
        auto e = a.build_event("ev", r.props);
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)["properties"], r.expected);
        EXPECT_EQ((*e)["api_key"], "phc_test");
        EXPECT_EQ((*e)["event"], "ev");
        EXPECT_EQ((*e)["distinct_id"], "anon-1");
        EXPECT_EQ((*e)["uuid"].get<std::string>().size(), 36u);
    }
    EXPECT_NE((*a.build_event("ev", {}))["uuid"], (*a.build_event("ev", {}))["uuid"]);
}

TEST(AnalyticsCapture, TheRelayIsTriedFirstAndTheServiceGetsTheDirectCopy) {
    Rig rig;
    rig.with_relay();
    Analytics a(rig.options());
    auto e = *a.build_event("ev", {{"k", "v"}});

    rig.relay->answer("/capture/", 503);
    EXPECT_EQ(a.send_event(e), SendOutcome::Sent);
    auto at_relay = rig.relay->bodies_to("/capture/", 1);
    auto at_service = rig.service.bodies_to("/capture/", 1);
    ASSERT_EQ(at_relay.size(), 1u);
    ASSERT_EQ(at_service.size(), 1u);
    EXPECT_EQ(at_relay[0], e);
    EXPECT_FALSE(at_relay[0]["properties"].contains("telemetry_route"));
    EXPECT_EQ(at_service[0]["properties"]["telemetry_route"], "direct");
    EXPECT_EQ(at_service[0]["uuid"], e["uuid"]);

    // A relay that accepts ends the attempt there.
    rig.relay->answer("/capture/", 200);
    EXPECT_EQ(a.send_event(e), SendOutcome::Sent);
    EXPECT_EQ(rig.service.bodies_to("/capture/").size(), 1u);

    // The last endpoint's answer decides.
    struct Row {
        int relay, service;
        bool service_down;
        SendOutcome expected;
    };
    for (auto r : {Row{400, 200, true, SendOutcome::Failed}, Row{503, 413, false, SendOutcome::Rejected},
                   Row{400, 400, false, SendOutcome::Rejected}, Row{400, 500, false, SendOutcome::Failed}}) {
        SCOPED_TRACE(std::to_string(r.relay) + "/" + std::to_string(r.service));
        rig.relay->answer("/capture/", r.relay);
        rig.service.answer("/capture/", r.service);
        if (r.service_down) rig.service.go_down();
        EXPECT_EQ(a.send_event(e), r.expected);
        rig.service.come_back();
    }
}

TEST(AnalyticsCapture, EventsKeptWhileTheServiceIsDownArriveWhenItReturns) {
    Rig rig;
    Analytics a(rig.options());
    rig.service.go_down();
    a.capture("first", {{"n", 1}});
    a.capture("second", {{"n", 2}});
    ASSERT_TRUE(a.wait_idle(std::chrono::seconds(10)));

    auto kept = read_outbox(rig.outbox(), std::chrono::system_clock::now());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["event"], "first");
    EXPECT_EQ(kept[0]["properties"]["telemetry_queued"], true);
    EXPECT_TRUE(parse_rfc3339(kept[0]["timestamp"].get<std::string>()));
    struct stat st {};
    ASSERT_EQ(::stat(rig.outbox().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    rig.service.come_back();
    a.capture("third", {{"n", 3}});
    auto got = rig.service.bodies_to("/capture/", 3);
    ASSERT_TRUE(a.wait_idle(std::chrono::seconds(10)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["event"], "third");
    EXPECT_EQ(got[1]["event"], "first");
    EXPECT_EQ(got[2]["event"], "second");
    // The replayed events still say they waited.
    EXPECT_EQ(got[1]["properties"]["telemetry_queued"], true);
    EXPECT_TRUE(got[1].contains("timestamp"));
    EXPECT_FALSE(got[0]["properties"].contains("telemetry_queued"));
    EXPECT_FALSE(std::filesystem::exists(rig.outbox()));

    // A refused event is dropped, never kept.
    rig.service.answer("/capture/", 400);
    a.capture("refused", {});
    ASSERT_TRUE(a.wait_idle(std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(rig.outbox()));
}

TEST(AnalyticsCapture, FlushKeepsAnEventTheServiceDoesNotAnswerInTime) {
    Rig rig;
    // A port that takes the connection but never answers.
    std::uint16_t port = 0;
    int silent = tarnwick::testing::listen_on_loopback(port);
    rig.service_base = "http://127.0.0.1:" + std::to_string(port);
    // Requests that would wait an hour: only the flush's own limit ends it.
    auto o = rig.options();
    o.request_timeout = std::chrono::hours(1);
    Analytics a(std::move(o));
    a.flush_with_timeout("app_quit", {{"source", "tray"}}, std::chrono::milliseconds(300));
    auto kept = read_outbox(rig.outbox(), std::chrono::system_clock::now());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["event"], "app_quit");
    ::close(silent);

    // Delivered at once: nothing kept.
    rig.service_base = rig.service.base();
    std::filesystem::remove(rig.outbox());
    a.flush_with_timeout("app_quit", {}, std::chrono::milliseconds(900));
    EXPECT_EQ(rig.service.bodies_to("/capture/", 1).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(rig.outbox()));
}

TEST(AnalyticsCapture, StopCutsOffASendAndKeepsWhatWasNotDelivered) {
    Rig rig;
    std::uint16_t port = 0;
    int silent = tarnwick::testing::listen_on_loopback(port);
    rig.service_base = "http://127.0.0.1:" + std::to_string(port);
    // A send that would wait an hour: only the stop ends it.
    auto o = rig.options();
    o.request_timeout = std::chrono::hours(1);
    Analytics a(std::move(o));
    a.capture("one", {});
    a.capture("two", {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a.stop();
    auto kept = read_outbox(rig.outbox(), std::chrono::system_clock::now());
    ASSERT_EQ(kept.size(), 2u);
    // After the stop an event goes straight to the outbox.
    a.capture("three", {});
    EXPECT_EQ(read_outbox(rig.outbox(), std::chrono::system_clock::now()).size(), 3u);
    ::close(silent);
}

TEST(AnalyticsCapture, NothingIsSentWithoutSettingsOrUnderATest) {
    Rig rig;
    auto o = rig.options();
    o.settings = [] { return std::optional<AnalyticsSettings>(); };
    Analytics off(std::move(o));
    EXPECT_FALSE(off.enabled());
    off.capture("ev", {});
    off.flush_with_timeout("ev", {}, std::chrono::milliseconds(100));

    auto t = rig.options();
    t.e2e_mode = true;
    Analytics e2e(std::move(t));
    e2e.capture("app_quit", {});
    for (int i = 0; i < 300; ++i) e2e.capture("transcription_chunk", {{"i", i}});
    auto ring = e2e.e2e_records();
    ASSERT_EQ(ring.size(), 256u);
    EXPECT_EQ(ring.front()["seq"], 45);
    EXPECT_EQ(ring.front()["i"], 44);
    EXPECT_EQ(ring.back()["seq"], 300);
    EXPECT_EQ(ring.back()["event"], "transcription_chunk");
    EXPECT_TRUE(ring.back()["t_ms"].is_number());

    EXPECT_TRUE(rig.service.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.outbox()));
}

TEST(AnalyticsCapture, SettingsReadTheServiceAndTheOptionalRelay) {
    tarnwick::testing::TempDir tmp;
    auto file = tmp.path() / "config.toml";
    struct Row {
        std::string toml;
        std::optional<std::pair<std::string, std::string>> bases;
    };
    const std::vector<Row> rows = {
        {"analytics_host = \"eu.example/\"\nanalytics_project_key = \"k\"\n", {{"https://eu.example", ""}}},
        {"analytics_host = \"http://127.0.0.1:9\"\nanalytics_project_key = \"k\"\ntelemetry_relay_host = "
         "\"relay.example\"\n",
         {{"http://127.0.0.1:9", "https://relay.example"}}},
        {"analytics_host = \"eu.example\"\n", std::nullopt},
        {"analytics_project_key = \"k\"\ntelemetry_relay_host = \"relay.example\"\n", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.toml);
        ASSERT_TRUE(write_file_atomic(file, r.toml));
        auto c = read_analytics_settings(file);
        ASSERT_EQ(c.has_value(), r.bases.has_value());
        if (!c) continue;
        EXPECT_EQ(c->service_base, r.bases->first);
        EXPECT_EQ(c->relay_base, r.bases->second);
    }
}

}  // namespace
}  // namespace tarnwick::gui::analytics
