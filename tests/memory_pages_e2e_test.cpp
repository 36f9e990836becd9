// The dashboard's memory pages end to end, in a private desktop session,
// against the real daemon on a seeded store: the home page shows the store's
// statistics and to-dos; the timeline lists the store's chronicles and a
// day's summary is written by the model (a fake one on a loopback port); a
// wiki page edited in the page and a writing rule added and deleted there
// reach the daemon.
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/desktop_session.h"
#include "testing/fake_model_server.h"
#include "tests/gui_program.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace gui_program;
using testing::eventually;

// A local date as the pages write it, "YYYY-MM-DD", `days_back` days ago.
std::string memory_e2e_day(int days_back) {
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// The first name on screen that starts with `prefix`.
std::optional<std::string> memory_e2e_name(Driver& d, const std::string& prefix) {
    auto j = nlohmann::json::parse(d.run({"a11y-names"}).value_or(""), nullptr, false);
    if (!j.is_array()) return std::nullopt;
    for (const auto& e : j)
        if (e.is_array() && !e.empty() && e[0].is_string() && e[0].get<std::string>().starts_with(prefix))
            return e[0].get<std::string>();
    return std::nullopt;
}

TEST(MemoryPagesE2E, HomeAndTimelineReadTheStoreAndWriteThroughTheDaemon) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session;
    ProgramHome h;
    Driver d(session, h);
    testing::FakeModelServer model;
    model.set_default_text("You planned the **quokka** launch with Bo.");
    auto env = h.env(session);
    env["TARNWICK_E2E"] = "1";
    env["TARNWICK_E2E_LLM_BASE_URL"] = model.base_url();

    testing::DaemonProcess app(kProgram, h.home.tmp.path(), {}, env);
    auto port = testing::wait_until_serving(h.home, app);
    ASSERT_TRUE(port) << app.out() << app.err();

    // The store: two days of hour chronicles and today's day chronicle, and
    // three recorded edits. Today's hour is its first one: the timeline lists
    // hours up to the current one, and the test may run just after midnight.
    const std::string today = memory_e2e_day(0), yesterday = memory_e2e_day(1), t = std::to_string(std::time(nullptr));
    ASSERT_TRUE(testing::exec(
        h.home.database(),
        "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, generated_at) VALUES "
        "('h1', 'hour', '" + today + "T00', '- Planned the quokka launch\n- Called Bo', " + t + "), "
        "('h2', 'hour', '" + yesterday + "T15', '- Reviewed the quokka budget', " + t + "), "
        "('d1', 'day', '" + today + "', 'Planned the quokka launch with Bo and called about the budget.', " + t + ")"));
    // A to-do the user wrote down, and a wiki page the memory holds.
    ASSERT_TRUE(testing::exec(
        h.home.database(),
        "INSERT INTO open_loops (loop_id, summary, source_kind, first_seen_at, last_seen_at) VALUES "
        "('user:quokka-deck', 'Send the quokka deck to Bo', 'user', " + t + ", " + t + ")"));
    auto seeded = testing::http_post_reply(*port, "/e2e/seed-wiki", h.home.token(),
                                           R"({"pages":[{"title":"Quokka launch","summary":"The spring launch.",)"
                                           R"("body":"Launch planned for March."}]})");
    ASSERT_TRUE(seeded && seeded->status == 200) << (seeded ? seeded->body : "no reply");
    const auto wiki_slug = nlohmann::json::parse(seeded->body)["slugs"][0].get<std::string>();
    for (int i = 0; i < 3; ++i) {
        auto r = testing::http_post_reply(*port, "/stats/record", h.home.token(), R"({"kind":"edit"})");
        ASSERT_TRUE(r && r->status == 200);
    }
    auto shot = [&](const std::string& name) {
        const auto file = h.home.tmp.path() / (name + ".png");
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            return sh(env_prefix(session, h.home.tmp.path()) + "import -window root " + file.string()) &&
                   fs::file_size(file, ec) > 20'000u;
        })) << name << " was not drawn";
        if (const char* dir = std::getenv("TARNWICK_E2E_SHOTS"))
            fs::copy_file(file, fs::path(dir) / (name + ".png"), fs::copy_options::overwrite_existing);
    };

    // Home: the store's statistics and the days of its timeline.
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Dashboard"}); })) << app.out();
    EXPECT_TRUE(eventually([&] { return memory_e2e_name(d, "3 actions").has_value(); }))
        << d.run({"a11y-names"}).value_or("");
    EXPECT_TRUE(eventually([&] { return memory_e2e_name(d, "Send the quokka deck to Bo").has_value(); }))
        << d.run({"a11y-names"}).value_or("");
    shot("memory-home");

    // Timeline: both days; today's opens and the model writes its summary.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Timeline", "push button"}); }));
    std::optional<std::string> today_card;
    ASSERT_TRUE(eventually([&] { return (today_card = memory_e2e_name(d, "Today, ")).has_value(); }))
        << d.run({"a11y-names"}).value_or("");
    EXPECT_TRUE(memory_e2e_name(d, "Yesterday, ").has_value());
    shot("memory-timeline");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", *today_card, "push button"}); }));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Summarize this day", "push button"}); }));
    EXPECT_TRUE(eventually([&] { return memory_e2e_name(d, "Day summary, editable").has_value(); }))
        << d.run({"a11y-names"}).value_or("") << app.out();
    bool asked = false;
    for (const auto& r : model.requests()) asked = asked || r.body.find("quokka launch with Bo and called") != std::string::npos;
    EXPECT_TRUE(asked) << "the model was not given the day";
    shot("memory-day-summary");

    // Wiki: the seeded page is edited in the browser and saved through the
    // daemon.
    auto daemon_has = [&](const std::string& path, const std::string& text) {
        auto r = testing::http_get_reply(*port, path, h.home.token());
        return r && r->status == 200 && r->body.find(text) != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Wiki", "push button"}); }));
    std::optional<std::string> entry;
    ASSERT_TRUE(eventually([&] { return (entry = memory_e2e_name(d, "Quokka launch")).has_value(); }))
        << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", *entry, "push button"}); }));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Edit", "push button"}); }))
        << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-type", "Page", "Launch moved to April after the budget call."}); }))
        << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Save", "push button"}); }));
    EXPECT_TRUE(eventually([&] {
        return daemon_has("/personalization/wiki?slug=" + wiki_slug, "Launch moved to April after the budget call.");
    })) << app.out();
    shot("memory-wiki-saved");

    // Writing style: a rule added in the page reaches the daemon, and its
    // deletion too.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Writing style", "push button"}); }));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Add rule", "push button"}); }))
        << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-type", "Rule", "Never start a reply with Hey."}); }))
        << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Save", "push button"}); }));
    EXPECT_TRUE(eventually([&] { return daemon_has("/personalization/style", "Never start a reply with Hey."); }))
        << app.out();
    shot("memory-style-added");
    std::optional<std::string> rule;
    ASSERT_TRUE(eventually([&] { return (rule = memory_e2e_name(d, "Never start a reply with Hey.")).has_value(); }))
        << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", *rule, "push button"}); }));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Delete rule", "push button"}); }))
        << d.run({"a11y-names"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Delete", "push button"}); }));
    EXPECT_TRUE(eventually([&] {
        auto r = testing::http_get_reply(*port, "/personalization/style", h.home.token());
        return r && r->status == 200 && r->body.find("Never start a reply with Hey.") == std::string::npos;
    })) << app.out();

    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace tarnwick
