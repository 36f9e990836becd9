#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/inline/inline_fixture.h"
#include "daemon/inline/read.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;

// LibreOffice Calc's window: its sheet is the table of a "document
// spreadsheet", whose cells are named by their address; the focus is on
// the cell B2 ("42").
json calc_window() {
    json cells = json::array();
    for (const char* ref : {"A1", "B1", "A2", "B2"})
        cells.push_back({{"id", ref}, {"role", "table cell"}, {"name", ref}, {"focusable", true}, {"rect", {10, 10, 80, 20}}});
    cells[3]["value"] = "42";
    json grid{{"id", "grid"}, {"role", "table"}, {"name", "Sheet Sheet1"}, {"children", cells}};
    json doc{{"id", "doc"}, {"role", "document spreadsheet"}, {"children", {grid}}};
    return json{{"id", "root"}, {"role", "frame"}, {"name", "Budget.ods - LibreOffice Calc"}, {"children", {doc}}};
}

const char* const kCalc = "/usr/lib/libreoffice/program/soffice.bin";
const char* const kCalcTitle = "Budget.ods - LibreOffice Calc";

// The capture's reader as the wiring gives it: here a fixed sheet, so that
// what the read makes of it is plain to see.
void give_sheet(Runtime& rt, SheetCells sheet, std::vector<std::string>* grids_seen) {
    auto src = rt.context_sources();
    src.read_sheet_cells = [sheet, grids_seen](platform::Element& grid) {
        const auto kids = grid.cached_children();
        const auto role = platform::as_int(grid.cached(platform::ElementProperty::role));
        grids_seen->push_back(std::string(role ? platform::role_name(static_cast<platform::Role>(*role)) : "?") + "/" +
                              std::to_string(kids ? kids->size() : 0));
        return sheet;
    };
    src.sheet_rows = [](const SheetCells& s, std::uint32_t column, std::uint32_t row, std::string_view marker) {
        std::vector<std::string> out;
        for (const auto& [r, cols] : s.cells) {
            std::string line;
            for (const auto& [c, t] : cols) line += (line.empty() ? "" : " | ") + (c == column && r == row ? std::string(marker) : t);
            out.push_back(line);
        }
        return out;
    };
    rt.set_context_sources(std::move(src));
}

TEST(SheetContext, AFocusedSpreadsheetCellReadsTheSheetAroundTheEditedCell) {
    struct Case {
        SheetCells sheet;
        std::string first_line;  // empty: no sheet context, the ancestor walk instead
        std::string neighbour;   // a cell beside the edited one
    };
    const std::vector<Case> cases = {
        {{{{1, {{1, "Item"}, {2, "Amount"}}}, {2, {{1, "Rent"}, {2, "900"}}}}, {{2, 2}, {1, 2}}},
         "Spreadsheet (LibreOffice Calc). The cell being edited is A2; its column header is \"Item\".", "900"},
        {{{{2, {{1, "Rent"}, {2, "900"}}}}, {{2, 2}}}, "Spreadsheet (LibreOffice Calc). The cell being edited is B2.", "Rent"},
        {{{{2, {{1, "Rent"}}}}, {}}, "", ""},  // nothing selected
    };
    for (const auto& c : cases) {
        SimInline d(one_window(calc_window(), "B2", kCalc, kCalcTitle));
        std::vector<std::string> grids;
        give_sheet(*d.rt, c.sheet, &grids);
        auto f = read_focused_field(*d.rt, true, true);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        ASSERT_EQ(grids, std::vector<std::string>{"table/4"});  // its cells came cached
        if (c.first_line.empty()) {
            EXPECT_EQ(f->local_context.find("Spreadsheet (LibreOffice Calc)"), std::string::npos) << f->local_context;
            continue;
        }
        EXPECT_NE(f->local_context.find(c.first_line), std::string::npos) << f->local_context;
        EXPECT_NE(f->local_context.find(c.neighbour), std::string::npos) << f->local_context;
        EXPECT_EQ(f->local_context.find("@@TARNWICK_FOCUSED_FIELD@@"), std::string::npos);  // the marker became a heading
    }
    // Without the capture's reader the sheet is never looked for.
    SimInline d(one_window(calc_window(), "B2", kCalc, kCalcTitle));
    auto f = read_focused_field(*d.rt, true, true);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->local_context.find("Spreadsheet (LibreOffice Calc)"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::inline_windows
