#include "core/writing/style_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwick::style_blocks {
namespace {

TEST(NormalizeSurface, Cases) {
    EXPECT_EQ(normalize_surface("  WWW.Mail.Google.com \n"), "mail.google.com");
    EXPECT_EQ(normalize_surface("All Surfaces"), "all surfaces");
    EXPECT_EQ(normalize_surface("www."), "");
    EXPECT_EQ(normalize_surface("wwwx.com"), "wwwx.com");
}

TEST(ScopeApplies, Cases) {
    struct Case {
        const char* bullet;
        Addressee who;
        bool want;
    };
    const Case cases[] = {
        {"Be brief", {}, true},
        {"When messaging Jane Doe, be brief", {}, false},
        {"When messaging Jane Doe, be brief", {"Jane Doe (Acme)", {}}, true},
        {"When messaging Jane Doe, be brief", {"Someone", {"Doe, Jane"}}, true},
        {"When messaging Jane Doe, be brief", {"JANE   doe", {}}, true},
        {"When messaging Jane Doe, be brief", {"Jane Smith", {}}, false},
        {"when messaging Jane, be brief", {"Janet Smith", {}}, true},
        {"When messaging J Doe, be brief", {"Doe, J", {}}, false},
        {"When messaging J Doe, be brief", {"Mr J Doe", {}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bullet) + " / " + c.who.name);
        EXPECT_EQ(scope_applies(c.bullet, c.who), c.want);
    }
}

TEST(SelectNotes, DeduplicatesKeepingNewestInPlace) {
    const std::vector<NoteView> notes = {
        {"all surfaces", "Be  Brief", 10},
        {"slack", "be brief", 20},       // newer wording twin: replaces the first entry
        {"slack", "Use bullets", 5},
        {"gmail", "be brief", 30},       // not wanted
        {"slack", "BE BRIEF", 20},       // equal timestamp: ignored
    };
    const std::vector<std::string> wanted = {"slack"};
    const auto got = select_notes(notes, wanted, {}, 4);
    EXPECT_EQ(got.total, 2u);
    ASSERT_EQ(got.notes.size(), 2u);
    EXPECT_EQ(got.notes[0], (SelectedNote{"slack", "Use bullets", 5, 2}));
    EXPECT_EQ(got.notes[1], (SelectedNote{"slack", "be brief", 20, 1}));

    // With equal timestamps the first in the input survives.
    const std::vector<NoteView> tie = {{"ALL SURFACES", "Short", 7}, {"slack", "short", 7}};
    const auto t = select_notes(tie, wanted, {}, 4);
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_EQ(t.notes[0].index, 0u);
}

TEST(SelectNotes, CapsKeepNewestOldestFirst) {
    std::vector<std::string> bullets;
    std::vector<NoteView> notes;
    for (int i = 0; i < 7; ++i) bullets.push_back("general rule " + std::to_string(i));
    for (int i = 0; i < 8; ++i) bullets.push_back("slack rule " + std::to_string(i));
    const std::int64_t times[] = {50, 10, 70, 30, 60, 20, 40};
    for (int i = 0; i < 7; ++i) notes.push_back({" all surfaces ", bullets[i], times[i]});
    for (int i = 0; i < 8; ++i) notes.push_back({"Www.Slack.com", bullets[7 + i], 100 + i});
    notes.push_back({"slack.com", "When messaging Jane Doe, be brief", 500});  // scope does not apply
    const std::vector<std::string> wanted = {"slack.com"};
    const auto got = select_notes(notes, wanted, {"Sam Smith", {}}, 4);
    EXPECT_EQ(got.total, 15u);
    std::vector<std::int64_t> order;
    for (const auto& n : got.notes) order.push_back(n.updated_at);
    EXPECT_EQ(order, (std::vector<std::int64_t>{40, 50, 60, 70, 102, 103, 104, 105, 106, 107}));
    EXPECT_EQ(got.notes[0].surface, " all surfaces ");

    EXPECT_TRUE(select_notes({}, wanted, {}, 4).notes.empty());
    EXPECT_EQ(select_notes({}, wanted, {}, 4).total, 0u);
}

TEST(MatchingNotes, LazyAndLiteral) {
    const std::vector<NoteView> notes = {
        {"all surfaces", "a", 1},
        {"slack", "b", 2},
        {"SLACK", "When messaging Jane Doe, c", 3},
        {"slack", "d", 4},
    };
    auto collect = [&](std::vector<std::string> wanted, const Addressee& who) {
        std::vector<std::size_t> out;
        auto seq = matching_notes(notes, wanted, who);
        while (auto i = seq.next()) out.push_back(*i);
        return out;
    };
    using P = std::vector<std::size_t>;
    EXPECT_EQ(collect({"slack"}, {}), (P{1, 3}));
    EXPECT_EQ(collect({"slack", "all surfaces"}, {"Jane Doe", {}}), (P{0, 1, 2, 3}));
    EXPECT_EQ(collect({}, {}), P{});

    P ranked = collect({"slack", "all surfaces"}, {"Jane Doe", {}});
    std::sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
        return newer_first(notes[a].updated_at, a, notes[b].updated_at, b);
    });
    EXPECT_EQ(ranked, (P{3, 2, 1, 0}));
    EXPECT_TRUE(newer_first(5, 2, 5, 1));
}

TEST(MatchesAnyTemplate, SurfaceKeys) {
    const std::string msg = "Thanks for reaching out, I will get back to you shortly";
    const std::vector<MessageTemplate> templates = {
        {"mail.example.com", "Something else entirely"},
        {"mail.example.com", msg + "."},
        {"slack", msg},
    };
    EXPECT_TRUE(matches_any_template(templates, "Chrome", "  WWW.Mail.Example.com ", msg));
    EXPECT_FALSE(matches_any_template(templates, "Chrome", "other.com", msg));
    EXPECT_TRUE(matches_any_template(templates, " Slack ", " \t", msg));
    EXPECT_FALSE(matches_any_template(templates, "Slack", "", "Different text"));
    EXPECT_FALSE(matches_any_template({}, "Slack", "", msg));
}

}  // namespace
}  // namespace tarnwick::style_blocks
