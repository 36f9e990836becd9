#include "daemon/style/edits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "daemon/style/test_support.h"

namespace tarnwick::style {
namespace {

using nlohmann::json;
using testing::NoteRow;

class StyleEdits : public testing::StyleDb {
protected:
    Result<json> save(const StyleSave& s, std::int64_t now = 5000) {
        return db_->write([&](db::Connection& c) { return save_style_edit(c, s, now); });
    }
    Result<json> remove(const StyleDelete& d, std::int64_t now = 6000) {
        return db_->write([&](db::Connection& c) { return delete_style_rule(c, d, now); });
    }
    std::vector<StyleNote> active() {
        auto r = db_->read([](db::Connection& c) { return list_active_style_notes(c, std::nullopt, std::nullopt); });
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? *r : std::vector<StyleNote>{};
    }
    StyleNote listed(std::int64_t id) {
        for (auto& n : active())
            if (n.note_id == id) return n;
        ADD_FAILURE() << "note " << id << " is not listed";
        return {};
    }
    std::int64_t count(const std::string& sql) {
        return db_->read([&](db::Connection& c) -> std::int64_t {
            auto st = c.prepare(sql);
            if (!st || !st->step().value_or(false)) return -1;
            return st->int64(0).value_or(-1);
        });
    }
    std::vector<std::string> texts(const std::string& sql) {
        return db_->read([&](db::Connection& c) {
            std::vector<std::string> out;
            auto st = c.prepare(sql);
            while (st && st->step().value_or(false)) out.push_back(st->text(0).value_or("?"));
            return out;
        });
    }
    // The edit id behind the first listed rule with this wording.
    std::int64_t edit_of(const std::string& bullet) {
        for (auto& n : active())
            if (n.bullet == bullet && n.note_id < 0) return n.note_id;
        ADD_FAILURE() << bullet << " is not an edited rule";
        return 0;
    }
};

void expect_error(const Result<json>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().message(), message);
}

TEST_F(StyleEdits, SizesAreCheckedOnTheCleanedTexts) {
    const std::string zero_width = "\xE2\x80\x8B\xE2\x80\x8B";
    struct Case {
        std::string bullet, surface;
        bool ok;
    } cases[] = {
        {std::string(600, 'a'), "slack", true},
        {"  " + std::string(600, 'a') + "  ", "slack", true},
        {std::string(601, 'a'), "slack", false},
        {std::string(598, 'a') + "\xC3\xA9", "slack", true},   // 600 bytes with a two-byte letter
        {std::string(599, 'a') + "\xC3\xA9", "slack", false},  // 601 bytes
        {"   ", "slack", false},
        {"Be brief", zero_width, false},
        {"Be brief", std::string(200, 's'), true},
        {"Be brief", zero_width + std::string(200, 's'), true},
        {"Be brief", std::string(201, 's'), false},
    };
    for (const auto& c : cases) {
        auto r = save({.bullet = c.bullet, .surface = c.surface});
        if (c.ok)
            EXPECT_TRUE(r.has_value()) << c.bullet.size() << "/" << c.surface.size();
        else
            expect_error(r, kRuleSizes);
    }
    EXPECT_EQ(count("SELECT count(*) FROM personalization_style"), 5);
}

TEST_F(StyleEdits, NewRulesAreStatedSettingsRulesOnlyAsEdits) {
    expect_error(save({.note_id = 0, .revision = 1, .bullet = "Sign with Ada", .surface = "mail.example.com"}),
                 kReloadNewRule);
    auto r = save({.note_id = 0, .revision = 0, .bullet = " Sign with Ada ", .surface = "mail.example.com"}, 777);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ((*r)["rules"].size(), 1u);
    const auto& e = (*r)["rules"][0];
    EXPECT_LT(e["note"]["note_id"].get<std::int64_t>(), 0);
    EXPECT_EQ(e["edited"], true);
    EXPECT_EQ(e["enabled"], true);
    EXPECT_EQ(e["revision"], 1);
    EXPECT_EQ(e["note"]["source"], "stated");
    EXPECT_EQ(e["note"]["origin"], "settings");
    EXPECT_EQ(e["note"]["kind"], "tone");
    EXPECT_EQ(e["note"]["bullet"], "Sign with Ada");
    EXPECT_EQ(e["note"]["updated_at"], 777);
    EXPECT_EQ(count("SELECT count(*) FROM style_notes"), 0);
    // Stored member order, spec and empty origin left out.
    EXPECT_EQ(texts("SELECT note_json FROM personalization_style")[0],
              R"({"note_id":0,"source":"stated","surface":"mail.example.com","bullet":"Sign with Ada",)"
              R"("updated_at":777,"kind":"tone","origin":"settings"})");
}

TEST_F(StyleEdits, StoredRulesAreSavedOnlyAgainstWhatTheClientSaw) {
    const auto id = add({.source = "learned", .surface = "slack", .bullet = "Keep it short", .updated_at = 100});
    const StyleNote seen = listed(id);

    expect_error(save({.note_id = id, .bullet = "Keep it very short", .surface = "slack"}), kMissingOriginal);
    StyleNote stale = seen;
    stale.updated_at = 99;
    expect_error(save({.note_id = id, .expected = stale, .bullet = "Keep it very short", .surface = "slack"}),
                 kRuleChangedSave);
    expect_error(save({.note_id = id + 50, .expected = seen, .bullet = "x", .surface = "slack"}), kRuleChangedSave);
    EXPECT_EQ(count("SELECT count(*) FROM personalization_style"), 0);

    auto r = save({.note_id = id, .expected = seen, .bullet = "Keep it very short", .surface = "slack"});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto edit = edit_of("Keep it very short");
    EXPECT_EQ(listed(edit).updated_at, 100);  // the stored rule's time stays
    // The stored rule is now hidden by the edit: a second first save is stale.
    expect_error(save({.note_id = id, .expected = seen, .bullet = "Other", .surface = "slack"}), kRuleChangedSave);
    EXPECT_EQ(count("SELECT count(*) FROM style_notes WHERE invalid_at IS NULL"), 1);  // row untouched

    // Two saves of one edit with the same revision: only the first counts.
    ASSERT_TRUE(save({.note_id = edit, .revision = 1, .bullet = "Short replies", .surface = "slack"}).has_value());
    expect_error(save({.note_id = edit, .revision = 1, .bullet = "Long replies", .surface = "slack"}), kRuleChangedSave);
    EXPECT_EQ(listed(edit).bullet, "Short replies");

    // Switched off: listed last as not enabled, and hides the stored rule.
    auto off = save({.note_id = edit, .revision = 2, .bullet = "Short replies", .surface = "slack", .enabled = false});
    ASSERT_TRUE(off.has_value());
    ASSERT_EQ((*off)["rules"].size(), 1u);
    EXPECT_EQ((*off)["rules"][0]["enabled"], false);
    EXPECT_EQ((*off)["rules"][0]["revision"], 3);
    EXPECT_TRUE(active().empty());
}

TEST_F(StyleEdits, KeysGrowWithEachWordingAndChecksFollowTheWords) {
    const std::string no_emoji = R"({"check":"no_emoji"})";
    const auto id = add({.source = "stated", .surface = "slack", .bullet = "Never use emoji", .spec = no_emoji});
    ASSERT_TRUE(save({.note_id = id, .expected = listed(id), .bullet = "never use  EMOJI", .surface = "www.Slack"}));
    const auto edit = edit_of("never use  EMOJI");
    EXPECT_EQ(listed(edit).spec, no_emoji);  // same words: the check stays
    EXPECT_EQ(count("SELECT count(*) FROM personalization_style_keys"), 1);  // both identities are one key
    EXPECT_EQ(texts("SELECT surface || '|' || bullet FROM personalization_style_keys"),
              std::vector<std::string>{"slack|never use emoji"});

    ASSERT_TRUE(save({.note_id = edit, .revision = 1, .bullet = "never use  EMOJI", .surface = "slack"}));
    EXPECT_EQ(count("SELECT count(*) FROM personalization_style_keys"), 1);

    ASSERT_TRUE(save({.note_id = edit, .revision = 2, .bullet = "Avoid emoji please", .surface = "slack"}));
    EXPECT_EQ(listed(edit).spec, std::nullopt);  // reworded: the check goes
    EXPECT_EQ(count("SELECT count(*) FROM personalization_style_keys"), 2);

    // A check the new words no longer state is dropped even without rewording
    // in the key sense; one that still reads survives a move.
    const auto other = add({.source = "stated", .surface = "mail", .bullet = "No emoji", .spec = no_emoji});
    ASSERT_TRUE(save({.note_id = other, .expected = listed(other), .bullet = "no emoji", .surface = "teams"}));
    EXPECT_EQ(listed(edit_of("no emoji")).spec, no_emoji);
}

TEST_F(StyleEdits, PromotingMakesAStatedSettingsRuleAndLeavesTheRowAlone) {
    const auto id = add({.source = "learned", .surface = "slack", .bullet = "Use lowercase greetings", .origin = "mined"});
    ASSERT_TRUE(save({.note_id = id, .expected = listed(id), .bullet = "Use lowercase greetings", .surface = "slack",
                      .promote = true}));
    const auto note = listed(edit_of("Use lowercase greetings"));
    EXPECT_EQ(note.source, "stated");
    EXPECT_EQ(note.origin, "settings");
    EXPECT_EQ(texts("SELECT source || '|' || origin FROM style_notes"), std::vector<std::string>{"learned|mined"});
}

TEST_F(StyleEdits, DeletingStoredRulesEditsAndScratchRules) {
    // A stored learned rule.
    const auto learned = add({.source = "learned", .surface = "Slack", .bullet = "Keep it short"});
    expect_error(remove({.note_id = learned}), kMissingOriginal);
    auto r = remove({.note_id = learned, .expected = listed(learned)});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE((*r)["rules"].empty());
    EXPECT_EQ(count("SELECT invalid_at FROM style_notes WHERE note_id = " + std::to_string(learned)), 6000);
    EXPECT_EQ(texts("SELECT source || '|' || surface || '|' || bullet FROM style_deleted"),
              std::vector<std::string>{"learned|Slack|Keep it short"});
    sql("DELETE FROM style_deleted");

    // A reworded edit: the stored rule and a copy spelled differently go too.
    const auto stated = add({.source = "stated", .surface = "mail", .bullet = "Sign with Ada"});
    const auto copy = add({.source = "stated", .surface = "MAIL", .bullet = "sign  with ada"});
    const auto unrelated = add({.source = "stated", .surface = "mail", .bullet = "Sign with Ada."});
    ASSERT_TRUE(save({.note_id = stated, .expected = listed(stated), .bullet = "Sign as A.", .surface = "mail"}));
    const auto edit = edit_of("Sign as A.");
    expect_error(remove({.note_id = edit, .revision = 2}), kRuleChangedDelete);
    EXPECT_EQ(count("SELECT count(*) FROM personalization_style"), 1);
    ASSERT_TRUE(remove({.note_id = edit, .revision = 1}));
    EXPECT_EQ(count("SELECT count(*) FROM personalization_style") + count("SELECT count(*) FROM personalization_style_keys"), 0);
    EXPECT_EQ(texts("SELECT CAST(note_id AS TEXT) FROM style_notes WHERE invalid_at IS NOT NULL AND note_id <> " +
                    std::to_string(learned) + " ORDER BY note_id"),
              (std::vector<std::string>{std::to_string(stated), std::to_string(copy)}));
    EXPECT_EQ(listed(unrelated).bullet, "Sign with Ada.");  // punctuation is part of the word
    EXPECT_EQ(texts("SELECT bullet FROM style_deleted ORDER BY deleted_id"),
              (std::vector<std::string>{"Sign as A.", "Sign with Ada"}));
    // The same edit again.
    expect_error(remove({.note_id = edit, .revision = 1}), kMissingOriginal);
    expect_error(remove({.note_id = edit, .revision = 1, .expected = StyleNote{edit, "stated", "mail", "Sign as A.", 1}}),
                 kRuleChangedDelete);
    sql("DELETE FROM style_deleted");

    // A rule written from scratch: two equal tombstones.
    ASSERT_TRUE(save({.bullet = "No jargon", .surface = "teams"}));
    ASSERT_TRUE(remove({.note_id = edit_of("No jargon"), .revision = 1}));
    EXPECT_EQ(texts("SELECT source || '|' || surface || '|' || bullet FROM style_deleted"),
              (std::vector<std::string>{"stated|teams|No jargon", "stated|teams|No jargon"}));
}

}  // namespace
}  // namespace tarnwick::style
