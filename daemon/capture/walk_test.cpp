#include "daemon/capture/walk.h"

#include <gtest/gtest.h>

#include "daemon/a11y/a11y.h"
#include "daemon/capture/windows.h"
#include "platform/sim/sim_desktop.h"

#include <nlohmann/json.hpp>
#include <tuple>

namespace tarnwick::capture {
namespace {

TEST(WalkHelpers, ChromeLabelsAndAddresses) {
    struct Case {
        std::string text;
        bool chrome;
    } cases[] = {
        {" Close ", true},
        {"close the quarterly report and then send it to everyone", false},  // over 40 bytes
        {"show more", true},
        {"showcase", false},
        {"this button also has an action to open a menu with many entries in it", true},
        {"", true},
        {"Quarterly plan", false},
        // GTK 4's and libadwaita's class names of unnamed widgets.
        {"GtkMenuButton", true},
        {"AdwGizmo", true},
        {"AdwTabBox", true},
        {"GtkBox2", true},
        {"Gtk", false},
        {"Gtkx", false},
        {"GtkMenuButton opens the menu", false},
        {"Adwords campaign", false},
        {"Adwoa", false},
        // A GTK 4 program's own classes (GNOME Text Editor's), and words
        // written the same way that are no widget's.
        {"EditorPage", true},
        {"EditorInfoBar", true},
        {"EditorSourceView", true},
        {"GitHub", false},
        {"JavaScript", false},
        {"PowerPoint", false},
        {"Page", false},
        {"Editor page", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ui_chrome_label(c.text), c.chrome) << c.text;
    EXPECT_TRUE(looks_like_url("  HTTPS://Example.com"));
    EXPECT_TRUE(looks_like_url("http://a"));
    EXPECT_FALSE(looks_like_url("ftp://a.example"));
    EXPECT_FALSE(looks_like_url("http:/"));
    // A page opened from a file.
    EXPECT_TRUE(looks_like_url("file:///home/ann/quay-draft.html"));
    EXPECT_FALSE(looks_like_url("file://"));
}

// Chromium's page text stands each embedded child (a link, a heading) as
// U+FFFC: the marks are dropped, a line of marks alone with them, and the
// walk never stores one.
TEST(WalkHelpers, ObjectMarksOfEmbeddedChildrenAreDropped) {
    const std::string mark = "\xEF\xBF\xBC";
    const struct {
        std::string in, out;
    } cases[] = {
        {"Saltings Survey\n" + mark + "\na link\n" + mark + "\na link", "Saltings Survey\na link\na link"},
        {mark, ""},
        {"see " + mark + "the map", "see the map"},
        {"no marks\n\nhere", "no marks\n\nhere"},
        {mark + mark + "\nTide tables", "Tide tables"},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_object_marks(c.in), c.out) << c.in;
    WalkState st;
    st.push_line(mark);
    st.push_line("Saltings Survey\n" + mark + "\na link");
    st.push_line(" " + mark + " ");
    EXPECT_EQ(st.lines, (std::vector<std::string>{"Saltings Survey\na link"}));
}

TEST(WalkHelpers, SpreadsheetCells) {
    struct Ref {
        const char* ref;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> cell;
    } refs[] = {{"B2", std::pair{2u, 2u}}, {"AA10", std::pair{27u, 10u}}, {"A01", std::nullopt},
                {"a1", std::nullopt},      {"ABCD1", std::nullopt},       {"A", std::nullopt},
                {"A1x", std::nullopt},     {"A99999999999", std::nullopt}};
    for (const auto& r : refs) EXPECT_EQ(parse_cell_reference(r.ref), r.cell) << r.ref;
    SpreadsheetCells cells;
    cells[2][2] = "b2";
    cells[2][4] = "d2";
    cells[3][3] = "c3";
    EXPECT_EQ(format_spreadsheet_rows(cells), (std::vector<std::string>{"b2 |  | d2", " | c3"}));
    EXPECT_EQ(format_spreadsheet_rows(cells, ActiveCell{1, 5, "x"}),
              (std::vector<std::string>{" | b2 |  | d2", " |  | c3", "x"}));
}

// The field kind each element of a window gets from its AT-SPI role, its
// editability and its multi-line state, and whether a rewrite of it is a
// one-line field's.
TEST(UiaHelpers, AnElementsKindComesFromItsRoleEditabilityAndLines) {
    struct Case {
        const char* id;
        nlohmann::json element;
        const char* kind;
        bool one_line;
    } cases[] = {
        {"entry", {{"role", "entry"}, {"value", "a"}}, "TextField", true},
        {"password", {{"role", "password text"}, {"value", "a"}, {"password", true}}, "TextField", true},
        {"line", {{"role", "text"}, {"value", "a"}}, "TextField", true},
        {"lines", {{"role", "text"}, {"value", "a\nb"}, {"multi_line", true}}, "TextArea", false},
        {"shown", {{"role", "text"}, {"value", "a"}, {"read_only", true}}, "StaticText", false},
        {"label", {{"role", "label"}, {"name", "Name"}}, "StaticText", false},
        {"combo", {{"role", "combo box"}, {"value", "a"}}, "ComboBox", false},
        {"box", {{"role", "section"}, {"value", "a"}, {"text", true}}, "TextArea", false},
        // A page's editable region that gives neither a value nor edits of
        // its text, only AT-SPI's editable state, is a field; an element
        // inside it (editable, but not the one that takes the focus) is not,
        // and neither is a region with the read-only state as well.
        {"region", {{"role", "section"}, {"editable", true}, {"focusable", true}}, "TextArea", false},
        {"inside", {{"role", "section"}, {"editable", true}}, "section", false},
        {"locked", {{"role", "section"}, {"editable", true}, {"focusable", true}, {"read_only", true}}, "section", false},
        {"page", {{"role", "document web"}, {"name", "Page"}}, "document web", false},
        {"button", {{"role", "push button"}, {"name", "Send"}}, "push button", false},
        {"pane", {{"role", "panel"}}, "panel", false},
    };
    nlohmann::json kids = nlohmann::json::array();
    for (const auto& c : cases) {
        nlohmann::json e = c.element;
        e["id"] = c.id;
        kids.push_back(e);
    }
    auto desk = platform::sim::SimDesktop::load_json(nlohmann::json{
        {"windows", {{{"window", 1}, {"pid", 7}, {"title", "Form"},
                      {"element", {{"id", "root"}, {"role", "frame"}, {"children", kids}}}}}},
        {"foreground", 1}});
    ASSERT_TRUE(desk) << desk.error().to_string();
    auto client = a11y::create_automation(*(*desk)->services().automation);
    ASSERT_TRUE(client);
    auto root = (*client)->element_from_window(1);
    ASSERT_TRUE(root && *root);
    EXPECT_EQ(a11y::element_role(**root), "frame");
    EXPECT_TRUE(a11y::is_generic_role(a11y::role_of(**root)));
    auto all = (*client)->find_all(**root, platform::TreeScope::children, platform::Condition::true_condition());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), std::size(cases));
    for (std::size_t i = 0; i < all->size(); ++i) {
        EXPECT_EQ(a11y::element_role(*(*all)[i]), cases[i].kind) << cases[i].id;
        EXPECT_EQ(a11y::is_one_line_field(*(*all)[i]), cases[i].one_line) << cases[i].id;
    }
    // The form's fields: the text fields and the combo box, not the label.
    auto fields = (*client)->find_all(**root, platform::TreeScope::children, a11y::field_condition());
    ASSERT_TRUE(fields);
    std::vector<std::string> names;
    for (auto& f : *fields) names.push_back(a11y::element_role(*f));
    EXPECT_EQ(names, (std::vector<std::string>{"TextField", "TextField", "TextField", "TextArea", "StaticText", "ComboBox"}));
}

TEST(UiaHelpers, SelectionLengths) {
    EXPECT_EQ(a11y::selection_length_at("ab\r\ncd", 1, "b\ncd"), 5u);
    EXPECT_FALSE(a11y::selection_length_at("abc", 1, "x").has_value());
}

TEST(WindowsHelpers, StemsPrefixesAndCaretParagraphs) {
    EXPECT_EQ(file_stem("C:\\Apps\\my.app.exe"), "my.app");
    EXPECT_EQ(file_stem("/x/.hidden"), ".hidden");
    EXPECT_EQ(file_stem("/x/.."), "..");
    EXPECT_EQ(file_stem("/x/plain"), "plain");
    EXPECT_EQ(strip_unread_prefix("  (12)  Chat"), "Chat");
    EXPECT_EQ(strip_unread_prefix("(a) Chat"), "(a) Chat");

    EXPECT_EQ(text_near_cursor("hello", 3, 2), "hel\u25B6lo\u25C0");
    EXPECT_EQ(text_near_cursor("one\n\ntwo three\n\nfour", 8, 0), "two\u25B6\u25C0 three");
    EXPECT_EQ(text_near_cursor("abc", 0, 0), "\u25B6\u25C0abc");
    std::string para(5000, 'x');
    std::string near = text_near_cursor(para, 2500, 0);
    EXPECT_EQ(near, "\u2026" + std::string(200, 'x') + "\u25B6\u25C0" + std::string(198, 'x') + "\u2026");
}

}  // namespace
}  // namespace tarnwick::capture

namespace tarnwick::capture {
namespace {

TEST(WalkHelpers, SpreadsheetCellReaderReportsValuesAndSelectedCells) {
    nlohmann::json cells = nlohmann::json::array();
    for (auto [ref, value, selected] : {std::tuple{"A1", "Item", false}, {"B1", "Amount", false},
                                        {"A2", "Rent", true}, {"B2", " ", true}, {"x", "skip", true}})
        cells.push_back({{"id", ref}, {"role", "table cell"}, {"name", ref}, {"value", value}, {"selected", selected}});
    // A heading of the sheet that is no cell is passed over.
    cells.push_back({{"id", "head"}, {"role", "column header"}, {"name", "C1"}, {"value", "skip"}});
    const nlohmann::json scene{
        {"processes", {{{"pid", 1}, {"image", "/usr/lib/libreoffice/program/soffice.bin"}, {"start_time", 1}}}},
        {"windows", {{{"window", 10}, {"pid", 1}, {"title", "Budget.ods - LibreOffice Calc"}, {"rect", {0, 0, 800, 600}},
                      {"element", {{"id", "root"}, {"role", "frame"},
                                   {"children", {{{"id", "doc"}, {"role", "document spreadsheet"},
                                                  {"children", {{{"id", "grid"}, {"role", "table"},
                                                                 {"children", cells}}}}}}}}}}}},
        {"foreground", 10}};
    auto sim = platform::sim::SimDesktop::load_json(scene);
    ASSERT_TRUE(sim.has_value()) << sim.error().to_string();
    auto client = (*sim)->services().automation->create_automation({});
    ASSERT_TRUE(client.has_value());
    auto root = (*client)->element_from_window(10);
    ASSERT_TRUE(root.has_value());
    platform::CacheRequest req;
    req.properties = {platform::ElementProperty::role, platform::ElementProperty::name, platform::ElementProperty::value,
                      platform::ElementProperty::selection_item_is_selected};
    req.capabilities = {platform::Capability::value, platform::Capability::selection_item};
    req.scope = platform::TreeScope::subtree;
    auto grid = (*client)->find_first_build_cache(
        **root, platform::TreeScope::descendants,
        platform::Condition::equals(platform::ElementProperty::role, static_cast<std::int32_t>(platform::Role::table)), req);
    ASSERT_TRUE(grid.has_value() && *grid);
    auto cached = (*client)->build_updated_cache(**grid, req);
    ASSERT_TRUE(cached.has_value() && *cached);
    std::uint64_t visited = 0;
    const auto read = read_spreadsheet_cells(**cached, &visited);
    EXPECT_EQ(visited, 6u);
    EXPECT_EQ(read.cells, (SpreadsheetCells{{1, {{1, "Item"}, {2, "Amount"}}}, {2, {{1, "Rent"}}}}));
    EXPECT_EQ(read.selected, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 2}}));
}

}  // namespace
}  // namespace tarnwick::capture
