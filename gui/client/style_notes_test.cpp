#include "gui/client/style_notes.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::client {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

StyleNote note(std::optional<std::int64_t> id, std::string surface, std::string bullet,
               std::optional<std::int64_t> at = std::nullopt, std::optional<std::string> spec = std::nullopt) {
    return StyleNote{id, std::move(surface), std::move(bullet), at, std::move(spec)};
}

// What the daemon answers, and the notes (or the error) the call gives.
TEST(StyleNoteCalls, TheNotesListIsReadWholeOrNotAtAll) {
    struct Case {
        const char* name;
        const char* reply;
        std::optional<std::vector<StyleNote>> notes;  // none: the call fails
        std::string error = {};
    };
    const std::vector<Case> cases{
        {"an empty object", "{}", std::vector<StyleNote>{}},
        {"a list instead of an object", R"([{"surface":"Slack","bullet":"short"}])", std::vector<StyleNote>{}},
        {"notes of null", R"({"notes":null})", std::nullopt, "invalid type: null, expected a list"},
        {"notes of an object", R"({"notes":{"surface":"Slack"}})", std::nullopt, "invalid type: object, expected a list"},
        {"every key the daemon sends, the extra ones skipped",
         R"({"notes":[{"note_id":11,"source":"stated","surface":"all surfaces","bullet":"No colons","updated_at":5,
             "kind":"rule","spec":"{\"check\":\"no_colons\"}","origin":"user"}]})",
         std::vector<StyleNote>{note(11, "all surfaces", "No colons", 5, R"({"check":"no_colons"})")}},
        {"nulls and left-out keys are none", R"({"notes":[{"surface":"Slack","bullet":"short","note_id":null,"spec":null}]})",
         std::vector<StyleNote>{note(std::nullopt, "Slack", "short")}},
        {"the array form", R"({"notes":[[3,"Mail","sign off with Bo",9,null]]})",
         std::vector<StyleNote>{note(3, "Mail", "sign off with Bo", 9)}},
        {"one note without a bullet fails them all",
         R"({"notes":[{"surface":"Slack","bullet":"short"},{"surface":"Mail"}]})", std::nullopt,
         "missing field `bullet`"},
        {"a fractional id", R"({"notes":[{"note_id":1.5,"surface":"Slack","bullet":"short"}]})", std::nullopt,
         "invalid type: floating point `1.5`, expected a whole number"},
        {"an id above the signed range", R"({"notes":[{"note_id":9223372036854775808,"surface":"S","bullet":"b"}]})",
         std::nullopt, "invalid value: integer `9223372036854775808`, expected a whole number"},
        {"a spec that is no text", R"({"notes":[{"surface":"S","bullet":"b","spec":{"check":"x"}}]})", std::nullopt,
         "invalid type: object, expected a string"},
        {"a note that is a text", R"({"notes":["keep it short"]})", std::nullopt,
         "invalid type: string \"keep it short\", expected record StyleNote"},
        {"a short array", R"({"notes":[[1,"S"]]})", std::nullopt,
         "invalid length 2, expected record StyleNote with 5 elements"},
        // Which of two bullets is the rule cannot be told: the note is
        // refused rather than read with the last one.
        {"a bullet given twice", R"({"notes":[{"surface":"Slack","bullet":"short","bullet":"long"}]})", std::nullopt,
         "duplicate field `bullet`"},
        {"an id given twice", R"({"notes":[{"note_id":1,"surface":"S","bullet":"b","note_id":2}]})", std::nullopt,
         "duplicate field `note_id`"},
        {"a key of no field given twice is skipped",
         R"({"notes":[{"kind":"a","surface":"S","bullet":"b","kind":"c"}]})", std::vector<StyleNote>{note(std::nullopt, "S", "b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon{"t"};
        daemon.on("/style/notes", DaemonReply{200, c.reply});
        auto client = *build_client_with_token(daemon.port(), "t");
        auto r = fetch_style_notes(client, "learned", std::nullopt);
        if (c.notes) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.notes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(StyleNoteCalls, TheRequestsCarryTheirParametersAndBodies) {
    FakeDaemon daemon{"t"};
    daemon.on("/style/notes", DaemonReply{200, R"({"notes":[]})"});
    daemon.on("/style/replace", DaemonReply{200, R"({"ok":true,"replaced":2})"});
    auto client = *build_client_with_token(daemon.port(), "t");

    ASSERT_TRUE(fetch_style_notes(client, "stated", std::nullopt));
    ASSERT_TRUE(fetch_style_notes(client, "learned", std::string("mail.example.com")));
    const auto gets = daemon.requests_to("/style/notes");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].target, "/style/notes?source=stated");
    EXPECT_EQ(gets[1].target, "/style/notes?source=learned&surface=mail.example.com");

    // Absent members are left out of a written note; a missing surface is null.
    auto reply = replace_style_notes(client, "learned", std::nullopt,
                                     {note(std::nullopt, "Slack", "short"), note(4, "Mail", "warm", 7, "{}")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"ok", true}, {"replaced", 2}}));
    ASSERT_TRUE(replace_style_notes(client, "learned", std::string("Slack"), {}));
    const auto posts = daemon.requests_to("/style/replace");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(json::parse(posts[0].body), json::parse(R"({"source":"learned","surface":null,"notes":[
        {"surface":"Slack","bullet":"short"},
        {"note_id":4,"surface":"Mail","bullet":"warm","updated_at":7,"spec":"{}"}]})"));
    EXPECT_EQ(json::parse(posts[1].body), json::parse(R"({"source":"learned","surface":"Slack","notes":[]})"));

    // A written note reads back as the same note.
    const auto n = note(4, "Mail", "warm", 7, "{}");
    EXPECT_EQ(read_style_note(to_json(n)), n);

    // The daemon's refusal is the call's failure.
    daemon.on("/style/notes", DaemonReply{500, R"({"error":"database is not available"})"});
    EXPECT_FALSE(fetch_style_notes(client, "stated", std::nullopt));
}

// Which notes the style section shows for a field, in the given order,
// with their surface, rule and time as they were (an absent time stays
// absent).
TEST(StyleNoteCalls, TheNotesForAFieldAreThoseOfItsSurfacesAndItsAddressee) {
    FocusedField mail;
    mail.app = "Firefox";
    mail.url = "https://www.mail.example.com/compose?to=ana";
    mail.window_title = "New message to Ana Lima";
    mail.compose_header = {{"To", "Ana Lima <ana@example.com>"}};
    FocusedField editor;
    editor.app = "gedit";
    editor.window_title = "notes.txt";
    const std::vector<StyleNote> notes = {
        note(1, "all surfaces", "Keep it short", 5),
        note(2, " All Surfaces ", "No emoji"),
        note(3, "mail.example.com", "Sign off with Best", 7),
        note(4, "www.mail.example.com", "Use first names", 8),
        note(5, "firefox", "Plain words", 9),
        note(6, "slack", "Lower case is fine", 10),
        note(7, "all surfaces", "When writing to Ana Lima, use Portuguese", 11),
        note(8, "all surfaces", "When writing to Bruno, be formal", 12),
        note(9, "gedit", "Write in full sentences", 13),
    };
    struct Case {
        const char* name;
        const FocusedField* field;
        std::vector<SurfaceNote> want;
    };
    const std::vector<Case> cases = {
        {"a mail page in a browser",
         &mail,
         {{"all surfaces", "Keep it short", 5},
          {" All Surfaces ", "No emoji", std::nullopt},
          {"mail.example.com", "Sign off with Best", 7},
          {"www.mail.example.com", "Use first names", 8},
          {"firefox", "Plain words", 9},
          {"all surfaces", "When writing to Ana Lima, use Portuguese", 11}}},
        {"a text editor, written to nobody",
         &editor,
         {{"all surfaces", "Keep it short", 5},
          {" All Surfaces ", "No emoji", std::nullopt},
          {"gedit", "Write in full sentences", 13}}},
    };
    for (const auto& c : cases) EXPECT_EQ(notes_for_surface(notes, *c.field), c.want) << c.name;
    EXPECT_TRUE(notes_for_surface({}, mail).empty());
}

// A rule for one person that the field names nobody as says so in the log,
// with the person, the rule, the program, the window and the header's size;
// a rule for nobody in particular, or for someone on screen, says nothing.
TEST(StyleNoteCalls, ARuleForSomeoneNotOnScreenIsDroppedWithALineThatSaysWhom) {
    log::Options o;
    o.console = false;
    o.filter = "info,tarnwick_lib::inline=debug";
    ASSERT_TRUE(log::init(o));
    std::mutex mu;
    std::vector<std::string> lines;
    const auto id = log::add_event_observer(log::Level::debug, [&](log::Level l, std::string_view target,
                                                                    std::string_view m) {
        std::lock_guard lock(mu);
        if (target == "tarnwick_lib::inline" && l == log::Level::debug) lines.emplace_back(m);
    });
    FocusedField mail;
    mail.app = "Thunderbird";
    mail.window_title = "Write: Quarterly numbers for the board meeting next week, with the appendix attached - Thunderbird";
    mail.compose_header = {{"To", "Ana Lima <ana@example.com>"}, {"Subject", "Quarterly numbers"}};
    const std::string long_rule =
        "When writing to Bruno Costa, keep every sentence short and never open with a greeting of any kind";
    const std::vector<StyleNote> notes = {
        note(1, "all surfaces", long_rule),
        note(2, "all surfaces", "When writing to Ana, sign with initials"),
        note(3, "thunderbird", "Keep it short"),
        note(4, "slack", "When writing to Bruno, be brief"),
    };
    const std::vector<SurfaceNote> kept = {{"all surfaces", "When writing to Ana, sign with initials", std::nullopt},
                                           {"thunderbird", "Keep it short", std::nullopt}};
    EXPECT_EQ(notes_for_surface(notes, mail), kept);
    log::remove_event_observer(id);
    const std::vector<std::string> want = {
        "inline style: person-scoped rule dropped \u2014 no recipient signal names Bruno Costa here (rule=When "
        "writing to Bruno Costa, keep every sentence short and n\u2026 app=Thunderbird window_title=Write: Quarterly "
        "numbers for the board meeting next week, with the appendix atta\u2026 compose_header_fields=2)"};
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace tarnwick::gui::client
