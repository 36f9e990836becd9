// Search over text the capture holds and has not written yet.
#include "daemon/search/unsaved.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/search/hybrid.h"
#include "daemon/search/wiki_fixture.h"

namespace tarnwick::search {
namespace {

std::vector<std::string> unsaved_ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.snapshot_id);
    return out;
}

struct UnsavedStore : testing::WikiStore {
    UnsavedText unsaved;
    std::optional<UnsavedText::Held> held;
    int asked = 0;
    UnsavedStore() {
        snapshot("notes", "harbour survey: the north basin and the buoys of the channel", 1000, "gtk-probe");
        snapshot("other", "the buoys of the channel were painted red", 900, "mail");
        unsaved.set_source([this] {
            ++asked;
            return held;
        });
    }
    void hold(const std::string& id, const std::string& text) {
        held = UnsavedText::Held{id, std::make_shared<const std::string>(text)};
    }
    std::vector<SearchHit> search(const std::string& q, bool with_unsaved = true) {
        SearchBounds b;
        if (with_unsaved) b.unsaved = &unsaved;
        auto hits = deep_search(*db, v, q, 10, 2000, b);
        EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
        return hits ? *hits : std::vector<SearchHit>{};
    }
};

TEST(UnsavedText, TextTypedAMomentAgoIsFoundBeforeItIsWritten) {
    UnsavedStore s;
    s.hold("notes", "harbour survey: the north basin and the buoys of the channel\ntide gauge at pier seven");
    struct Case {
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"pier seven", {"notes"}},                // only in the held text
        {"gauge harbour", {"notes"}},             // one word held, one stored
        {"buoys channel", {"notes", "other"}},    // both stored; no second copy of the held one
        {"gtk-probe pier", {"notes"}},            // the application's name counts as in the store
        {"lighthouse", {}},                       // in no text
        {"seven", {"notes"}},
    };
    for (const auto& c : cases) {
        auto hits = s.search(c.query);
        auto got = unsaved_ids(hits);
        std::sort(got.begin(), got.end());
        auto want = c.found;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.query;
        for (const auto& h : hits)
            if (h.snapshot_id == "notes") {
                // The hit shows the held text, with the stored row's place.
                EXPECT_EQ(h.app, "gtk-probe") << c.query;
                if (std::string(c.query) == "pier seven") {
                    EXPECT_NE(h.marked.find("[pier] [seven]"), std::string::npos) << h.marked;
                    EXPECT_NE(h.text.find("pier seven"), std::string::npos) << h.text;
                }
            }
    }
    // Without the held text, the store alone answers.
    EXPECT_TRUE(s.search("pier seven", false).empty());
}

TEST(UnsavedText, ANewerHeldTextReplacesTheOlderAndNothingIsAddedWithoutOne) {
    UnsavedStore s;
    s.hold("notes", "harbour survey\ntide gauge at pier seven");
    EXPECT_EQ(unsaved_ids(s.search("pier")), std::vector<std::string>{"notes"});
    // Typing went on: the text held now is searched, not the one before.
    s.hold("notes", "harbour survey\nsoundings of the quay");
    EXPECT_TRUE(s.search("pier").empty());
    EXPECT_EQ(unsaved_ids(s.search("soundings")), std::vector<std::string>{"notes"});
    // Written: nothing is held any more.
    s.held.reset();
    EXPECT_TRUE(s.search("soundings").empty());
    // A snapshot that is gone from the store is not brought back by it.
    s.hold("deleted", "soundings of the quay");
    EXPECT_TRUE(s.search("soundings").empty());
    EXPECT_GT(s.asked, 0);
}

}  // namespace
}  // namespace tarnwick::search
