#include "platform/roles.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarnwick::platform {

namespace {

constexpr std::pair<Role, std::string_view> kNames[] = {
    {Role::other, "unknown"},
    {Role::unknown, "unknown"},
    {Role::frame, "frame"},
    {Role::window, "window"},
    {Role::dialog, "dialog"},
    {Role::alert, "alert"},
    {Role::file_chooser, "file chooser"},
    {Role::color_chooser, "color chooser"},
    {Role::font_chooser, "font chooser"},
    {Role::document_web, "document web"},
    {Role::document_frame, "document frame"},
    {Role::document_text, "document text"},
    {Role::document_email, "document email"},
    {Role::document_spreadsheet, "document spreadsheet"},
    {Role::document_presentation, "document presentation"},
    {Role::terminal, "terminal"},
    {Role::entry, "entry"},
    {Role::password_text, "password text"},
    {Role::text, "text"},
    {Role::autocomplete, "autocomplete"},
    {Role::editbar, "editbar"},
    {Role::label, "label"},
    {Role::static_text, "static"},
    {Role::paragraph, "paragraph"},
    {Role::heading, "heading"},
    {Role::caption, "caption"},
    {Role::accelerator_label, "accelerator label"},
    {Role::description_term, "description term"},
    {Role::description_value, "description value"},
    {Role::panel, "panel"},
    {Role::filler, "filler"},
    {Role::scroll_pane, "scroll pane"},
    {Role::viewport, "viewport"},
    {Role::split_pane, "split pane"},
    {Role::root_pane, "root pane"},
    {Role::layered_pane, "layered pane"},
    {Role::glass_pane, "glass pane"},
    {Role::internal_frame, "internal frame"},
    {Role::option_pane, "option pane"},
    {Role::application, "application"},
    {Role::desktop_frame, "desktop frame"},
    {Role::section, "section"},
    {Role::grouping, "grouping"},
    {Role::form, "form"},
    {Role::block_quote, "block quote"},
    {Role::article, "article"},
    {Role::landmark, "landmark"},
    {Role::html_container, "html container"},
    {Role::header, "header"},
    {Role::footer, "footer"},
    {Role::push_button, "push button"},
    {Role::toggle_button, "toggle button"},
    {Role::push_button_menu, "push button menu"},
    {Role::check_box, "check box"},
    {Role::radio_button, "radio button"},
    {Role::combo_box, "combo box"},
    {Role::spin_button, "spin button"},
    {Role::slider, "slider"},
    {Role::link, "link"},
    {Role::image, "image"},
    {Role::icon, "icon"},
    {Role::image_map, "image map"},
    {Role::list, "list"},
    {Role::list_box, "list box"},
    {Role::list_item, "list item"},
    {Role::description_list, "description list"},
    {Role::menu, "menu"},
    {Role::popup_menu, "popup menu"},
    {Role::menu_item, "menu item"},
    {Role::check_menu_item, "check menu item"},
    {Role::radio_menu_item, "radio menu item"},
    {Role::tearoff_menu_item, "tearoff menu item"},
    {Role::menu_bar, "menu bar"},
    {Role::tool_bar, "tool bar"},
    {Role::tool_tip, "tool tip"},
    {Role::status_bar, "status bar"},
    {Role::scroll_bar, "scroll bar"},
    {Role::title_bar, "title bar"},
    {Role::progress_bar, "progress bar"},
    {Role::level_bar, "level bar"},
    {Role::page_tab, "page tab"},
    {Role::page_tab_list, "page tab list"},
    {Role::tree, "tree"},
    {Role::tree_table, "tree table"},
    {Role::tree_item, "tree item"},
    {Role::table, "table"},
    {Role::table_row, "table row"},
    {Role::table_cell, "table cell"},
    {Role::column_header, "column header"},
    {Role::row_header, "row header"},
    {Role::separator, "separator"},
    {Role::calendar, "calendar"},
    {Role::info_bar, "info bar"},
    {Role::notification, "notification"}
};

template <std::size_t N>
bool one_of(Role r, const Role (&set)[N]) {
    return std::find(std::begin(set), std::end(set), r) != std::end(set);
}

}  // namespace

std::string_view role_name(Role r) {
    for (const auto& [role, name] : kNames)
        if (role == r) return name;
    return "unknown";
}

std::optional<Role> role_of_name(std::string_view name) {
    // "unknown" is AT-SPI's own role of that name, not `other`.
    for (const auto& [role, n] : kNames)
        if (n == name && role != Role::other) return role;
    return std::nullopt;
}

bool is_window_role(Role r) {
    static constexpr Role set[] = {Role::frame,        Role::window,        Role::dialog,      Role::alert,
                                   Role::file_chooser, Role::color_chooser, Role::font_chooser};
    return one_of(r, set);
}

bool is_document_role(Role r) {
    static constexpr Role set[] = {Role::document_web,   Role::document_frame,       Role::document_text,
                                   Role::document_email, Role::document_spreadsheet, Role::document_presentation,
                                   Role::terminal};
    return one_of(r, set);
}

bool is_text_field_role(Role r) {
    static constexpr Role set[] = {Role::entry, Role::password_text, Role::text, Role::autocomplete, Role::editbar};
    return one_of(r, set);
}

bool is_static_text_role(Role r) {
    static constexpr Role set[] = {Role::label,   Role::static_text,       Role::paragraph,
                                   Role::heading, Role::caption,           Role::accelerator_label,
                                   Role::description_term, Role::description_value};
    return one_of(r, set);
}

bool is_container_role(Role r) {
    static constexpr Role set[] = {Role::other,        Role::unknown,       Role::panel,         Role::filler,
                                   Role::scroll_pane,  Role::viewport,      Role::split_pane,    Role::root_pane,
                                   Role::layered_pane, Role::glass_pane,    Role::internal_frame, Role::option_pane,
                                   Role::application,  Role::desktop_frame, Role::section,       Role::grouping,
                                   Role::form,         Role::block_quote,   Role::article,       Role::landmark,
                                   Role::html_container, Role::header,      Role::footer};
    return one_of(r, set);
}

bool is_button_role(Role r) {
    static constexpr Role set[] = {Role::push_button, Role::toggle_button, Role::push_button_menu};
    return one_of(r, set);
}

bool is_link_role(Role r) { return r == Role::link; }

bool is_image_role(Role r) {
    static constexpr Role set[] = {Role::image, Role::icon, Role::image_map};
    return one_of(r, set);
}

bool is_bar_role(Role r) {
    static constexpr Role set[] = {Role::menu_bar, Role::scroll_bar, Role::status_bar, Role::title_bar};
    return one_of(r, set);
}

bool is_menu_item_role(Role r) {
    static constexpr Role set[] = {Role::menu_item, Role::check_menu_item, Role::radio_menu_item,
                                   Role::tearoff_menu_item};
    return one_of(r, set);
}

}  // namespace tarnwick::platform
