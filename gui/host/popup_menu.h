// A small native menu that a page asks for, such as the one a right click
// on the field quib opens: it pops up at the pointer and answers once, with
// the entry the user chose or with nothing when they dismissed it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

typedef struct _GtkWidget GtkWidget;

namespace tarnwick::gui {

struct MenuEntry {
    std::string id;  // empty: a separator
    std::string text;
};

// The entries of a page's request {"items": [{"id", "text"} or
// {"separator": true}, ...]}: at least one entry to choose, no more than 32
// items, every id and text present and of sensible length.
Result<std::vector<MenuEntry>> menu_entries(const nlohmann::json& args);

// Pops the menu up at the pointer over `parent` and calls `done` once on the
// main thread when it closes: with the chosen entry's id, or nothing. While
// another program holds the pointer the menu waits for it, up to 5 s, and
// answers nothing when it stays held. Main thread.
void popup_menu(GtkWidget* parent, const std::vector<MenuEntry>& entries,
                std::function<void(std::optional<std::string>)> done);

}  // namespace tarnwick::gui
