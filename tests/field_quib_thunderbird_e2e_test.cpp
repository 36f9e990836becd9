// The field quib in Thunderbird's compose window, as a user opens it: with
// the To line focused the quib stands beside the line and covers none of
// its labels (it stood over "To"). Thunderbird runs in a profile of its own
// made for the test, in a private desktop session with the desktop program,
// its daemon and the honest test model.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/build_paths.h"
#include "testing/rewrite_rig.h"

namespace tarnwick::field_quib_thunderbird {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RewriteRig;

const std::string kXdo = testing::built("testing/tarnwick_xdo");
constexpr const char* kCompose = "Write: (no subject) - Thunderbird";
constexpr const char* kPrefs = R"(user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server2");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.identity.id1.fullName", "Ann Lee");
user_pref("mail.identity.id1.useremail", "ann@example.invalid");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.identity.id1.compose_html", true);
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.hostname", "Ann");
user_pref("mail.server.server1.userName", "ann");
user_pref("mail.server.server1.name", "Ann Lee");
user_pref("mail.server.server2.type", "none");
user_pref("mail.server.server2.hostname", "Local Folders");
user_pref("mail.server.server2.userName", "nobody");
user_pref("mail.server.server2.name", "Local Folders");
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mail.provider.suppress_dialog_on_startup", true);
user_pref("mail.startup.enabledMailCheckOnce", true);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.rights.version", 1);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("app.update.auto", false);
user_pref("mail.spellcheck.inline", false);
)";

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    bool overlaps(const Box& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
    std::string str() const {
        return "[" + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h) + "]";
    }
};

TEST(FieldQuibThunderbirdE2E, TheQuibOfTheToLineCoversNoLabel) {
    if (auto m = testing::rewrite_rig_missing()) GTEST_SKIP() << *m;
    if (::access("/usr/bin/thunderbird", X_OK) != 0) GTEST_SKIP() << "/usr/bin/thunderbird is not installed";
    RewriteRig r;
    const auto profile = r.session.home() / "thunderbird-profile";
    std::filesystem::create_directories(profile);
    std::ofstream(profile / "user.js") << kPrefs;
    r.session.start({"/usr/bin/thunderbird", "--profile", profile.string()});
    const std::string main_title = "Ann Lee - Mozilla Thunderbird";
    ASSERT_EQ(r.session.run({kXdo, "wait-window", main_title, "120"}, 130s), 0) << "no Thunderbird window";
    ASSERT_TRUE(r.activate(main_title));
    // The main window takes keys once its folder pane shows.
    ASSERT_TRUE(eventually([&] {
        if (!r.keys("Control_L+n")) return false;
        return r.session.run({kXdo, "wait-window", kCompose, "5"}, 10s) == 0;
    }, 60s)) << "no compose window";
    ASSERT_TRUE(r.activate(kCompose));
    // The window puts the focus in its To line itself once its editor is ready.
    std::string focus;
    ASSERT_TRUE(eventually([&] {
        const auto f = r.driver.run({"focus", "thunderbird"});
        focus = f.value_or(r.driver.last_error());
        return f && f->find("\"entry\"") != std::string::npos && f->find("\"To\"") != std::string::npos;
    }, 60s)) << focus;
    // The quib as the program shows it: its centre, 36 × 30 around it.
    const auto quib = [&] {
        auto j = nlohmann::json::parse(testing::http_get(r.h.control, "/quib").value_or(""), nullptr, false);
        return j.is_object() ? j : nlohmann::json::object();
    };
    nlohmann::json q;
    ASSERT_TRUE(eventually([&] {
        q = quib();
        return q.value("show", false) && q["center"].is_array() && q["center"].size() == 2;
    }, 30s)) << q.dump() << r.app_log().substr(r.app_log().size() > 4000 ? r.app_log().size() - 4000 : 0);
    // It holds still once the window is laid out.
    std::this_thread::sleep_for(1s);
    q = quib();
    ASSERT_TRUE(q.value("show", false)) << q.dump();
    const double cx = q["center"][0].get<double>(), cy = q["center"][1].get<double>();
    const Box at{cx - 18, cy - 15, 36, 30};
    std::vector<Box> labels;
    ASSERT_TRUE(eventually([&] {
        auto out = r.driver.run({"labels", "thunderbird", "To"});
        auto j = nlohmann::json::parse(out.value_or(""), nullptr, false);
        labels.clear();
        if (j.is_array())
            for (const auto& b : j)
                if (b.is_array() && b.size() == 4 && b[2].get<double>() > 0)
                    labels.push_back({b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()});
        return !labels.empty();
    }, 20s)) << "no label named To";
    for (const auto& l : labels) EXPECT_FALSE(at.overlaps(l)) << "the quib " << at.str() << " covers the label " << l.str();
    // Beside the line still: on its row.
    bool on_row = false;
    for (const auto& l : labels) on_row = on_row || (cy >= l.y - 12 && cy <= l.y + l.h + 12);
    EXPECT_TRUE(on_row) << at.str();
}

}  // namespace
}  // namespace tarnwick::field_quib_thunderbird
