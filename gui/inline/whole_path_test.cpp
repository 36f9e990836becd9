// The rewrite's whole path, from the press to the text in the field: the
// real session chooses the slice, the real orchestrator builds the prompt
// and finishes the answer, the real delivery asks the daemon, and the real
// daemon writes into a field of its simulated desktop. The model is an
// honest one: it rewrites exactly the text the prompt marks as the one to
// rewrite. Each case asserts the whole field afterwards.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "gui/client/inline_calls.h"
#include "gui/client/mcp_client.h"
#include "gui/inline/model_call.h"
#include "gui/inline/rewrite_session.h"
#include "gui/rewrite/delivery.h"
#include "gui/rewrite/orchestrator.h"
#include "testing/fake_model_server.h"
#include "testing/honest_model.h"
#include "testing/test_daemon.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonHome;
using tarnwick::testing::FakeModelServer;
using tarnwick::testing::TestDaemon;

// A text editor's window on the simulated desktop, focused on its text.
json editor_scene(const json& field) {
    return json{{"processes", {{{"pid", 500}, {"image", "/usr/bin/gedit"}, {"start_time", 10}}}},
                {"windows",
                 {{{"window", 100},
                   {"pid", 500},
                   {"title", "Untitled Document 1 - gedit"},
                   {"rect", {0, 0, 800, 600}},
                   {"element",
                    {{"id", "root"}, {"role", "frame"}, {"name", "Untitled Document 1 - gedit"},
                     {"children", {field}}}}}}},
                {"foreground", 100},
                {"focus", "doc"},
                {"clipboard", {{"text", "user clip"}}}};
}

json text_field(const std::string& value, std::size_t caret, std::size_t selected = 0) {
    json f{{"id", "doc"}, {"role", "entry"}, {"name", ""}, {"value", value},
           {"text", true}, {"rect", {10, 40, 700, 500}}};
    if (selected > 0) f["selection"] = {caret, selected};
    else f["caret"] = caret;
    return f;
}

// The program's model side and delivery, wired as the program wires them,
// against the daemon and the honest model.
struct Path {
    Workers workers{"whole-path-test"};
    FakeModelServer model;
    DaemonHome home;
    std::optional<TestDaemon> daemon;
    client::McpClient client;
    config::Config cfg = config::Config::defaults();
    std::unique_ptr<rewrite::ModelSide> side;
    std::unique_ptr<RewriteSessions> sessions;
    std::vector<std::string> notices;
    std::mutex mu;

    explicit Path(const json& scene) {
        model.set_text_chooser([](const testing::RecordedRequest& r) { return testing::honest_rewrite_answer(r); });
        const auto path = home.tmp.path() / "scene.json";
        std::ofstream(path) << scene.dump();
        daemon.emplace(home, std::map<std::string, std::string>{{"TARNWICK_SIM_SCENE", path.string()}});
        if (!daemon->port) return;
        client = *client::build_client_with_token(*daemon->port, daemon->token);
        cfg = testing::honest_model_config(model);

        SessionServices s;
        s.wait_daemon_ready = [](std::chrono::milliseconds) {};
        s.read_field = [this](bool local, bool cached) { return client::read_inline_field(client, local, cached); };
        bind_target_release(s, workers, [this]() -> client::ClientResult<client::McpClient> { return client; });
        s.daemon_post = [this](const api::Route& r, const json& body) { return client.post_json(r, body); };
        s.has_model = [] { return true; };
        s.onboarding_complete = [] { return true; };
        s.notice = [this](const std::string& text, const std::string&) {
            std::lock_guard l(mu);
            notices.push_back(text);
        };
        s.labelled_message = [this](const std::string&, const std::string& text) {
            std::lock_guard l(mu);
            notices.push_back(text);
        };
        s.app_data = home.tmp.path() / "app";
        side = std::make_unique<rewrite::ModelSide>(model_side_deps(workers, home.tmp.path() / "app", nullptr));
        ModelSideBinding b;
        b.daemon = [this]() -> client::ClientResult<client::McpClient> { return client; };
        b.config = [this]() -> Result<config::Config> { return cfg; };
        bind_model_side(s, *side, std::move(b));
        sessions = std::make_unique<RewriteSessions>(std::move(s), workers);
    }
    ~Path() { workers.stop_and_join(); }

    std::optional<SessionError> press() { return sessions->run_session("right_shift", *sessions->acquire()); }
    std::string field_value() {
        auto r = client::read_inline_field(client, false, false);
        if (!r) return "<unread: " + r.error().message + ">";
        if (r->target_id) (void)client::release_inline_target(client, *r->target_id);
        return r->field.value;
    }
    // The text the model was asked to rewrite.
    std::string marked() const {
        for (const auto& r : model.requests())
            if (auto body = json::parse(r.body, nullptr, false); body.is_object() && body.contains("messages"))
                for (const auto& m : body["messages"])
                    if (m.value("role", "") == "user")
                        if (auto t = testing::marked_rewrite_text(m.value("content", ""))) return *t;
        return "<none>";
    }
};

std::string paragraphs(std::size_t n, std::size_t upper_at = SIZE_MAX) {
    std::string v;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) v += "\n\n";
        std::string p = "paragraph " + std::to_string(i) + " holds a few words of the user's own text, kept as it is.";
        v += i == upper_at ? testing::honest_rewrite_of(p) : p;
    }
    return v;
}

// Equal texts; a difference is shown where it starts, not as two 50 KB texts.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const std::size_t from = at > 40 ? at - 40 : 0;
    return ::testing::AssertionFailure() << "the texts differ at byte " << at << " (" << got.size() << " and "
                                         << want.size() << " bytes): got \"" << got.substr(from, 160) << "\", want \""
                                         << want.substr(from, 160) << "\"";
}

TEST(WholePath, TheRewriteReplacesExactlyTheTextThePromptMarks) {
    const std::string three = "First para here.\n\nSecond para here.\n\nThird para here.";
    const std::string long_field = paragraphs(600);
    const std::size_t middle = long_field.find("paragraph 301 ") - 2;  // the end of paragraph 300
    struct Case {
        const char* name;
        std::string value;
        std::size_t caret, selected;
        std::string marked;  // the text the prompt shows as the one to rewrite
        std::string after;   // the whole field afterwards
    } cases[] = {
        {"one line, caret at its end", "we recieve teh cargo", 20, 0, "we recieve teh cargo", "WE RECIEVE TEH CARGO"},
        // A paragraph with the user's text above it runs from the top of the
        // field: the model is shown all of it, and all of it is replaced.
        {"three paragraphs, caret at the end", three, three.size(), 0, three,
         "FIRST PARA HERE.\n\nSECOND PARA HERE.\n\nTHIRD PARA HERE."},
        {"three paragraphs, caret at the end of the middle one", three, 35, 0, "First para here.\n\nSecond para here.",
         "FIRST PARA HERE.\n\nSECOND PARA HERE.\n\nThird para here."},
        {"three paragraphs, caret at the start", three, 0, 0, "First para here.",
         "FIRST PARA HERE.\n\nSecond para here.\n\nThird para here."},
        {"selection beginning at a space", "and we recieve teh cargo", 6, 18, "recieve teh cargo",
         "and we RECIEVE TEH CARGO"},
        {"selection ending at a space", "we recieve teh cargo today", 3, 12, "recieve teh",
         "we RECIEVE TEH cargo today"},
        {"50 KB field, caret at the end of a middle paragraph", long_field, middle, 0,
         "paragraph 300 holds a few words of the user's own text, kept as it is.", paragraphs(600, 300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Path p(editor_scene(text_field(c.value, c.caret, c.selected)));
        ASSERT_TRUE(p.daemon->port) << p.daemon->why();
        ASSERT_TRUE(p.field_value() == c.value);
        const auto error = p.press();
        EXPECT_FALSE(error) << (error ? error->chain() : "");
        EXPECT_EQ(p.marked(), c.marked);
        EXPECT_TRUE(same_text(p.field_value(), c.after));
        EXPECT_TRUE(p.notices.empty()) << p.notices.front();
    }
}

TEST(WholePath, AResultTheFieldIgnoresIsOfferedOnTheClipboardAndTheUserIsTold) {
    // A paragraph below the caret's: the daemon pastes over the paragraph,
    // then selects it with keys and pastes again. A field of one line: the
    // daemon hands the delivery back and the program selects all and
    // pastes. The field takes none of it.
    for (const std::string value : {"we recieve teh cargo\n\nsee you", "we recieve teh cargo"}) {
        SCOPED_TRACE(value);
        auto field = text_field(value, 0);
        field["ignore_paste"] = true;
        Path p(editor_scene(field));
        ASSERT_TRUE(p.daemon->port) << p.daemon->why();
        const auto error = p.press();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(failure_message(*error, "right Shift", ""),
                  "The text box did not take Tarnwick's paste. The result is on your clipboard, ready to paste (Ctrl+V) "
                  "wherever you want it.");
        EXPECT_EQ(p.field_value(), value);
        // The user is told, and the result is kept for them in the program too.
        ASSERT_EQ(p.notices.size(), 2u);
        EXPECT_NE(p.notices[0].find("|||WE RECIEVE TEH CARGO|||"), std::string::npos) << p.notices[0];
        EXPECT_EQ(p.notices[1], failure_message(*error, "right Shift", ""));
    }
}

TEST(WholePath, AnAnswerThatIsNoRewriteOfTheTextIsNotPasted) {
    const std::string value = "we recieve teh cargo on monday and unload it on tuesday\n\nsee you then";
    // A model that gives the prompt back, and one that writes an essay.
    const std::function<std::optional<std::string>(const testing::RecordedRequest&)> models[] = {
        [](const testing::RecordedRequest& r) -> std::optional<std::string> {
            auto body = json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body.contains("messages") || body["messages"].size() < 2) return std::nullopt;
            return body["messages"][1].value("content", "");
        },
        [](const testing::RecordedRequest&) -> std::optional<std::string> {
            std::string essay;
            for (int i = 0; i < 40; ++i) essay += "The cargo arrives on Monday and we unload it on Tuesday. ";
            return essay;
        },
    };
    for (const auto& model : models) {
        Path p(editor_scene(text_field(value, 0)));
        ASSERT_TRUE(p.daemon->port) << p.daemon->why();
        p.model.set_text_chooser(model);
        const auto error = p.press();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(failure_message(*error, "right Shift", ""),
                  "The model's answer did not read as a rewrite of your text, so Tarnwick left the field as it was. "
                  "Press right Shift to try again.");
        EXPECT_EQ(p.field_value(), value);
    }
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
