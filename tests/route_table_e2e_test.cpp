// Walks every route of the daemon's route table against the real program,
// once on an empty database and once on a seeded one. The list of paths is
// the table itself, so a route added to it is walked without touching this
// test; a path that answers "Not found" is a route nobody serves.
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/api/routes.h"
#include "daemon/server/routes.h"
#include "testing/daemon_process.h"
#include "testing/test_daemon.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick::testing::DaemonHome;
using tarnwick::testing::HttpReply;

// Routes of the table that no feature serves yet; each answers "Not found"
// until its owner lands it, and is taken off this list then.
const std::set<std::string> kStillUnserved = {};

// The reply shapes that are cheap to check: the keys every reply object of
// the route carries, or an array.
struct Shape {
    const char* path;
    std::vector<const char*> keys;  // empty: the reply is an array
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> s = {
        {"/stats/overview", {"counts", "identity_ready"}},
        {"/stats/entities", {}},
        {"/stats/usage", {"active_days", "chats", "day_counts", "edits", "mcp_calls", "peak_hour", "rewrites", "voice_notes"}},
        {"/stats/places", {"accounting_basis", "apps", "domains", "since_ts", "total_minutes", "total_seconds", "until_ts"}},
        {"/stats/focus",
         {"active_hours", "app_hours", "distinct_apps", "distinct_domains", "domain_hours", "end_ts", "first_snapshot_ts",
          "last_snapshot_ts", "range", "snapshot_count", "start_ts", "top_apps", "top_domains", "total_minutes"}},
        {"/preferences/builtin-checkins", {"evening", "morning"}},
        {"/preferences/capture-window", {"weekday", "weekend"}},
        {"/preferences/nudges-enabled", {"enabled"}},
        {"/preferences/meeting-briefs", {"enabled"}},
        {"/preferences/clipboard-capture", {"enabled"}},
        {"/capture/status", {"indefinite", "off_hours", "paused", "paused_until"}},
        {"/health/capture", {"consecutive_empty", "last_attempt_at", "real_captures", "storage_full"}},
        {"/mcp/activity", {"client", "kind", "last_ms"}},
        {"/diagnostics/bundle", {"capture", "config", "database", "llm_traces", "log_tail", "process", "recent_logs"}},
        {"/diagnostics/system-prompts", {"prompts"}},
    };
    return s;
}

// Rows of most of the tables the read routes look at, written beside the
// running daemon (SQLite serialises the two writers).
void seed(const fs::path& database) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t hour = now / 3600 * 3600;
    const std::string t = std::to_string(now), h = std::to_string(hour - 3600);
    const std::string sql =
        "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, last_seen_at, "
        "duration_s) VALUES "
        "('s1', 'Quarterly budget review with Ada', 'chrome', 'Budget - Docs', 'https://docs.acme.com/b', "
        "'docs.acme.com', " + t + " - 900, " + t + " - 600, 300),"
        "('s2', 'Standup notes: ship the release', 'slack', 'standup', NULL, NULL, " + t + " - 500, " + t +
        " - 100, 400);"
        "INSERT INTO working_memory(snapshot_id, added_at) VALUES ('s1', " + t + "), ('s2', " + t + ");"
        "INSERT INTO time_ledger(hour_ts, app, domain, title, seconds) VALUES "
        "(" + h + ", 'chrome', 'docs.acme.com', 'Budget', 1200), (" + h + ", 'slack', '', 'standup', 600);"
        "INSERT INTO wiki_pages(slug, page_type, title, summary, body, mention_count, first_seen, last_seen, updated_at) "
        "VALUES ('ada', 'person', 'Ada', 'Finance lead', 'Ada runs the budget review.', 4, " + t + " - 9000, " + t +
        ", " + t + ");"
        "INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES "
        "('c1', 'day', '2026-01-01', 'Worked on the budget.', " + t + ");"
        "INSERT INTO chat_turns(thread_id, role, content, created_at) VALUES ('t1', 'user', 'hello', " + t + ");"
        "INSERT INTO usage_counters(day, kind, n) VALUES (strftime('%Y-%m-%d', 'now', 'localtime'), 'mcp_call', 3);";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Every route of the table, with the reply checks.
void walk(std::uint16_t port, const std::string& token, const std::string& label) {
    SCOPED_TRACE(label);
    std::set<std::string> walked;
    auto check = [&](const std::string& method, std::string_view path, const std::optional<HttpReply>& reply) {
        const std::string route = method + " " + std::string(path);
        walked.insert(route);
        SCOPED_TRACE(route);
        ASSERT_TRUE(reply.has_value()) << "no complete reply";
        if (kStillUnserved.contains(route)) return;
        EXPECT_EQ(reply->body.find("Not found"), std::string::npos) << reply->body;
        // Every answer is one JSON value; an error carries its message.
        const json body = json::parse(reply->body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << reply->body;
        if (reply->status != 200) {
            // The walk's bare requests are refused as the caller's mistake
            // (4xx), fail in the route (500) or for a model that did not
            // answer (503); never as a missing route.
            EXPECT_TRUE((reply->status >= 400 && reply->status < 500) || reply->status == 500 || reply->status == 503)
                << reply->status << " " << reply->body;
            EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << reply->body;
            // An answer the route could not write because it did not fit
            // the route's reply record is the daemon's own fault.
            if (body.is_object() && body.contains("error") && body["error"].is_string()) {
                EXPECT_EQ(body["error"].get<std::string>().find("does not fit its record"), std::string::npos) << reply->body;
            }
            return;
        }
        // What the daemon wrote is what the program and the bridge read.
        if (const auto* entry = tarnwick::api::find_route(method == "GET" ? tarnwick::api::Method::get
                                                                          : tarnwick::api::Method::post,
                                                          path)) {
            auto fits = tarnwick::api::check_reply(*entry, body);
            EXPECT_TRUE(fits.has_value()) << (fits ? std::string() : fits.error().message());
        }
    };
    for (const tarnwick::api::Route* r : tarnwick::api::all_routes()) {
        const std::string path(r->path);
        if (r->method == tarnwick::api::Method::get)
            check("GET", path, tarnwick::testing::http_get_reply(port, path, token));
        else
            check("POST", path, tarnwick::testing::http_post_reply(port, path, token, "{}"));
    }
    EXPECT_EQ(walked.size(), tarnwick::api::all_routes().size());

    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.path);
        if (kStillUnserved.contains(std::string("GET ") + s.path)) continue;
        const auto reply = tarnwick::testing::http_get_reply(port, s.path, token);
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->status, 200) << reply->body;
        const json body = json::parse(reply->body, nullptr, false);
        if (s.keys.empty()) {
            EXPECT_TRUE(body.is_array()) << reply->body;
            continue;
        }
        ASSERT_TRUE(body.is_object()) << reply->body;
        for (const char* k : s.keys) EXPECT_TRUE(body.contains(k)) << k << " missing in " << reply->body;
    }
}

// A request the daemon cannot serve as sent is the client's mistake: it is
// refused with a 4xx status and its reason, never as the daemon's failure.
struct Refusal {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* reason;  // a part of the reply's "error"
};

std::string wiki_save(const char* slug) {
    return json{{"slug", slug},  {"revision", 0}, {"expected_body", ""}, {"expected_summary", ""},
                {"summary", "s"}, {"body", "b"},   {"corrections", ""}}
        .dump();
}

std::string many_notes(std::size_t n) {
    json notes = json::array();
    for (std::size_t i = 0; i < n; ++i) notes.push_back({{"surface", "mail"}, {"bullet", "note " + std::to_string(i)}});
    return json{{"notes", notes}, {"source", "user"}}.dump();
}

const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> r = {
        {"GET", "/no/such/route", "", 404, "Not found: /no/such/route"},
        {"POST", "/no/such/route", "{}", 404, "Not found: /no/such/route"},
        {"POST", "/todos/add", "not json", 400, "invalid body"},
        {"POST", "/todos/add", "{}", 400, "missing field `text`"},
        {"POST", "/todos/add", R"({"text": "   "})", 400, "todo text must be non-empty"},
        {"POST", "/todos/set-done", "[]", 400, "invalid body"},
        {"POST", "/personalization/wiki", "{}", 400, "missing field `slug`"},
        {"POST", "/personalization/wiki", "null", 400, "invalid type: null"},
        {"POST", "/personalization/wiki", wiki_save("no-such-page"), 404, "Memory not found."},
        {"GET", "/personalization/wiki?slug=no-such-page", "", 404, "Memory not found."},
        {"POST", "/identity/set-name", R"({"name": "  "})", 400, "name must be 1"},
        {"POST", "/identity/append", json{{"heading", std::string(81, 'h')}, {"note", "n"}}.dump(), 400, "heading"},
        {"POST", "/loops/update", R"({"loop_id": "l1", "status": "maybe"})", 400, "unsupported task action"},
        {"POST", "/loops/update", R"({"loop_id": "todo:x", "status": "done"})", 400, "invalid digit found in string"},
        {"POST", "/personalization/style",
         R"({"note_id": 0, "revision": 3, "surface": "mail", "bullet": "Be brief", "enabled": true})", 409,
         "Reload before saving this rule."},
        {"POST", "/workflows/update", R"({"id": "w1", "status": "maybe"})", 400, "invalid status"},
        {"POST", "/chat/record", R"({"role": "user", "content": "hi", "origin": "elsewhere"})", 400, "unknown origin"},
        {"POST", "/style/replace", many_notes(501), 413, "at most 500 notes"},
        {"POST", "/preferences/builtin-checkins",
         R"({"morning": {"enabled": true, "time": "25:99"}, "evening": {"enabled": true, "time": "18:00"}})", 400,
         "times must be HH:MM"},
        {"POST", "/preferences/capture-window",
         R"({"weekday": {"mode": "sometimes", "start": "09:00", "end": "17:00"},
             "weekend": {"mode": "never", "start": "09:00", "end": "17:00"}})",
         400, "mode must be always, never, or custom"},
        {"POST", "/inline/examples", "{}", 400, "nothing saved"},
        {"POST", "/capture/pause", R"({"duration_s": -5})", 400, "invalid value: integer `-5`, expected a whole number of 0 or more"},
        {"POST", "/e2e/desktop-scene", "{}", 400, "expected {\"scene\""},
        {"POST", "/rewrite-feedback/status", "{}", 403, "Sign in to share rewrite feedback."},
        {"POST", "/batch", json(std::vector<json>(201, json{{"method", "GET"}, {"path", "/health"}})).dump(), 413, "Batch too large"},
        // The daemon's situation, not its failure: no model set up, no
        // desktop field in focus; the same words, a 4xx status.
        // (This daemon's model does not answer: the model's failure, 503.)
        {"POST", "/loops/run", "", 503, "Todo generation did not finish"},
        {"POST", "/inline/read", "{}", 409, "inline field access is off"},
        {"POST", "/inline/read-fast", "{}", 409, "inline field access is off"},
        {"POST", "/inline/expand-gmail-quote", R"({"expected_pid": 0})", 409, "inline field access is off"},
        // Routes that need no body take none or any JSON, and refuse a body
        // that is not JSON at all.
        {"POST", "/capture/resume", "{\"x\": [1, 2", 400, "invalid body: not valid JSON"},
        {"POST", "/workflows/record/stop", "\xff\xfe{}", 400, "invalid body: not UTF-8"},
        {"POST", "/inline/read", "{\"with_local_context\": tr", 400, "invalid body: not valid JSON"},
        {"GET", "/session", "", 400, "app must be non-empty"},
        {"GET", "/session?app=%20", "", 400, "app must be non-empty"},
        {"GET", "/time/report?period=fortnight", "", 400, "unknown period 'fortnight'"},
        {"GET", "/time/report?from=10/03/2026", "", 400, "invalid date '10/03/2026', expected YYYY-MM-DD"},
        {"GET", "/time/report?from=2026-03-10&to=2026-03-01", "", 400, "'to' date is before 'from' date"},
    };
    return r;
}

TEST(RouteTableE2E, ClientMistakesAreRefusedWithTheirReasonNeverAsTheDaemonsFailure) {
    DaemonHome home;
    tarnwick::testing::TestDaemon d(home);
    auto port = d.port;
    ASSERT_TRUE(port) << d.err();
    const std::string token = home.token();
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 80));
        const auto reply = std::string_view(c.method) == "GET"
                               ? tarnwick::testing::http_get_reply(*port, c.path, token)
                               : tarnwick::testing::http_post_reply(*port, c.path, token, c.body);
        ASSERT_TRUE(reply.has_value()) << "no complete reply";
        EXPECT_EQ(reply->status, c.status) << reply->body;
        const json body = json::parse(reply->body, nullptr, false);
        ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << reply->body;
        EXPECT_NE(body["error"].get<std::string>().find(c.reason), std::string::npos) << reply->body;
    }
    // Bodies that are not the route's record at all: every route that reads
    // its body refuses them as the caller's mistake, and a route that needs
    // what this daemon has not got (a desktop to read fields from) says so
    // with a 4xx status too; only a model that does not answer is a 503.
    const auto needs_what_is_missing = [](std::string_view path) { return path == "/loops/run"; };
    for (const tarnwick::api::Route* route : tarnwick::api::all_routes()) {
        if (route->method != tarnwick::api::Method::post) continue;
        const std::string_view path = route->path;
        for (const char* bad : {"not json", "null", "\"text\"", "[1, 2, 3]", "{\"x\": {\"y\": [}}"}) {
            SCOPED_TRACE(std::string(path) + " " + bad);
            const auto reply = tarnwick::testing::http_post_reply(*port, std::string(path), token, bad);
            ASSERT_TRUE(reply.has_value()) << "no complete reply";
            if (needs_what_is_missing(path) && reply->status == 503) continue;
            EXPECT_LT(reply->status, 500) << reply->body;
        }
    }
    // Query values a route cannot use are the caller's mistake as well: a
    // malformed number counts as absent, an unknown name is refused with
    // its reason, and nothing a query says makes the daemon fail.
    const char* const params[] = {"app",   "days",   "fps",   "from",  "ids",     "include_closed", "include_disabled",
                                  "include_dismissed", "known_at", "level", "limit", "minutes", "period", "q",
                                  "range", "since",  "slug",  "summary", "surface", "to",          "type"};
    for (const tarnwick::api::Route* route : tarnwick::api::all_routes()) {
        if (route->method != tarnwick::api::Method::get) continue;
        for (const char* bad : {"xyz", "-1", "99999999999999999999", "", "%ff%fe", "1.5", "2026-02-30"}) {
            std::string query;
            for (const char* name : params) query += std::string(query.empty() ? "?" : "&") + name + "=" + bad;
            SCOPED_TRACE(std::string(route->path) + query);
            const auto reply = tarnwick::testing::http_get_reply(*port, std::string(route->path) + query, token);
            ASSERT_TRUE(reply.has_value()) << "no complete reply";
            EXPECT_LT(reply->status, 500) << reply->body;
        }
    }
    // Each route that declares a request record decodes its body with that
    // record: a body of another shape, or a positional one too short for it
    // (whose message names the record's size and its first required field's
    // place), is refused with the record's own message, prefixed as the
    // entry says.
    std::size_t refused = 0;
    for (const tarnwick::api::Route* route : tarnwick::api::all_routes()) {
        if (!route->request || route->test_only) continue;
        const std::string path(route->path);
        for (const char* probe : {"\"x\"", "[]"}) {
            SCOPED_TRACE(path + " " + probe);
            const auto wanted = tarnwick::api::decode_request(*route, probe);
            if (wanted.has_value()) continue;  // a record whose every field has a default
            std::string message = (route->plain_decode_errors ? "" : "invalid body: ") + wanted.error().message();
            // The batch names itself in its refusal; the rewrite-feedback
            // routes belong to the account service and ask for a sign-in
            // before they read a body (this daemon has no session).
            if (path == "/batch") message = "Invalid batch JSON: " + wanted.error().message();
            if (path.starts_with("/rewrite-feedback/")) message = "Sign in to share rewrite feedback.";
            const auto reply = tarnwick::testing::http_post_reply(*port, path, token, probe);
            ASSERT_TRUE(reply.has_value()) << "no complete reply";
            EXPECT_GE(reply->status, 400);
            EXPECT_LT(reply->status, 500);
            const json body = json::parse(reply->body, nullptr, false);
            ASSERT_TRUE(body.is_object() && body.contains("error")) << reply->body;
            EXPECT_EQ(body["error"], message) << reply->body;
            ++refused;
        }
    }
    EXPECT_GT(refused, 80u);
}

TEST(RouteTableE2E, EveryRouteAnswersOnAnEmptyAndOnASeededDatabase) {
    {
        DaemonHome home;
        tarnwick::testing::TestDaemon d(home);
        auto port = d.port;
        ASSERT_TRUE(port) << d.err();
        walk(*port, home.token(), "empty database");
        // The fresh store counts nothing.
        auto overview = tarnwick::testing::http_get(*port, "/stats/overview", home.token());
        ASSERT_TRUE(overview);
        EXPECT_EQ(json::parse(*overview)["counts"]["snapshots"], 0);
    }
    {
        DaemonHome home;
        tarnwick::testing::TestDaemon d(home);
        auto port = d.port;
        ASSERT_TRUE(port) << d.err();
        seed(home.database());
        walk(*port, home.token(), "seeded database");
        // The seeded rows reach the statistics.
        const json overview = json::parse(*tarnwick::testing::http_get(*port, "/stats/overview", home.token()));
        EXPECT_EQ(overview["counts"]["snapshots"], 2);
        EXPECT_EQ(overview["counts"]["working_memory"], 2);
        EXPECT_EQ(overview["counts"]["day_chronicles"], 1);
        const json places = json::parse(*tarnwick::testing::http_get(*port, "/stats/places", home.token()));
        ASSERT_EQ(places["apps"].size(), 2u);
        EXPECT_EQ(places["apps"][0]["name"], "chrome");
        const json entities = json::parse(*tarnwick::testing::http_get(*port, "/stats/entities", home.token()));
        ASSERT_EQ(entities.size(), 1u);
        EXPECT_EQ(entities[0]["entity"], "Ada");
        const json usage = json::parse(*tarnwick::testing::http_get(*port, "/stats/usage", home.token()));
        EXPECT_EQ(usage["mcp_calls"], 3);
        EXPECT_EQ(usage["chats"], 1);
    }
}

}  // namespace
