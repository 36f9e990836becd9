// The test-control listener: port rule, request reading, the documents, the
// routes, and the listener over a real loopback connection.
#include "gui/e2e/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/desktop/app_version.h"

#include <thread>

#include "gui/handlers/test_host.h"

namespace tarnwick::gui::e2e {
namespace {

TEST(ControlPort, ValueRule) {
    const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
        {std::nullopt, 3399}, {"", 3399},      {"  +4000 ", 4000}, {"70000", 3399}, {"abc", 3399},
        {"+", 3399},          {"12a", 3399},   {"0", 0},           {"-5", 3399},    {"65535", 65535},
        {"\t8080\n", 8080},   {"++1", 3399},
    };
    for (const auto& [value, port] : cases) EXPECT_EQ(control_port(value), port) << value.value_or("<unset>");
}

// Writes `parts` into one end of a socket pair (optionally half-closing it)
// and reads a request from the other end.
Result<ControlRequest> read_written(const std::vector<std::string>& parts, bool half_close = true) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
        for (const auto& p : parts) {
            (void)::send(sv[1], p.data(), p.size(), MSG_NOSIGNAL);
            if (parts.size() > 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (half_close) ::shutdown(sv[1], SHUT_WR);
    });
    auto r = read_request(sv[0]);
    writer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return r;
}

TEST(ControlRequestReading, HeadersBodiesAndFaults) {
    const std::string whole = "POST /emit?x=1&y HTTP/1.1\r\ncontent-length: 5\r\nX: y\r\n\r\nhello";
    // One write, or one byte per write: the same request.
    std::vector<std::string> bytes;
    for (char c : whole) bytes.emplace_back(1, c);
    for (const auto& parts : {std::vector<std::string>{whole}, bytes}) {
        auto r = read_written(parts);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->method, "POST");
        EXPECT_EQ(r->path, "/emit");
        EXPECT_EQ(r->query, "x=1&y");
        EXPECT_EQ(r->body, "hello");
    }

    struct Case {
        const char* what;
        std::string raw;
        std::string body;
    };
    const Case cases[] = {
        {"a length with a trailing letter counts as 0", "POST /m HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", ""},
        {"a later length replaces an earlier one", "POST /m HTTP/1.1\r\nContent-Length: 2\r\nCONTENT-LENGTH: 4\r\n\r\nhello", "hell"},
        {"a short body ends with the half-close", "POST /m HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc", "abc"},
        {"a pipelined second request is dropped",
         "POST /m HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /health HTTP/1.1\r\n\r\n", "ok"},
        {"no length: no body", "GET /lifecycle?since=3 HTTP/1.1\r\n\r\nignored", ""},
    };
    for (const auto& c : cases) {
        auto r = read_written({c.raw});
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->body, c.body) << c.what;
    }

    // A request line without a target reaches the routes with an empty path.
    auto bare = read_written({"GET\r\n\r\n"});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "");

    auto closed = read_written({"GET /health HTTP/1.1\r\nHost: x\r\n"});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "connection closed before headers");
    auto huge = read_written({"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a')});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "headers too large");
}

struct ControlRig {
    handlers::test::RecordingHost host;
    std::shared_ptr<ObservationSlot> slot = std::make_shared<ObservationSlot>();
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    ControlDeps deps() {
        ControlDeps d;
        d.host = &host;
        d.onboarding_done = [] { return true; };
        d.onboarding_record = [] { return nlohmann::json{{"signin", true}}; };
        d.window_visible = [](const std::string& label) -> std::optional<bool> {
            if (label == "onboarding") return false;
            return std::nullopt;
        };
        d.health_report = [] { return nlohmann::json{{"state", "healthy"}}; };
        d.daemon_accessibility = []() -> std::optional<nlohmann::json> { return std::nullopt; };
        d.observations = slot;
        d.now = [this] { return clock; };
        return d;
    }
};

ControlResponse ask(const ControlDeps& d, const std::string& method, const std::string& path, const std::string& body = "") {
    return route(ControlRequest{method, path, "", body}, d);
}

TEST(ControlRoutes, AnswersAndErrors) {
    ControlRig rig;
    auto d = rig.deps();

    auto health = ask(d, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body["ok"], true);
    EXPECT_EQ(health.body["ax_trusted"], true);
    EXPECT_EQ(health.body["onboarding_done"], true);
    EXPECT_EQ(health.body["pid"], static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(health.body["version"], std::string(app_version::APP_VERSION));

    struct Case {
        const char* method;
        const char* path;
        std::string body;
        std::uint16_t status;
        nlohmann::json reply;  // null: only the status is checked
    };
    const Case cases[] = {
        {"GET", "/Health", "", 404, {{"error", "no such route"}}},
        {"HEAD", "/health", "", 404, {{"error", "no such route"}}},
        {"POST", "/health", "", 404, {{"error", "no such route"}}},
        {"GET", "/message", "", 404, {{"error", "no such route"}}},
        {"GET", "/health/", "", 404, {{"error", "no such route"}}},
        {"POST", "/emit", R"({"event":"health-status","payload":{"state":"degraded"}})", 200, {{"emitted", "health-status"}}},
        {"POST", "/emit", R"({"event":7})", 400, {{"error", "not an event the harness may emit: "}}},
        {"POST", "/emit", R"({"event":"tarnwick:message"})", 400,
         {{"error", "not an event the harness may emit: tarnwick:message"}}},
        {"POST", "/message", R"({"text":"   "})", 400, {{"error", "text required"}}},
        {"POST", "/message", R"({"text":5})", 400, {{"error", "text required"}}},
        {"POST", "/message", R"({"text":" Hello ","source":"e2e"})", 200, {{"sent", true}}},
        {"POST", "/message", "{nope", 400, nullptr},
    };
    for (const auto& c : cases) {
        auto r = ask(d, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        if (!c.reply.is_null()) {
            EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
        }
    }
    auto bad = ask(d, "POST", "/emit", "{nope");
    EXPECT_TRUE(bad.body["error"].get<std::string>().starts_with("bad json: ")) << bad.body;

    // Exactly the two allowed sends reached the pages.
    std::lock_guard l(rig.host.m);
    ASSERT_EQ(rig.host.events.size(), 2u);
    EXPECT_EQ(rig.host.events[0].first, "health-status");
    EXPECT_EQ(rig.host.events[0].second, (nlohmann::json{{"state", "degraded"}}));
    EXPECT_EQ(rig.host.events[1].first, "tarnwick:message");
    EXPECT_EQ(rig.host.events[1].second["text"], "Hello");
    EXPECT_EQ(rig.host.events[1].second["source"], "e2e");
}

// The latest rewrite prompt, only when newer than the number the harness
// has seen.
TEST(ControlRoutes, PromptSinceANumber) {
    ControlRig rig;
    auto d = rig.deps();
    std::optional<nlohmann::json> latest;
    d.prompt_since = [&](std::uint64_t since) -> std::optional<nlohmann::json> {
        if (!latest || (*latest)["seq"].get<std::uint64_t>() <= since) return std::nullopt;
        return latest;
    };
    auto get = [&](const std::string& query) { return route(ControlRequest{"GET", "/prompt", query, ""}, d); };
    EXPECT_EQ(get("").body, (nlohmann::json{{"prompt", nullptr}}));
    latest = nlohmann::json{{"seq", 2}, {"user_text", "second draft"}};
    struct Case {
        std::string query;
        std::uint16_t status;
        nlohmann::json prompt;
    } cases[] = {
        {"", 200, {{"seq", 2}, {"user_text", "second draft"}}},
        {"since=1", 200, {{"seq", 2}, {"user_text", "second draft"}}},
        {"since=2", 200, nullptr},
        {"since=9&x=1", 200, nullptr},
        {"since=", 400, nullptr},
        {"since=-1", 400, nullptr},
        {"since=2x", 400, nullptr},
    };
    for (const auto& c : cases) {
        auto r = get(c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        if (c.status == 200) EXPECT_EQ(r.body["prompt"], c.prompt) << c.query;
        else EXPECT_TRUE(r.body.contains("error")) << c.query;
    }
}

TEST(ControlRoutes, LifecycleCarriesTheLatestOnboardingObservation) {
    ControlRig rig;
    auto d = rig.deps();
    auto before = ask(d, "GET", "/lifecycle");
    EXPECT_EQ(before.status, 200);
    EXPECT_TRUE(before.body["onboarding_ui"].is_null());
    EXPECT_TRUE(before.body["daemon_accessibility"].is_null());  // the daemon did not answer
    EXPECT_EQ(before.body["onboarding_visible"], false);
    EXPECT_EQ(before.body["platform"], "linux");
    EXPECT_EQ(before.body["schema"], 1);
    EXPECT_EQ(before.body["health"], (nlohmann::json{{"state", "healthy"}}));
    EXPECT_EQ(before.body["onboarding"], (nlohmann::json{{"signin", true}}));
    EXPECT_TRUE(before.body["executable"].is_string());

    OnboardingObservation o;
    o.beat = "consent";
    o.wild_reps = 3;
    rig.slot->put(o, rig.clock);
    rig.clock += std::chrono::milliseconds(40);
    auto first = ask(d, "GET", "/lifecycle").body["onboarding_ui"];
    rig.clock += std::chrono::milliseconds(250);
    auto second = ask(d, "GET", "/lifecycle").body["onboarding_ui"];
    EXPECT_EQ(first["age_ms"], 40);
    EXPECT_EQ(second["age_ms"], 290);
    EXPECT_EQ(first["state"], second["state"]);
    EXPECT_EQ(first["state"], (nlohmann::json{{"beat", "consent"},
                                              {"permission", ""},
                                              {"signedIn", false},
                                              {"booted", false},
                                              {"demoStage", ""},
                                              {"wildReps", 3},
                                              {"accessNextDisabled", nullptr}}));
}

ControlResponse ask_q(const ControlDeps& d, const std::string& method, const std::string& path,
                      const std::string& query, const std::string& body = "") {
    return route(ControlRequest{method, path, query, body}, d);
}

TEST(ControlRoutes, FeatureRoutesAnswerWhenWiredAndAreAbsentOtherwise) {
    const std::pair<const char*, const char*> feature_routes[] = {
        {"GET", "/dictation"},       {"GET", "/aquarium"},      {"GET", "/outcomes"}, {"GET", "/guide"},
        {"POST", "/aquarium/open"}, {"POST", "/chat"},          {"POST", "/rewrite"}, {"POST", "/dictation/enable"},
        {"POST", "/edit"},          {"POST", "/dictation/press"}, {"GET", "/quib"},   {"GET", "/prompt"},
        {"POST", "/guide"},
    };
    ControlRig rig;
    const auto bare = rig.deps();
    for (const auto& [method, path] : feature_routes) {
        auto r = ask(bare, method, path, "{}");
        EXPECT_EQ(r.status, 404) << method << " " << path;
        EXPECT_EQ(r.body, (nlohmann::json{{"error", "no such route"}})) << method << " " << path;
    }

    // The features wired in.
    auto d = rig.deps();
    std::vector<std::string> calls;
    std::uint64_t runs = 4;
    bool dictation = false;
    d.last_seq = [&] { return runs; };
    d.taps_seen = [] { return std::uint64_t{7}; };
    d.deliveries_in_progress = [] { return std::uint64_t{2}; };
    d.rewrite_tap = [&](const std::string& source) {
        calls.push_back("tap " + source);
        ++runs;
    };
    d.open_chat = [&](const std::optional<std::string>& a, const std::string& source) {
        calls.push_back("open " + a.value_or("-") + " " + source);
    };
    d.open_chat_prefill = [&](const std::string& text, const std::string& source) {
        calls.push_back("prefill " + text + " " + source);
    };
    d.dictation_enabled = [&] { return dictation; };
    d.set_dictation_enabled = [&](bool on) { dictation = on; };
    d.inline_sessions = [] {
        return nlohmann::json::array({{{"seq", 1u}, {"ok", true}}, {{"seq", 2u}, {"ok", false}}});
    };
    d.aquarium_snapshot = [] {
        return nlohmann::json{{"mode", "docked"}, {"notes", {1, 2}}, {"window", {{"hit_rects", {1}}, {"w", 3}}}};
    };
    d.aquarium_dock = [] { return nlohmann::json{{"x", 10}}; };
    d.window_visible = [](const std::string& label) -> std::optional<bool> {
        if (label == "companion-chat") return true;
        return std::nullopt;
    };
    d.panel_position = [] { return std::string("bottom-left"); };
    d.edit_rewrite = [&](const std::string& instruction) { calls.push_back("edit " + instruction); };
    d.guide_show = [&](const nlohmann::json& body) {
        calls.push_back("guide " + body.dump());
        return !(body.is_object() && body.value("visible", true) == false);
    };
    d.routes.add("GET", "/health", [](const ControlRequest&) { return ControlResponse{200, {{"taken", true}}}; });

    struct Case {
        const char* method;
        const char* path;
        std::string query, body;
        std::uint16_t status;
        nlohmann::json reply;
    };
    const Case cases[] = {
        {"POST", "/rewrite", "", "", 200, {{"started", true}, {"seq_before", 4}}},
        {"POST", "/chat", "", R"({"text":"  hello there "})", 200, {{"sent", true}}},
        {"POST", "/chat", "", R"({"text":"   "})", 400, {{"error", "text required"}}},
        {"POST", "/aquarium/open", "", "", 200, {{"opened", false}}},
        {"POST", "/aquarium/open", "", R"({"attachment":"a.txt"})", 200, {{"opened", false}}},
        {"POST", "/dictation/enable", "", "", 200, {{"enabled", true}}},
        {"GET", "/outcomes", "", "", 200, {{"outcomes", {{{"seq", 1u}, {"ok", true}}, {{"seq", 2u}, {"ok", false}}}}}},
        {"GET", "/outcomes", "since=1", "", 200, {{"outcomes", {{{"seq", 2u}, {"ok", false}}}}}},
        {"GET", "/outcomes", "since=2", "", 200, {{"outcomes", nlohmann::json::array()}}},
        {"GET", "/aquarium", "", "", 200,
         {{"mode", "docked"}, {"notes", {1, 2}}, {"window", {{"hit_rects", {1}}, {"w", 3}}}, {"panel_visible", true}}},
        {"POST", "/edit", "", "{x", 400, nullptr},
        {"POST", "/edit", "", "{}", 400, {{"error", "instruction required"}}},
        {"POST", "/edit", "", R"({"instruction":"  shorter  ","pid":"12"})", 200, {{"started", true}, {"seq_before", 5}}},
        {"POST", "/guide", "", "[1", 400, nullptr},
        {"POST", "/guide", "", R"({"visible":false})", 200, {{"visible", false}}},
        {"POST", "/guide", "", R"({"message":{"msg":"hi"}})", 200, {{"visible", true}}},
        {"GET", "/health", "", "", 200, {{"taken", true}}},
        {"GET", "/chat", "", "", 404, {{"error", "no such route"}}},
    };
    for (const auto& c : cases) {
        auto r = ask_q(d, c.method, c.path, c.query, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        if (!c.reply.is_null()) {
            EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"tap e2e", "prefill hello there e2e", "open - e2e", "open a.txt e2e",
                                               "edit shorter", R"(guide {"visible":false})",
                                               R"(guide {"message":{"msg":"hi"}})"}));

    auto dict = ask(d, "GET", "/dictation").body;
    EXPECT_EQ(dict["enabled"], true);
    EXPECT_TRUE(dict["ws"].is_null());
    EXPECT_TRUE(dict["active"].is_null());
    EXPECT_TRUE(dict["key_poll"].is_null());
    EXPECT_EQ(dict["times_set"], 0);
    EXPECT_EQ(dict["last_event"], 0);
    EXPECT_GT(dict["t_ms"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(dict["heard_in"], nlohmann::json::array());
    // The windows whose pages hear a recording start, in a fixed order; a
    // window listening to other events only, or an unknown one, is left out.
    rig.host.set_listening_in("companion-chat", "tarnwick:transcription-start", true);
    rig.host.set_listening_in("companion", "tarnwick:transcription-start", true);
    rig.host.set_listening_in("caret-quib", "tarnwick:transcription-level", true);
    rig.host.set_listening_in("dashboard", "tarnwick:transcription-start", true);
    EXPECT_EQ(ask(d, "GET", "/dictation").body["heard_in"], (nlohmann::json{"companion", "companion-chat"}));

    // The lifecycle's aquarium part: the snapshot without notes and hit
    // rectangles, with the dock; the panel's position.
    auto life = lifecycle_document(d);
    EXPECT_EQ(life["drop"], (nlohmann::json{{"mode", "docked"}, {"window", {{"w", 3}}}, {"dock", {{"x", 10}}}}));
    EXPECT_EQ(life["aquarium_position"], "bottom-left");
    EXPECT_EQ(life["aquarium_position_picking"], false);
    EXPECT_EQ(life["last_seq"], 5);
    auto health = health_document(d);
    EXPECT_EQ(health["taps_seen"], 7);
    EXPECT_EQ(health["last_seq"], 5);
    EXPECT_EQ(health["suppressed_releases"], 0);
    EXPECT_EQ(health["deliveries_in_progress"], 2);
    EXPECT_EQ(health["aquarium"], false);
    EXPECT_EQ(position_pick_state(true, "top").dump(), R"({"active":true,"current":"top","top_inset":0.0})");
}

// One request over TCP; the whole answer as the listener wrote it.
std::string exchange_over_loopback(std::uint16_t port, const std::string& raw) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "";
    }
    (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The gates, in their order: Host, Origin, token. A web page's fetch names
// the page's origin (even a no-cors one); a token is only in the file.
TEST(ControlGates, RefuseWhatIsNotTheHarness) {
    const std::string token = "0123456789abcdef";
    const std::optional<std::string> none;
    const std::optional<std::string> good = "Bearer " + token;
    struct Case {
        const char* name;
        std::optional<std::string> host, origin, authorization;
        int status;  // 0: answered
    };
    const Case cases[] = {
        {"harness", "127.0.0.1:3399", none, good, 0},
        {"no host", none, none, good, 0},
        {"localhost", "LocalHost:1", none, good, 0},
        {"ipv6", "[::1]:3399", none, good, 0},
        {"rebound name", "attacker.example:3399", none, good, 403},
        {"name ending in a loopback", "127.0.0.1.attacker.example", none, good, 403},
        {"bad port", "127.0.0.1:x", none, good, 403},
        {"page origin", "127.0.0.1:3399", "http://attacker.example", good, 403},
        {"null origin", "127.0.0.1:3399", "null", good, 403},
        {"no token", "127.0.0.1:3399", none, none, 401},
        {"wrong token", "127.0.0.1:3399", none, "Bearer 0123456789abcdeX", 401},
        {"longer token", "127.0.0.1:3399", none, good.value() + "0", 401},
        {"not bearer", "127.0.0.1:3399", none, "Basic " + token, 401},
    };
    for (const auto& c : cases) {
        ControlRequest req{"POST", "/emit", "", "{}", c.host, c.origin, c.authorization};
        auto r = refuse(req, token);
        EXPECT_EQ(r ? int(r->status) : 0, c.status) << c.name;
    }
    // Without a token of its own the listener answers nobody.
    EXPECT_TRUE(refuse(ControlRequest{"GET", "/health", "", "", none, none, std::string("Bearer ")}, ""));
}

TEST(ControlListenerLoopback, ServesOneRequestPerConnectionAndRefusesATakenPort) {
    ControlRig rig;
    EXPECT_FALSE(ControlListener::start(0, std::make_shared<const ControlDeps>(rig.deps()), ""));
    auto l = ControlListener::start(0, std::make_shared<const ControlDeps>(rig.deps()), "tok-1");
    ASSERT_TRUE(l) << l.error().to_string();
    const auto port = (*l)->port();
    ASSERT_NE(port, 0);

    // A page's request is refused before any route runs.
    auto from_page = exchange_over_loopback(
        port, "POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://attacker.example\r\nContent-Length: "
              "10\r\n\r\n{\"text\":1}");
    EXPECT_TRUE(from_page.starts_with("HTTP/1.1 403 Forbidden\r\n")) << from_page;
    auto no_token = exchange_over_loopback(port, "GET /lifecycle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(no_token.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << no_token;

    auto reply = exchange_over_loopback(port, "GET /lifecycle?x=1 HTTP/1.1\r\nAuthorization: Bearer tok-1\r\n\r\n");
    auto split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << reply;
    const std::string head = reply.substr(0, split), body = reply.substr(split + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
    EXPECT_NE(head.find("Connection: close"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(body)["schema"], 1);
    EXPECT_EQ(body.find(' '), std::string::npos);  // compact

    auto missing = exchange_over_loopback(port, "GET /chat HTTP/1.1\r\nAuthorization: Bearer tok-1\r\n\r\n");
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
    EXPECT_TRUE(missing.ends_with(R"({"error":"no such route"})")) << missing;

    // A second listener on the same port fails and leaves the first serving.
    auto second = ControlListener::start(port, std::make_shared<const ControlDeps>(rig.deps()), "tok-2");
    EXPECT_FALSE(second);
    EXPECT_TRUE(exchange_over_loopback(port, "GET /health HTTP/1.1\r\nAuthorization: Bearer tok-1\r\n\r\n")
                    .starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace tarnwick::gui::e2e
