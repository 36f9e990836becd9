// The dashboard's memory pages end to end, in a private desktop session,
// against the real daemon on a seeded store: the home page shows the store's
// statistics; the
// timeline lists the store's chronicles and a day's summary is written by
// the model (a fake one on a loopback port).
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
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
    // three recorded edits.
    const std::string today = memory_e2e_day(0), yesterday = memory_e2e_day(1), t = std::to_string(std::time(nullptr));
    ASSERT_TRUE(testing::exec(
        h.home.database(),
        "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, generated_at) VALUES "
        "('h1', 'hour', '" + today + "T09', '- Planned the quokka launch\n- Called Bo', " + t + "), "
        "('h2', 'hour', '" + yesterday + "T15', '- Reviewed the quokka budget', " + t + "), "
        "('d1', 'day', '" + today + "', 'Planned the quokka launch with Bo and called about the budget.', " + t + ")"));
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

    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace tarnwick
