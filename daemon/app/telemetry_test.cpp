#include "daemon/app/telemetry.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "testing/fake_analytics.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace tarnwick::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(Telemetry, ScrubKeepsOnlyTheFixedTextBeforeTheFirstValue) {
    struct Case {
        std::string_view message;
        std::string_view sent;
    };
    const Case cases[] = {
        {"HNSW index save failed: disk full at /home/ann/x", "HNSW index save failed"},
        {"instance lock unavailable (permission denied); continuing", "instance lock unavailable"},
        {"Opening database db=/home/ann/.local/share/tarnwick/tarnwick.db", "Opening database db"},
        {"window \"Bank - password reset\" skipped", "window"},
        {"previous daemon recorded a runtime stall silent_s=304", "previous daemon recorded a runtime stall silent_s"},
        {"token sk-abcdef leaked?\nsecond line", "token sk-abcdef leaked?"},
        {"café: closed", "café"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_message(c.message), c.sent);
    EXPECT_LE(scrub_message(std::string(500, 'a')).size(), 200u);
    // A cut inside a multi-byte character drops the whole character.
    std::string accents(199, 'a');
    accents += "\xC3\xA9\xC3\xA9";
    EXPECT_EQ(scrub_message(accents), std::string(199, 'a'));
}

bool is_anon_id(const std::string& id) {
    if (id.size() != 41 || !id.starts_with("anon-")) return false;
    const std::string uuid = id.substr(5);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (uuid[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
        if (!dash && std::isupper(static_cast<unsigned char>(uuid[i]))) return false;
    }
    return uuid[14] == '4';
}

struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
    SteadyClock fn() const {
        return [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
    }
    void advance(std::int64_t s) { *seconds += s; }
};

TEST(Telemetry, TheIdIsReadAtMostOnceAMinute) {
    testing::TempDir tmp;
    FakeClock clock;
    auto client = std::make_shared<Client>();
    const auto file = tmp.path() / "telemetry-id.txt";
    ASSERT_TRUE(client->configure({"http://127.0.0.1:9", "key", file, "linux", 1s, clock.fn()}));
    EXPECT_FALSE(fs::exists(file)) << "configuring does not touch the id file";

    const auto first = client->distinct_id();
    EXPECT_TRUE(is_anon_id(first));
    fs::remove(file);
    clock.advance(59);
    EXPECT_EQ(client->distinct_id(), first) << "the cached id is used for a minute";
    EXPECT_FALSE(fs::exists(file));
    clock.advance(1);
    const auto second = client->distinct_id();
    EXPECT_NE(second, first);
    EXPECT_EQ(read_file(file).value(), second);

    // Another program changing the file reaches the events within a minute.
    ASSERT_TRUE(write_file_atomic(file, "shared-id"));
    clock.advance(60);
    EXPECT_EQ(client->distinct_id(), "shared-id");
}

TEST(Telemetry, TheBodyHasItsMembersInOrderAndEveryCallerValueAsText) {
    const auto text = event_body("phc_key", "daemon_boot", "anon-1",
                                 json{{"total_ms", "12"}, {"os", "mine"}, {"app_version", "9"}}, "linux 6.1");
    EXPECT_TRUE(text.starts_with(R"({"api_key":"phc_key","event":"daemon_boot","$distinct_id":"anon-1","properties":)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(,"timestamp":null})")) << text;
    const auto body = json::parse(text);
    EXPECT_FALSE(body.contains("uuid"));
    const auto& p = body["properties"];
    EXPECT_EQ(p["total_ms"], "12");
    EXPECT_EQ(p["os"], "linux 6.1");
    EXPECT_NE(p["app_version"], "9");
    EXPECT_TRUE(p["app_version"].is_string());
    EXPECT_EQ(p["$lib_version"], p["app_version"]);
    for (const auto& [k, v] : p.items()) {
        const bool number = k.starts_with("$lib_version__");
        EXPECT_EQ(v.is_number_integer(), number) << k;
        EXPECT_EQ(v.is_string(), !number) << k;
    }
    EXPECT_EQ(p["$lib_version"].get<std::string>(),
              fmt::format("{}.{}.{}", p["$lib_version__major"].get<int>(), p["$lib_version__minor"].get<int>(),
                          p["$lib_version__patch"].get<int>()));
}

TEST(Telemetry, AnalyticsKeysComeFromTheSettingsFile) {
    testing::TempDir tmp;
    auto file = tmp.path() / "config.toml";
    ASSERT_TRUE(write_file_atomic(file, "mcp_port = 3333\nanalytics_host = \"https://a.example\"\n"));
    EXPECT_EQ(read_analytics_keys(file), std::make_pair(std::string("https://a.example"), std::string()));
    EXPECT_EQ(read_analytics_keys(tmp.path() / "missing.toml"), std::make_pair(std::string(), std::string()));
}

using testing::FakeAnalytics;

TEST(Telemetry, EventReachesTheCaptureEndpointOnlyWhenConfigured) {
    testing::TempDir tmp;
    Client client;
    // Without an address nothing is on and nothing is sent.
    EXPECT_FALSE(client.configure({"", "key", tmp.path() / "id", "linux", std::chrono::seconds(5)}));
    client.capture("daemon_boot", {{"total_ms", "12"}});
    EXPECT_TRUE(client.drain(std::chrono::milliseconds(0)));
    EXPECT_FALSE(fs::exists(tmp.path() / "id"));

    FakeAnalytics peer;
    ASSERT_TRUE(client.configure({peer.address(), "phc_project", tmp.path() / "id", "linux", std::chrono::seconds(5)}));
    client.capture("daemon_runtime_stall", {{"silent_s", "304"}});
    EXPECT_TRUE(client.drain(std::chrono::seconds(10)));
    client.stop();

    auto body = peer.bodies(1).at(0);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /i/v0/e/ HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(body["api_key"], "phc_project");
    EXPECT_EQ(body["event"], "daemon_runtime_stall");
    EXPECT_EQ(body["$distinct_id"], read_file(tmp.path() / "id").value());
    EXPECT_EQ(body["properties"]["silent_s"], "304");

    client.configure({});
    EXPECT_FALSE(client.enabled());
}

TEST(Telemetry, ErrorsBecomeExceptionsOncePerPlaceAndHalfMinuteWithoutValuesOrSecrets) {
    testing::TempDir tmp;
    FakeClock clock;
    FakeAnalytics peer;
    auto client = std::make_shared<Client>();
    ASSERT_TRUE(client->configure({peer.address(), "k", tmp.path() / "id", "linux", 5s, clock.fn()}));

    // The same error at 0, 10, ..., 50 s: sent at 0 and 30 (a dropped repeat
    // does not renew the entry).
    for (int i = 0; i < 6; ++i) {
        client->report_error("tarnwick_d::search", fmt::format("HNSW index save failed: try {}", i));
        clock.advance(10);
    }
    // Another place, the same target: its own entry.
    client->report_error("tarnwick_d::search", "vector flush failed: disk full");
    // The send path never reports itself.
    client->report_error("tarnwick_core::net", "request failed: refused");
    client->report_error("tarnwick_d::telemetry", "send failed");
    // A secret before the first value is masked.
    client->report_error("tarnwick_d::auth", "refresh with sk-ant-api03-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA failed");
    ASSERT_TRUE(client->drain(10s));
    client->stop();

    auto bodies = peer.bodies(4);
    ASSERT_EQ(bodies.size(), 4u);
    std::vector<std::string> messages;
    for (const auto& b : bodies) {
        EXPECT_EQ(b["event"], "$exception");
        const auto& p = b["properties"];
        EXPECT_EQ(p["$exception_message"], p["message"]);
        EXPECT_EQ(p["$exception_type"], p["target"]);
        ASSERT_TRUE(p["$exception_list"].is_array());
        EXPECT_EQ(p["$exception_list"][0]["type"], p["target"]);
        EXPECT_EQ(p["$exception_list"][0]["value"], p["message"]);
        EXPECT_EQ(p["$exception_list"][0]["mechanism"]["synthetic"], false);
        messages.push_back(p["message"]);
    }
    EXPECT_EQ(messages[0], "HNSW index save failed");
    EXPECT_EQ(messages[1], "HNSW index save failed");
    EXPECT_EQ(messages[2], "vector flush failed");
    EXPECT_EQ(messages[3].find("AAAAAAAAAAAAAAAA"), std::string::npos) << messages[3];
    EXPECT_TRUE(messages[3].starts_with("refresh with ")) << messages[3];
}

// Through the log itself: the place is the line that logs, whatever the
// values in the text, and it travels as "$exception_source" and "location".
TEST(Telemetry, AnErrorLoggedInTheCodeCarriesItsSourceLineAndIsCountedPerLine) {
    testing::TempDir tmp;
    FakeClock clock;
    FakeAnalytics peer;
    auto client = std::make_shared<Client>();
    ASSERT_TRUE(client->configure({peer.address(), "k", tmp.path() / "id", "linux", 5s, clock.fn()}));
    client->install_error_output();
    const auto log = log::get("tarnwick_d::search");
    std::vector<int> lines;
    for (int i = 0; i < 3; ++i) {
        lines.push_back(__LINE__ + 1);
        log.error("index save failed: try {}", i);
    }
    lines.push_back(__LINE__ + 1);
    log.error("index save failed: try {}", 3);
    log::set_event_hook(log::Level::error, nullptr);
    ASSERT_TRUE(client->drain(10s));
    client->stop();

    auto bodies = peer.bodies(2);
    ASSERT_EQ(bodies.size(), 2u);
    const std::string file = "daemon/app/telemetry_test.cpp:";
    for (size_t i = 0; i < 2; ++i) {
        const auto& p = bodies[i]["properties"];
        const std::string expected = file + std::to_string(lines[i == 0 ? 0 : 3]);
        EXPECT_EQ(p["$exception_source"], expected);
        EXPECT_EQ(p["location"], expected);
        EXPECT_EQ(p["message"], "index save failed");
    }
    // Without a source the two properties are left out.
    auto plain = std::make_shared<Client>();
    FakeAnalytics peer2;
    ASSERT_TRUE(plain->configure({peer2.address(), "k", tmp.path() / "id2", "linux", 5s, clock.fn()}));
    plain->report_error("tarnwick_d::search", "flush failed");
    ASSERT_TRUE(plain->drain(10s));
    plain->stop();
    const auto p = peer2.bodies(1).at(0)["properties"];
    EXPECT_FALSE(p.contains("$exception_source"));
    EXPECT_FALSE(p.contains("location"));
}

// Warnings are reported as well as errors; information is not.
TEST(Telemetry, WarningsAndErrorsLoggedInTheCodeBecomeExceptions) {
    testing::TempDir tmp;
    FakeClock clock;
    FakeAnalytics peer;
    auto client = std::make_shared<Client>();
    ASSERT_TRUE(client->configure({peer.address(), "k", tmp.path() / "id", "linux", 5s, clock.fn()}));
    client->install_error_output();
    const auto log = log::get("tarnwick_d::capture");
    log.info("capture started: fine");
    log.warn("capture walk slow: 900 ms");
    log.error("capture write failed: disk full");
    log::set_event_hook(log::Level::warn, nullptr);
    ASSERT_TRUE(client->drain(10s));
    client->stop();
    auto bodies = peer.bodies(2);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["properties"]["message"], "capture walk slow");
    EXPECT_EQ(bodies[1]["properties"]["message"], "capture write failed");
}

// The exit's drain: a send to a peer that takes the connection and never
// answers is given up once the limit has passed, long before its own
// time-out.
TEST(Telemetry, TheExitDrainGivesUpASendThatHangs) {
    testing::TempDir tmp;
    std::uint16_t port = 0;
    const int silent = testing::listen_on_loopback(port);
    auto client = std::make_shared<Client>();
    // The send's own time-out is an hour: only the drain's limit ends it.
    ASSERT_TRUE(client->configure({"http://127.0.0.1:" + std::to_string(port), "k", tmp.path() / "id", "linux",
                                   std::chrono::hours(1)}));
    client->capture("daemon_boot", {{"open_ms", "1"}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->drain_and_stop(500ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // Stopped: later events go nowhere and cost nothing.
    client->capture("late", {});
    EXPECT_TRUE(client->drain(0ms));
    ::close(silent);
}

}  // namespace
}  // namespace tarnwick::telemetry
