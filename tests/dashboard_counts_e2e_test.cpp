// The dashboard counts what the user did with the rewrite key, end to end
// in a private desktop session: the desktop program with its daemon, the
// honest test model as the user's own endpoint, and gedit (a Debian program
// nobody here wrote). Three rewrites by a tap of the key and three edits in
// the edit pad (opened by a double tap and by a hold, the instruction typed
// there and sent with a tap) each leave the whole field as the model wrote
// it; then the Home page shows three rewrites and three edits, and the
// usage file holds the same counts.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/gui_program.h"
#include "testing/eventually.h"
#include "testing/honest_model.h"
#include "testing/rewrite_rig.h"
#include "testing/build_paths.h"

namespace tarnwick::dashboard_counts_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");
const std::string kPadTitle = "Tarnwick Edit";
const std::string kPadInput = "Rewrite instruction";

// The program's finished sessions of one trigger that ended well (a tap
// whose rewrite a second tap cancelled is no such session).
std::size_t good_sessions(const json& sessions, const std::string& trigger) {
    std::size_t n = 0;
    for (const auto& s : sessions)
        if (s.value("trigger", "") == trigger && s.value("ok", false) && !s.value("cancelled", false)) ++n;
    return n;
}

struct Counts {
    testing::RewriteRig r;
    std::unique_ptr<testing::Surface> gedit;
    gui_program::Driver d{r.session, r.h.home.tmp.path()};

    json control_get(const std::string& path) const {
        auto j = json::parse(testing::http_get(r.h.control, path).value_or(""), nullptr, false);
        return j.is_discarded() ? json(nullptr) : j;
    }
    // The edit pad: {"open", "generation", "page_ready"}.
    json pad() const { return control_get("/edit-mode"); }

    // gedit holds `draft` alone, the caret at its end, and the daemon reads it.
    void set_draft(const std::string& draft) {
        ASSERT_TRUE(gedit->activate());
        auto why = gedit->set({draft, draft.size(), 0, 0});
        ASSERT_FALSE(why) << *why;
        ASSERT_TRUE(r.focus_reads_field(draft.substr(draft.size() - 12))) << r.app_log();
    }
    // gedit's whole text becomes the honest model's rewrite of `draft`.
    void field_becomes_rewrite_of(const std::string& draft) {
        const std::string want = testing::honest_rewrite_of(draft);
        std::optional<std::string> got;
        EXPECT_TRUE(eventually([&] { return (got = gedit->text()) == want; }, 30s))
            << "gedit holds: " << got.value_or("(unreadable)") << "\nwanted: " << want << r.app_log();
    }
    // The pad opened as the `generation`th holds the keyboard, its page
    // ready and the focus in its instruction's field.
    void await_pad(std::uint64_t generation) {
        ASSERT_TRUE(eventually([&] {
            const auto p = pad();
            return p.is_object() && p["open"] == true && p["generation"] == generation && p["page_ready"] == true;
        }, 60s)) << pad().dump() << r.app_log();
        ASSERT_EQ(r.session.run({kXdo, "wait-active", kPadTitle, "20"}, 30s), 0) << r.app_log();
        ASSERT_TRUE(eventually([&] { return d.ok({"a11y-focused", kPadInput}); }, 30s))
            << d.run({"a11y-names"}).value_or("") << r.app_log();
    }
    // Types the instruction into the pad and sends it with a tap of the key.
    void send_instruction(const std::string& text) {
        for (char c : text) ASSERT_TRUE(r.keys(c == ' ' ? std::string("space") : std::string(1, c), 20));
        ASSERT_TRUE(r.tap_rewrite_key());
    }
    // Once the run is done the pad has the keyboard again, for the next
    // instruction; Escape closes it.
    void close_pad() {
        ASSERT_EQ(r.session.run({kXdo, "wait-active", kPadTitle, "20"}, 30s), 0) << r.app_log();
        ASSERT_TRUE(r.keys("Escape"));
        ASSERT_TRUE(eventually([&] { return pad().value("open", true) == false; }, 30s)) << pad().dump();
    }
};

TEST(DashboardCountsE2E, ThreeRewritesAndThreeEditsInGeditAreWhatTheHomePageCounts) {
    if (auto m = testing::rewrite_rig_missing()) GTEST_SKIP() << *m;
    if (auto m = gui_program::gui_e2e_missing()) GTEST_SKIP() << *m;
    if (!gui_program::have("/usr/bin/gedit")) GTEST_SKIP() << "gedit is not installed (scripts/setup installs it)";
    Counts c;
    c.gedit = testing::native_surface(c.r, "gedit", {"/usr/bin/gedit", "--standalone"}, "Untitled Document 1 - gedit",
                                      "gedit");
    auto started = c.gedit->start();
    ASSERT_FALSE(started) << *started;

    const std::vector<std::string> rewrites = {"hi ann the plan works for me on tuesday",
                                               "thanks bo, see you at the harbour at noon",
                                               "cy the report is nearly done, friday at the latest"};
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
        SCOPED_TRACE(rewrites[i]);
        ASSERT_NO_FATAL_FAILURE(c.set_draft(rewrites[i]));
        ASSERT_TRUE(c.r.tap_rewrite_key());
        ASSERT_TRUE(eventually([&] { return good_sessions(c.r.sessions(), "right_shift") == i + 1; }, 90s))
            << c.r.sessions().dump() << c.r.app_log();
        c.field_becomes_rewrite_of(rewrites[i]);
    }

    // Three edits: the pad opened by a double tap, by a hold, and by a double
    // tap again, each time for a fresh draft.
    const std::vector<std::string> edits = {"dear dee, the invoice is attached below",
                                            "eve, the boat leaves from pier four",
                                            "fay, lunch moved to the small room"};
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(edits[i]);
        ASSERT_NO_FATAL_FAILURE(c.set_draft(edits[i]));
        std::string why;
        if (i == 1) ASSERT_EQ(c.r.session.run({kXdo, "keys", "Shift_R", "900"}), 0);
        else ASSERT_TRUE(testing::double_tap_rewrite_key(c.r.session, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(c.await_pad(i + 1));
        ASSERT_NO_FATAL_FAILURE(c.send_instruction("make it clearer"));
        ASSERT_TRUE(eventually([&] { return good_sessions(c.r.sessions(), "edit_mode") == i + 1; }, 90s))
            << c.r.sessions().dump() << c.r.app_log();
        c.field_becomes_rewrite_of(edits[i]);
        ASSERT_NO_FATAL_FAILURE(c.close_pad());
    }
    // No tap started a rewrite of its own: the double taps' first taps were
    // superseded, the taps in the pad were its Enter.
    EXPECT_EQ(good_sessions(c.r.sessions(), "right_shift"), 3u) << c.r.sessions().dump();

    // The Home page counts them, and the usage file says the same.
    ASSERT_TRUE(eventually([&] { return c.d.ok({"tray-click", "Dashboard"}); }, 60s))
        << c.d.run({"tray-labels"}).value_or("") << c.r.app_log();
    ASSERT_TRUE(eventually([&] { return c.d.ok({"a11y-click", "Home", "push button"}); }, 60s)) << c.r.app_log();
    // All time: the page opens on today's figures, and six actions begun
    // just before midnight leave only the later ones in today's.
    ASSERT_TRUE(eventually([&] { return c.d.ok({"a11y-click", "All time", "menu item"}); }, 60s))
        << c.d.run({"a11y-names"}).value_or("") << c.r.app_log();
    auto counted = [&](const std::string& n, const std::string& label) {
        const auto names = c.d.run({"a11y-names"}).value_or("");
        return names.find("\"" + n + " " + label + "\"") != std::string::npos ||
               names.find("\"" + n + label + "\"") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return counted("3", "Rewrites") && counted("3", "Edits"); }, 60s))
        << c.d.run({"a11y-names"}).value_or("") << testing::slurp(c.r.h.home.data() / "usage_stats.json");
    const auto usage = json::parse(testing::slurp(c.r.h.home.data() / "usage_stats.json"), nullptr, false);
    ASSERT_TRUE(usage.is_object()) << testing::slurp(c.r.h.home.data() / "usage_stats.json");
    EXPECT_EQ(usage.value("rewrites_total", -1), 3) << usage.dump();
    EXPECT_EQ(usage.value("edits_total", -1), 3) << usage.dump();
}

}  // namespace
}  // namespace tarnwick::dashboard_counts_e2e
