#include "platform/sim/sim_desktop.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "testing/build_paths.h"

namespace tarnwick::platform::sim {
namespace {

using nlohmann::json;

std::string scene_path() { return tarnwick::testing::in_tree("platform/sim/testdata/mail.json"); }

std::shared_ptr<SimDesktop> mail_scene() {
    auto sim = SimDesktop::load_file(scene_path());
    EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().to_string());
    return *sim;
}

std::shared_ptr<Automation> client(Services& s, int transaction_ms = 3000) {
    AutomationOptions o;
    o.connection_timeout = std::chrono::milliseconds(2000);
    o.transaction_timeout = std::chrono::milliseconds(transaction_ms);
    auto a = s.automation->create_automation(o);
    EXPECT_TRUE(a.has_value());
    return *a;
}

ElementPtr element(Services& s, Automation& a, std::string_view name) {
    auto root = a.element_from_window(*s.desktop->foreground_window());
    EXPECT_TRUE(root.has_value());
    auto found = a.find_first(**root, TreeScope::subtree, Condition::equals(ElementProperty::name, std::string(name)));
    EXPECT_TRUE(found && *found) << name;
    return found ? *found : nullptr;
}

TEST(SimScene, LoadsWindowsProcessesClipboardAndCredentials) {
    auto sim = mail_scene();
    auto s = sim->services();
    const WindowHandle fg = *s.desktop->foreground_window();
    EXPECT_EQ(fg, 4096u);
    EXPECT_EQ(*s.desktop->window_title(fg, 512), "Inbox — Mail");
    EXPECT_EQ(*s.desktop->window_class(fg, 64), "Mail");
    EXPECT_EQ(s.desktop->window_process_id(fg), 4100u);
    EXPECT_EQ(*s.desktop->process_image_path(4100), "/opt/mail.app/mail.app.AppImage");
    EXPECT_EQ(*s.desktop->parent_process_id(4100), 900u);
    EXPECT_EQ(s.desktop->top_level_windows(), (std::vector<WindowHandle>{4096, 8192}));
    EXPECT_EQ(s.desktop->child_windows(fg), std::vector<WindowHandle>{4097});
    EXPECT_EQ(s.desktop->ancestor(4097, AncestorKind::root), 4096u);
    {
        // A child window's element sits below its parent window's element.
        auto a = client(s);
        auto child = *a->element_from_window(4097);
        auto parent = *(*a->tree_walker(TreeView::raw))->parent(*child);
        EXPECT_TRUE(*a->compare_elements(*parent, **a->element_from_window(4096)));
        EXPECT_EQ(*as_int(child->current(ElementProperty::role)), static_cast<std::int32_t>(Role::panel));
    }
    EXPECT_EQ(s.input->tick_count() - *s.input->last_input_tick(), 250u);
    EXPECT_EQ(sim->clipboard_text(), "copied before");
    EXPECT_TRUE(s.clipboard->is_format_available(s.clipboard->register_format(can_include_in_history_format)));
    EXPECT_EQ(s.credentials->read("token.example")->secret, "s3cr3t");
    auto a = client(s);
    auto focused = a->focused_element();
    ASSERT_TRUE(focused.has_value());
    EXPECT_EQ(*as_string((*focused)->current(ElementProperty::name)), "Message body");
}

TEST(SimScene, MalformedScenesAreRefusedWithThePlaceNamed) {
    const struct {
        const char* scene;
        const char* where;
    } cases[] = {
        {"{\"windows\": [", "not valid JSON"},
        {"{\"windws\": []}", "unknown key \"windws\""},
        {"{\"windows\": [{\"element\": {\"children\": [{\"role\": \"entyr\"}]}}]}",
         "windows[0].element.children[0].role"},
        {"{\"windows\": [{\"element\": {\"id\": \"a\", \"children\": [{\"id\": \"a\"}]}}]}", "\"a\" is used twice"},
        {"{\"windows\": [{\"title\": 5}]}", "windows[0].title"},
        {"{\"focus\": \"nobody\"}", "focus"},
        {"{\"foreground\": 77}", "window 77 is not in the scene"},
        {"{\"windows\": [{\"element\": {\"value\": \"abc\", \"caret\": 4}}]}", "windows[0].element.caret"},
        {"{\"windows\": [{\"element\": {\"fail\": {\"name\": \"oops\"}}}]}", "\"oops\" is not an error code"},
        {"{\"processes\": [{\"pid\": 0}]}", "processes[0].pid"},
        {"{\"windows\": [{\"window\": 5}, {\"window\": 5}]}", "exists twice"},
        {"{\"failures\": [{\"op\": \"send_input\", \"code\": \"nope\"}]}", "failures[0].code"},
        {"{\"failures\": [{\"op\": \"send_input\", \"code\": \"busy\", \"times\": \"2\"}]}", "failures[0].times"},
        {"{\"clicks\": [{\"button\": \"back\"}]}", "clicks[0].button"},
        {"{\"clicks\": [{\"x\": 1}, {\"x\": 1, \"y\": 4294967296}]}", "clicks[1].y"},
        {"{\"clicks\": [{\"x\": 1, \"at\": 5}]}", "clicks[0]: unknown key \"at\""},
    };
    for (const auto& c : cases) {
        auto sim = SimDesktop::load_text(c.scene);
        ASSERT_FALSE(sim.has_value()) << c.scene;
        EXPECT_EQ(sim.error().code(), "invalid_scene") << c.scene;
        EXPECT_NE(sim.error().to_string().find(c.where), std::string::npos) << sim.error().to_string();
    }
    // A refused addition to a running scene leaves nothing half-built.
    auto sim = mail_scene();
    auto s = sim->services();
    auto a = client(s);
    auto root = *a->element_from_window(4096);
    const auto before = a->find_all(*root, TreeScope::subtree, Condition::true_condition())->size();
    auto added = sim->add_element("root", json::parse(R"({"id": "new", "children": [{"role": "Bogus"}]})"));
    ASSERT_FALSE(added.has_value());
    EXPECT_NE(added.error().message().find("element.children[0].role"), std::string::npos);
    EXPECT_EQ(a->find_all(*root, TreeScope::subtree, Condition::true_condition())->size(), before);
    EXPECT_EQ(sim->focus("new").error().code(), errc::not_found);
    EXPECT_FALSE(sim->add_window(json::parse(R"({"window": 4096})")).has_value());
    EXPECT_EQ(s.desktop->top_level_windows().size(), 2u);

    auto missing = SimDesktop::load_file("/nonexistent/scene.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), errc::not_found);
}

// Each kind of failure the real services have shows up with its code.
TEST(SimFailures, EachKindIsReported) {
    auto sim = mail_scene();
    auto s = sim->services();
    auto a = client(s);

    ASSERT_TRUE(sim->set_foreground(no_window));
    EXPECT_EQ(s.desktop->foreground_window().error().code(), errc::no_foreground);
    ASSERT_TRUE(sim->set_foreground(4096));

    auto to = element(s, *a, "To:");
    ASSERT_TRUE(sim->remove_element("to"));
    EXPECT_EQ(to->current(ElementProperty::name).error().code(), errc::element_gone);
    EXPECT_EQ(to->value_interface().error().code(), errc::element_gone);

    EXPECT_EQ(s.desktop->process_image_path(4200).error().code(), errc::access_denied);
    EXPECT_EQ(s.desktop->process_image_path(0).error().code(), errc::element_gone);
    EXPECT_EQ(s.desktop->process_image_path(4100, 20).error().code(), errc::invalid_argument);

    auto pw = element(s, *a, "Password");
    EXPECT_EQ((*pw->value_interface())->value().error().code(), errc::password);
    EXPECT_EQ(pw->current(ElementProperty::value).error().code(), errc::password);
    EXPECT_TRUE(*as_bool(pw->current(ElementProperty::is_password)));
    auto pw_doc = *(*pw->text_interface())->document_range();
    EXPECT_EQ(pw_doc->text(-1).error().code(), errc::password);

    auto send = element(s, *a, "Send");
    EXPECT_EQ(send->text_interface().error().code(), errc::not_supported);

    // A hung element: the call fails after the client's transaction time-out.
    ASSERT_TRUE(sim->fail_element("send", "*", "timeout"));
    const auto before = sim->now_ms();
    EXPECT_EQ(send->current(ElementProperty::name).error().code(), errc::timeout);
    EXPECT_EQ(sim->now_ms() - before, 3000u);

    sim->hold_clipboard(true);
    EXPECT_EQ(s.clipboard->open().error().code(), errc::busy);
    sim->hold_clipboard(false);

    sim->fail_next("create_automation", "unavailable");
    EXPECT_EQ(s.automation->create_automation({}).error().code(), errc::unavailable);
    EXPECT_TRUE(s.automation->create_automation({}).has_value()) << "a next-call failure happens once";

    sim->fail_next("focused_element", "access_denied", 2);
    EXPECT_EQ(a->focused_element().error().code(), errc::access_denied);
    EXPECT_EQ(a->focused_element().error().code(), errc::access_denied);
    EXPECT_TRUE(a->focused_element().has_value());

    EXPECT_EQ(s.credentials->read("absent").error().code(), errc::not_found);
}

KeyRecord down(Key k) { return KeyRecord::press(k); }
KeyRecord up(Key k) { return KeyRecord::release(k); }
std::vector<KeyRecord> unicode(std::u32string_view text) {
    std::vector<KeyRecord> out;
    for (char32_t c : text) {
        out.push_back(KeyRecord::character(c, false));
        out.push_back(KeyRecord::character(c, true));
    }
    return out;
}

TEST(SimInput, InjectionEditsTheFocusedElementAndMovesTheCaret) {
    auto sim = mail_scene();
    auto s = sim->services();
    // Caret after "Hello " (offset 6) in "Hello Ann,\nsee you."
    auto typed = unicode(U"dear \U0001F600 ");
    ASSERT_EQ(*s.input->send_input(typed), typed.size());
    EXPECT_EQ(*sim->value_of("body"), "Hello dear \U0001F600 Ann,\nsee you.");
    EXPECT_EQ(sim->caret_of("body")->first, 6u + 8u) << "the emoji counts two UTF-16 units";

    // Backspace twice: the space, then the whole surrogate pair.
    std::vector<KeyRecord> back{down(Key::backspace), up(Key::backspace), down(Key::backspace), up(Key::backspace)};
    ASSERT_TRUE(s.input->send_input(back));
    EXPECT_EQ(*sim->value_of("body"), "Hello dear Ann,\nsee you.");

    // Shift+Home selects to the start of the line; typing replaces the selection.
    std::vector<KeyRecord> select_home{down(Key::shift), down(Key::home), up(Key::home), up(Key::shift)};
    ASSERT_TRUE(s.input->send_input(select_home));
    EXPECT_EQ(*sim->caret_of("body"), (std::pair<std::size_t, std::size_t>{0, 11}));
    ASSERT_TRUE(s.input->send_input(unicode(U"Hi ")));
    EXPECT_EQ(*sim->value_of("body"), "Hi Ann,\nsee you.");

    // Ctrl+A, Ctrl+C copies; End collapses; Ctrl+V pastes the copy.
    const auto seq = s.clipboard->sequence_number();
    std::vector<KeyRecord> copy_all{down(Key::control), down(Key::a), up(Key::a), down(Key::c), up(Key::c),
                                    up(Key::control)};
    ASSERT_TRUE(s.input->send_input(copy_all));
    EXPECT_EQ(sim->clipboard_text(), "Hi Ann,\nsee you.");
    EXPECT_GT(s.clipboard->sequence_number(), seq);
    std::vector<KeyRecord> paste_at_end{down(Key::control), down(Key::end), up(Key::end), down(Key::v), up(Key::v),
                                        up(Key::control)};
    ASSERT_TRUE(s.input->send_input(paste_at_end));
    EXPECT_EQ(*sim->value_of("body"), "Hi Ann,\nsee you.Hi Ann,\nsee you.");
    EXPECT_FALSE(s.input->is_key_down(Key::control)) << "released keys are up again";
    EXPECT_EQ(sim->injected_keys().size(), typed.size() + back.size() + select_home.size() + 6 + copy_all.size() +
                                               paste_at_end.size());

    // Keys go to the foreground window only.
    ASSERT_TRUE(sim->set_foreground(8192));
    EXPECT_EQ(s.desktop->top_level_windows().front(), 8192u) << "the foreground window comes to the top";
    ASSERT_TRUE(s.input->send_input(unicode(U"lost")));
    EXPECT_EQ(*sim->value_of("body"), "Hi Ann,\nsee you.Hi Ann,\nsee you.");

    // Focusing an element brings its window back in front; keys reach it again.
    auto a = client(s);
    auto to = *a->find_first(**a->element_from_window(4096), TreeScope::subtree,
                             Condition::equals(ElementProperty::name, std::string("To:")));
    ASSERT_TRUE(to->set_focus());
    EXPECT_EQ(*s.desktop->foreground_window(), 4096u);
    ASSERT_TRUE(s.input->send_input(unicode(U",")));
    EXPECT_EQ(*sim->value_of("to"), "ann@example.com,");

    sim->fail_next("send_input", "access_denied");
    EXPECT_EQ(s.input->send_input(unicode(U"x")).error().code(), errc::access_denied);
}

TEST(SimInput, UserKeysAreHeldAndCountAsInput) {
    auto sim = mail_scene();
    auto s = sim->services();
    sim->advance(5000);
    EXPECT_EQ(s.input->tick_count() - *s.input->last_input_tick(), 5250u);
    sim->user_key(Key::escape, true);
    EXPECT_TRUE(s.input->is_key_down(Key::escape));
    EXPECT_EQ(*s.input->last_input_tick(), s.input->tick_count());
    sim->user_key(Key::escape, false);
    EXPECT_FALSE(s.input->is_key_down(Key::escape));
}

// A key feed tells every press and release made before it is read, in
// order and stamped as made, of the keys it was asked for only.
TEST(SimInput, AKeyFeedTellsEveryChangeOfItsKeysInOrder) {
    auto sim = mail_scene();
    auto s = sim->services();
    sim->user_key(Key::left_alt, true);
    const std::array keys{Key::right_shift, Key::left_alt, Key::g};
    auto feed = s.input->open_key_feed(keys);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->initial(), (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(feed->wait(std::chrono::milliseconds(0), {}));
    const auto before = std::chrono::steady_clock::now();
    sim->user_key(Key::right_shift, true);
    sim->user_key(Key::escape, true);
    sim->user_key(Key::right_shift, false);
    sim->user_key(Key::left_alt, false);
    ASSERT_TRUE(s.input->send_input(std::vector<KeyRecord>{KeyRecord::press(Key::g), KeyRecord::release(Key::g)}));
    const auto after = std::chrono::steady_clock::now();
    EXPECT_TRUE(feed->wait(std::chrono::hours(1), {}));
    const auto got = feed->take();
    const std::vector<std::pair<Key, bool>> expected{
        {Key::right_shift, true}, {Key::right_shift, false}, {Key::left_alt, false}, {Key::g, true}, {Key::g, false}};
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::pair(got[i].key, got[i].down), expected[i]) << i;
        EXPECT_LE(i == 0 ? before : got[i - 1].at, got[i].at) << i;
        EXPECT_LE(got[i].at, after) << i;
    }
    EXPECT_TRUE(feed->take().empty());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(feed->wait(std::chrono::hours(1), stop.get_token()));
}

TEST(SimClock, TickCountWrapsAt32Bits) {
    auto sim = SimDesktop::load_text(R"({"tick": 4294967000, "idle_ms": 100})");
    ASSERT_TRUE(sim.has_value());
    auto s = (*sim)->services();
    (*sim)->advance(500);  // past 2^32
    const std::uint32_t now = s.input->tick_count();
    const std::uint32_t last = *s.input->last_input_tick();
    EXPECT_EQ(now, 204u);
    EXPECT_GT(last, now) << "the last input happened before the wrap";
    EXPECT_EQ(ticks_since(last, now), 600u);
}

TEST(SimClipboard, SequenceFormatsAndSessions) {
    auto sim = mail_scene();
    auto s = sim->services();
    const auto seq0 = s.clipboard->sequence_number();
    const auto exclude = s.clipboard->register_format(exclude_from_monitor_format);
    EXPECT_EQ(s.clipboard->register_format(exclude_from_monitor_format), exclude) << "one name, one number";
    EXPECT_FALSE(s.clipboard->is_format_available(exclude));
    sim->set_clipboard_format(exclude_from_monitor_format, "");
    EXPECT_TRUE(s.clipboard->is_format_available(exclude));
    const auto seq1 = s.clipboard->sequence_number();
    EXPECT_NE(seq1, seq0);

    {
        auto session = s.clipboard->open();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(s.clipboard->open().error().code(), errc::busy) << "open until the session ends";
        auto history = (*session)->data(s.clipboard->register_format(can_include_in_history_format));
        EXPECT_EQ(*history, std::string(4, '\0'));
        EXPECT_EQ((*session)->set_text("x").error().code(), errc::access_denied) << "writing needs empty() first";
        ASSERT_TRUE((*session)->empty());
        ASSERT_TRUE((*session)->set_text("new \U0001F600 text"));
    }
    EXPECT_GT(s.clipboard->sequence_number(), seq1);
    EXPECT_FALSE(s.clipboard->is_format_available(exclude)) << "emptying removes every format";
    auto session = s.clipboard->open();
    ASSERT_TRUE(session.has_value()) << "the ended session closed the clipboard";
    EXPECT_EQ(*(*session)->text(), "new \U0001F600 text");

    sim->fail_next("clipboard_sequence", "unavailable");
    EXPECT_EQ(s.clipboard->sequence_number(), 0u);
}

json wide_tree(int buttons, int cost_ms) {
    json kids = json::array();
    for (int i = 0; i < buttons; ++i) {
        json b = json::object();
        b["id"] = "b" + std::to_string(i);
        b["role"] = "push button";
        b["name"] = "Item " + std::to_string(i);
        b["cost_ms"] = cost_ms;
        kids.push_back(b);
    }
    json window = json::object();
    window["window"] = 100;
    window["pid"] = 7;
    window["title"] = "Big";
    window["element"] = json{{"id", "root"}, {"name", "Big"}};
    window["element"]["children"] = kids;
    json scene = json::object();
    scene["windows"] = json::array({window});
    scene["foreground"] = 100;
    return scene;
}

std::shared_ptr<SimDesktop> load(const json& scene) {
    auto sim = SimDesktop::load_json(scene);
    EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().to_string());
    return sim ? *sim : std::make_shared<SimDesktop>();
}

TEST(SimClock, FollowsAManualClockBothWays) {
    auto sim = load(wide_tree(40, 100));
    auto s = sim->services();
    sim->advance(1234);
    auto clock = std::make_shared<ManualClock>();
    sim->follow_clock(clock);
    const auto start = clock->steady();
    EXPECT_EQ(s.input->tick_count(), 1234u) << "the tick count goes on from where it stood";
    clock->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(s.input->tick_count(), 1734u);
    // A time-out spends the client's time-out on the followed clock.
    auto a = client(s);
    auto root = *a->element_from_window(100);
    EXPECT_FALSE(a->build_updated_cache(*root, CacheRequest{{ElementProperty::name}, {}, TreeScope::subtree}));
    EXPECT_EQ(clock->steady() - start, std::chrono::milliseconds(3500));
}

// A program that takes its keys slowly: the X server's key state moves at
// once, while the program's text, caret and selection (as its tree shows
// them) and its copy follow the keys one by one at its rate, the user's
// keys in the order they came; a program that stops taking keys keeps the
// rest queued.
TEST(SimInput, AProgramThatTakesItsKeysSlowlyShowsOnlyTheKeysItTook) {
    const auto scene = [](json extra) {
        json field{{"id", "f"}, {"role", "entry"}, {"name", "f"}, {"value", "abcdef"}, {"text", true}, {"caret", 6},
                   {"key_ms", 100}};
        field.update(extra);
        return load(json{{"windows", {{{"window", 1}, {"pid", 7}, {"element", {{"children", {field}}}}}}},
                         {"processes", {{{"pid", 7}, {"image", "/usr/bin/slow"}}}},
                         {"foreground", 1},
                         {"focus", "f"},
                         {"clipboard", {{"text", "before"}}}});
    };
    const std::vector<KeyRecord> select_three{down(Key::shift), down(Key::left), up(Key::left), down(Key::left),
                                              up(Key::left),    down(Key::left), up(Key::left), up(Key::shift)};
    const std::vector<KeyRecord> copy{down(Key::control), down(Key::c), up(Key::c), up(Key::control)};
    {
        auto sim = scene(json::object());
        auto s = sim->services();
        auto a = client(s);
        auto field = *a->focused_element();
        const auto selected = [&] {
            auto sel = (*field->text_interface())->selection();
            return sel && !sel->empty() ? *(*sel)[0]->text(-1) : std::string("<none>");
        };
        ASSERT_TRUE(s.input->send_input(select_three));
        ASSERT_TRUE(s.input->send_input(copy));
        EXPECT_FALSE(s.input->is_key_down(Key::shift)) << "the server's key state is at once";
        EXPECT_EQ(*sim->caret_of("f"), (std::pair<std::size_t, std::size_t>{6, 0})) << "nothing taken yet";
        EXPECT_EQ(selected(), "");
        const auto seq = s.clipboard->sequence_number();
        sim->advance(100);
        EXPECT_EQ(selected(), "f") << "the shift held when the key was sent counts";
        sim->advance(100);
        EXPECT_EQ(selected(), "ef");
        EXPECT_EQ(s.clipboard->sequence_number(), seq) << "the copy waits behind the keys before it";
        // The user types meanwhile: their key waits behind the copy.
        sim->user_type("X");
        sim->advance(100);
        EXPECT_EQ(selected(), "def");
        EXPECT_EQ(sim->clipboard_text(), "before");
        sim->advance(100);
        EXPECT_EQ(sim->clipboard_text(), "def") << "the copy, once the keys before it are taken";
        EXPECT_NE(s.clipboard->sequence_number(), seq);
        EXPECT_EQ(*sim->value_of("f"), "abcdef");
        sim->advance(100);
        EXPECT_EQ(*sim->value_of("f"), "abcX") << "the user's key replaced the selection when its turn came";
        EXPECT_EQ(sim->caret_of("f")->first, 4u);
    }
    {
        // Two keys taken, then none.
        auto sim = scene({{"stops_after_keys", 2}});
        auto s = sim->services();
        ASSERT_TRUE(s.input->send_input(select_three));
        ASSERT_TRUE(s.input->send_input(copy));
        sim->advance(60000);
        EXPECT_EQ(*sim->caret_of("f"), (std::pair<std::size_t, std::size_t>{5, 1}));
        EXPECT_EQ(sim->clipboard_text(), "before") << "the copy never comes";
    }
    auto bad = SimDesktop::load_json(json{{"windows", {{{"window", 1}, {"element", {{"key_ms", -5}}}}}}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message().find("key_ms"), std::string::npos) << bad.error().message();
}

TEST(SimAutomation, SubtreeCacheHonoursTheTransactionTimeoutAndNamesOnlyStillWorks) {
    // Ten elements at 100 ms each fit a 3000 ms transaction.
    {
        auto sim = load(wide_tree(10, 100));
        auto s = sim->services();
        auto a = client(s);
        auto root = *a->element_from_window(100);
        CacheRequest req{{ElementProperty::name, ElementProperty::role, ElementProperty::value}, {Capability::value},
                         TreeScope::subtree};
        const auto t0 = sim->now_ms();
        auto cached = a->build_updated_cache(*root, req);
        ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
        EXPECT_EQ(sim->now_ms() - t0, 1000u);
        auto kids = *(*cached)->cached_children();
        ASSERT_EQ(kids.size(), 10u);
        EXPECT_EQ(*as_string(kids[3]->cached(ElementProperty::name)), "Item 3");
        EXPECT_EQ(*kids[3]->cached_has_capability(Capability::value), false);
        EXPECT_EQ(kids[3]->cached(ElementProperty::description).error().code(), errc::not_cached);
        // Cached values are a snapshot: a later change or removal does not reach them.
        ASSERT_TRUE(sim->set_name("b3", "Renamed"));
        ASSERT_TRUE(sim->remove_element("b4"));
        EXPECT_EQ(*as_string(kids[3]->cached(ElementProperty::name)), "Item 3");
        EXPECT_EQ(*as_string(kids[4]->cached(ElementProperty::name)), "Item 4");
        EXPECT_EQ(kids[4]->current(ElementProperty::name).error().code(), errc::element_gone);
    }
    // Forty at 100 ms exceed it: the bulk request times out after exactly
    // the time-out, while live name reads one by one each fit.
    auto sim = load(wide_tree(40, 100));
    auto s = sim->services();
    auto a = client(s);
    auto root = *a->element_from_window(100);
    const auto t0 = sim->now_ms();
    auto cached = a->build_updated_cache(*root, CacheRequest{{ElementProperty::name}, {}, TreeScope::subtree});
    ASSERT_FALSE(cached.has_value());
    EXPECT_EQ(cached.error().code(), errc::timeout);
    EXPECT_EQ(sim->now_ms() - t0, 3000u);

    ASSERT_TRUE(sim->fail_element("b5", "property:name", "timeout"));
    auto all = a->find_all(*root, TreeScope::subtree, Condition::true_condition());
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 41u);
    std::vector<std::string> names;
    for (auto& e : *all)
        if (auto n = as_string(e->current(ElementProperty::name))) names.push_back(*n);
    EXPECT_EQ(names.size(), 40u) << "the hung element is skipped, the rest are read";
    EXPECT_EQ(names[1], "Item 0");
}

TEST(SimAutomation, CachedWalkThroughFilteredElementsAndControlView) {
    auto sim = load(json::parse(R"({
      "windows": [{"window": 1, "element": {"id": "w", "children": [
        {"id": "g", "role": "section", "control_view": false, "children": [
          {"id": "e", "role": "entry", "name": "Inner", "value": "x"}]},
        {"id": "t", "role": "label", "name": "Label"}]}}],
      "foreground": 1, "focus": "e"})"));
    auto s = sim->services();
    auto a = client(s);
    auto w = *a->element_from_window(1);
    CacheRequest edits{{ElementProperty::name}, {}, TreeScope::subtree,
                       Condition::equals(ElementProperty::role, static_cast<std::int32_t>(Role::entry))};
    auto cached = *a->build_updated_cache(*w, edits);
    auto kids = *cached->cached_children();
    ASSERT_EQ(kids.size(), 1u) << "filtered-out elements are looked through";
    EXPECT_EQ(*as_string(kids[0]->cached(ElementProperty::name)), "Inner");

    auto control = *a->tree_walker(TreeView::control);
    auto raw = *a->tree_walker(TreeView::raw);
    auto focused = *a->focused_element();
    auto cparent = *control->parent(*focused);
    auto rparent = *raw->parent(*focused);
    EXPECT_TRUE(*a->compare_elements(*cparent, *w)) << "the control view skips the raw-only group";
    EXPECT_EQ(*as_int(rparent->current(ElementProperty::role)), static_cast<std::int32_t>(Role::section));
    auto next = *control->next_sibling(*focused);
    ASSERT_TRUE(next);
    EXPECT_EQ(*as_string(next->current(ElementProperty::name)), "Label");
    EXPECT_EQ(*control->next_sibling(*next), nullptr);
    EXPECT_TRUE(*as_bool(focused->current(ElementProperty::has_keyboard_focus)));
}

TEST(SimAutomation, TextRangesLocateTheCaretAndSelect) {
    auto sim = load(json::parse(R"({
      "windows": [{"window": 1, "element": {"children": [
        {"id": "crlf", "role": "entry", "name": "a", "value": "a\r\nb", "text": true, "strip_cr": true, "caret": 3},
        {"id": "one", "role": "entry", "name": "b", "value": "x\r\ny\u00e9\ud83d\ude00z", "text": true, "crlf_one_unit": true},
        {"id": "blind", "role": "entry", "name": "c", "value": "abc", "text": true, "no_selection": true}]}}],
      "foreground": 1, "focus": "crlf"})"));
    auto s = sim->services();
    auto a = client(s);
    auto field = *a->focused_element();
    auto text = *field->text_interface();
    // The text before the caret, as a clone of the document range whose end
    // is moved onto the selection's start.
    auto caret_prefix = [&](TextInterface& t) {
        auto sel = *t.selection();
        auto doc = *t.document_range();
        auto prefix = *doc->clone();
        EXPECT_TRUE(prefix->move_endpoint_by_range(Endpoint::end, *sel.at(0), Endpoint::start));
        return *prefix->text(-1);
    };
    EXPECT_EQ(caret_prefix(*text), "a\n") << "the text view has no carriage return";

    // Select "y" + "é" + emoji by character moves on a provider that steps
    // over CR LF as one character and over a surrogate pair as one.
    auto one = *a->find_first(*a->element_from_window(1).value(), TreeScope::subtree,
                              Condition::equals(ElementProperty::name, std::string("b")));
    auto t2 = *one->text_interface();
    auto r = *(*t2->document_range())->clone();
    ASSERT_TRUE(r->move_endpoint_by_range(Endpoint::end, *r, Endpoint::start));
    EXPECT_EQ(*r->move_endpoint_by_unit(Endpoint::start, TextUnit::character, 2), 2);
    EXPECT_EQ(*r->move_endpoint_by_unit(Endpoint::end, TextUnit::character, 3), 3);
    EXPECT_EQ(*r->text(-1), "y\u00e9\U0001F600");
    EXPECT_EQ(*r->text(2), "y\u00e9");
    ASSERT_TRUE(r->select());
    EXPECT_EQ(*sim->caret_of("one"), (std::pair<std::size_t, std::size_t>{7, 4}));
    EXPECT_EQ(*r->move_endpoint_by_unit(Endpoint::end, TextUnit::character, 100), 1) << "stops at the document end";

    auto found = *(*t2->document_range())->find_text("Y\u00c9", false, true);
    EXPECT_EQ(found, nullptr) << "case folding is ASCII only";
    found = *(*t2->document_range())->find_text("Y\u00e9", false, true);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found->text(-1), "y\u00e9");

    auto blind = *a->find_first(**a->element_from_window(1), TreeScope::subtree,
                                Condition::equals(ElementProperty::name, std::string("c")));
    EXPECT_TRUE((*blind->text_interface())->selection()->empty());

    ASSERT_TRUE(sim->set_value("crlf", "gone soon"));
    ASSERT_TRUE(sim->remove_element("crlf"));
    EXPECT_EQ(text->document_range().error().code(), errc::element_gone);
}

TEST(SimAutomation, BrowserTreeIsBuiltOnlyAfterItsAccessibleObjectIsAskedFor) {
    auto sim = load(json::parse(R"({
      "windows": [{"window": 10, "pid": 3, "title": "Chat", "wm_class": ["chromium", "Chromium"], "children": [
        {"window": 11, "pid": 3, "a11y_asleep": true, "wake_ms": 300,
         "element": {"id": "doc", "role": "document web", "children": [
           {"id": "box", "role": "entry", "name": "Message", "value": ""}]}}]}],
      "foreground": 10, "focus": "box"})"));
    auto s = sim->services();
    auto a = client(s);
    auto walker = *a->tree_walker(TreeView::raw);
    auto focused_type = [&] { return static_cast<Role>(*as_int((*a->focused_element())->current(ElementProperty::role))); };
    EXPECT_EQ(focused_type(), Role::document_web) << "focus shows as the bare document";
    EXPECT_EQ(*walker->first_child(**a->focused_element()), nullptr);

    EXPECT_EQ(*s.desktop->accessible_child_count(11), 0) << "asking starts the build";
    sim->advance(250);
    EXPECT_EQ(focused_type(), Role::document_web);
    sim->advance(50);
    EXPECT_EQ(focused_type(), Role::entry);
    EXPECT_EQ(*s.desktop->accessible_child_count(11), 1);
    auto all = *a->find_all(**a->element_from_window(10), TreeScope::subtree, Condition::true_condition());
    EXPECT_EQ(all.size(), 3u);
}

TEST(SimDesktopWindows, TitlesAreCutLikeAUtf16BufferAndWindowsCanClose) {
    auto sim = SimDesktop();
    auto s = sim.services();
    auto w = sim.add_window(json{{"title", "ab\U0001F600cd"}, {"wm_class", {"gedit", "Gedit"}}, {"pid", 5}});
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(sim.set_foreground(*w));
    EXPECT_EQ(*s.desktop->window_title(*w, 512), "ab\U0001F600cd");
    EXPECT_EQ(s.desktop->window_title_length(*w), 6u);
    EXPECT_EQ(*s.desktop->window_title(*w, 4), "ab\uFFFD") << "a split surrogate pair decodes as U+FFFD";
    auto owned = sim.add_window(json{{"title", "Tool"}, {"wm_class", {"gedit", "Gedit"}}, {"owner", *w}});
    EXPECT_EQ(s.desktop->ancestor(*owned, AncestorKind::root_owner), *w);
    ASSERT_TRUE(sim.close_window(*w));
    EXPECT_EQ(s.desktop->foreground_window().error().code(), errc::no_foreground);
    EXPECT_FALSE(s.desktop->is_window(*w));
    EXPECT_EQ(s.desktop->window_process_id(*w), 0u);
    EXPECT_EQ(s.desktop->ancestor(*owned, AncestorKind::root_owner), *owned) << "a dead owner ends the chain";
}

// A scene put in place of the running one: the services see the new
// windows and focus at once, handles into the old scene go stale, the clock
// goes on, and a scene that would not load changes nothing.
TEST(SimScene, AnotherSceneReplacesTheRunningOneOrNothingChanges) {
    auto sim = mail_scene();
    auto s = sim->services();
    auto a = client(s);
    auto old_body = element(s, *a, "Message body");
    ASSERT_TRUE(old_body);
    const std::uint32_t tick_before = s.input->tick_count();

    const json chat = {
        {"idle_ms", 40},
        {"processes", json::array({{{"pid", 10}, {"image", "/usr/bin/slack"}}})},
        {"windows", json::array({{{"window", 100},
                                  {"pid", 10},
                                  {"title", "general - Slack"},
                                  {"element",
                                   {{"id", "root"},
                                    {"role", "frame"},
                                    {"name", "general - Slack"},
                                    {"children", json::array({{{"id", "body"},
                                                               {"role", "entry"},
                                                               {"name", "Message general"},
                                                               {"value", "see you at ten"}}})}}}}})},
        {"foreground", 100},
        {"focus", "body"}};
    const struct {
        json scene;
        std::string where;
    } refused[] = {
        {json{{"tick", 5}}, "tick"},
        {json{{"foreground", 7}}, "foreground"},
        {json{{"windows", json::array({{{"element", {{"role", "entyr"}}}}})}}, "windows[0].element"},
        {json::array(), "scene"},
    };
    for (const auto& r : refused) {
        auto out = sim->replace_scene(r.scene);
        ASSERT_FALSE(out.has_value()) << r.scene.dump();
        EXPECT_EQ(out.error().code(), "invalid_scene");
        EXPECT_NE(out.error().message().find(r.where), std::string::npos) << out.error().message();
        EXPECT_EQ(*s.desktop->foreground_window(), 4096u) << "a refused scene leaves the old one";
        EXPECT_EQ(*sim->value_of("body"), "Hello Ann,\nsee you.");
    }

    ASSERT_TRUE(sim->replace_scene(chat)) << "the chat scene loads";
    EXPECT_EQ(*s.desktop->foreground_window(), 100u);
    EXPECT_EQ(s.desktop->top_level_windows(), std::vector<WindowHandle>{100});
    EXPECT_FALSE(s.desktop->is_window(4096));
    EXPECT_EQ(*s.desktop->process_image_path(10), "/usr/bin/slack");
    EXPECT_FALSE(s.desktop->process_image_path(4100).has_value());
    EXPECT_EQ(old_body->current(ElementProperty::name).error().code(), errc::element_gone);
    EXPECT_GE(s.input->tick_count(), tick_before) << "the clock does not go back";
    EXPECT_EQ(s.input->tick_count() - *s.input->last_input_tick(), 40u);
    auto focused = a->focused_element();
    ASSERT_TRUE(focused.has_value());
    EXPECT_EQ(*as_string((*focused)->current(ElementProperty::name)), "Message general");
    // The same ids may come back in a later scene: the field cleared.
    json cleared = chat;
    cleared["windows"][0]["element"]["children"][0]["value"] = "";
    ASSERT_TRUE(sim->replace_scene(cleared));
    EXPECT_EQ(*sim->value_of("body"), "");
}

TEST(SimMouseHook, HookThreadReceivesEventsUntilQuit) {
    auto sim = mail_scene();
    auto s = sim->services();
    std::vector<PointerEvent> seen;
    std::promise<ThreadId> ready;
    std::thread hook([&] {
        ThreadId id = s.input->current_thread_id();
        if (!s.input->watch_pointer([&](const PointerEvent& e) { seen.push_back(e); })) return ready.set_value(0);
        ready.set_value(id);
        s.input->run_pointer_watch();
        s.input->unwatch_pointer();
    });
    const ThreadId id = ready.get_future().get();
    ASSERT_NE(id, 0u);
    sim->pointer(PointerEvent::pressed(pointer_button::left, 10, 20));
    sim->pointer(PointerEvent::moved(11, 21));
    sim->pointer(PointerEvent::pressed(pointer_button::right, 30, 40, true));
    ASSERT_TRUE(s.input->end_pointer_watch(id));
    hook.join();
    ASSERT_EQ(seen.size(), 3u) << "events queued before the quit are delivered first";
    EXPECT_EQ(seen[0], PointerEvent::pressed(pointer_button::left, 10, 20));
    EXPECT_EQ(seen[2].x, 30);
    EXPECT_TRUE(seen[2].injected);

    EXPECT_EQ(s.input->end_pointer_watch(987654).error().code(), errc::not_found);
    sim->fail_next("pointer_watch", "access_denied");
    EXPECT_EQ(s.input->watch_pointer([](const PointerEvent&) {}).error().code(), errc::access_denied);
}

TEST(SimMouseHook, SceneClicksGoToTheFirstHookOnly) {
    auto sim = SimDesktop::load_text(R"({"tick": 1000, "idle_ms": 900,
        "clicks": [{"x": 5, "y": 6}, {"button": "right", "x": -7, "y": 8}]})");
    ASSERT_TRUE(sim) << sim.error().to_string();
    auto s = (*sim)->services();
    auto run_hook = [&] {
        std::vector<PointerEvent> seen;
        std::promise<ThreadId> ready;
        std::thread hook([&] {
            ThreadId id = s.input->current_thread_id();
            if (!s.input->watch_pointer([&](const PointerEvent& e) { seen.push_back(e); })) return ready.set_value(0);
            ready.set_value(id);
            s.input->run_pointer_watch();
            s.input->unwatch_pointer();
        });
        const ThreadId id = ready.get_future().get();
        EXPECT_TRUE(s.input->end_pointer_watch(id));
        hook.join();
        return seen;
    };
    auto first = run_hook();
    ASSERT_EQ(first.size(), 4u);
    const std::pair<PointerAction, std::uint8_t> events[] = {{PointerAction::press, pointer_button::left},
                                                            {PointerAction::release, pointer_button::left},
                                                            {PointerAction::press, pointer_button::right},
                                                            {PointerAction::release, pointer_button::right}};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::make_pair(first[i].action, first[i].button), events[i]) << i;
    EXPECT_EQ(first[2].x, -7);
    EXPECT_EQ(first[3].y, 8);
    EXPECT_EQ(s.input->tick_count() - *s.input->last_input_tick(), 0u) << "the clicks are the user's last input";
    EXPECT_TRUE(run_hook().empty()) << "a later hook sees no scripted click again";
}

TEST(SimCredentials, WriteReadRemoveAndSizeLimit) {
    auto sim = mail_scene();
    auto s = sim->services();
    Credential c{"auth.example", "auth", std::string(max_credential_secret_bytes, 'x'), "store v1"};
    ASSERT_TRUE(s.credentials->write(c));
    EXPECT_EQ(s.credentials->read("auth.example")->secret.size(), max_credential_secret_bytes);
    Credential big = c;
    big.secret.push_back('y');
    EXPECT_EQ(s.credentials->write(big).error().code(), errc::invalid_argument);
    EXPECT_EQ(s.credentials->read("auth.example")->secret, c.secret) << "a refused write changes nothing";
    ASSERT_TRUE(s.credentials->remove("auth.example"));
    EXPECT_EQ(s.credentials->remove("auth.example").error().code(), errc::not_found);
}

}  // namespace
}  // namespace tarnwick::platform::sim
