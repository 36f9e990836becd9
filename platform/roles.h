// The roles of accessible elements, in AT-SPI's words, and the classes of
// roles that the readers of the tree ask about.
//
// AT-SPI's roles are finer than the questions the readers ask ("is this a
// text field?", "is this a page?", "is this a box around other
// elements?"), and a toolkit picks among several roles for the same thing
// (GTK's one-line entry is "text" or "entry", a terminal is "terminal", a
// page is "document web" in a browser and "document frame" in Firefox).
// Which roles make up each class is decided here, once; a reader asks the
// class, never a list of its own. The decisions:
//
// - window: "frame", "window", "dialog", "alert" and the choosers ("file
//   chooser", "color chooser", "font chooser").
// - document: the documents ("document web", "document frame", "document
//   text", "document email", "document spreadsheet", "document
//   presentation") and "terminal": a page or a body of text the user reads
//   as a whole.
// - text field: "entry", "password text", "text", "autocomplete" and
//   "editbar". A "text" element that is not editable is static text, not
//   a field; a field of several lines ("text" with the multi-line state) is
//   a text area, as is an editable document.
// - static text: "label", "static", "paragraph", "heading", "caption",
//   "accelerator label", "description term", "description value".
// - container: the boxes that only hold other elements ("panel", "filler",
//   "scroll pane", "viewport", "split pane", the panes, "internal frame",
//   "application", "desktop frame", "section", "grouping", "form", "block
//   quote", "article", "landmark", "html container", "header", "footer")
//   and any role not named in this file ("unknown" among them): a web
//   page's editable box (contenteditable) is such a container with the
//   editable state.
// - button: "push button", "toggle button", "push button menu".
// - bar: "menu bar", "scroll bar", "status bar", "title bar": the window's
//   frame around its content, never content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The AT-SPI roles the readers tell apart; `other` stands for every other
// role of AT-SPI. The numbers are this program's own.
enum class Role : std::int32_t {
    other = 0,
    unknown,
    // windows
    frame,
    window,
    dialog,
    alert,
    file_chooser,
    color_chooser,
    font_chooser,
    // documents
    document_web,
    document_frame,
    document_text,
    document_email,
    document_spreadsheet,
    document_presentation,
    terminal,
    // text fields
    entry,
    password_text,
    text,
    autocomplete,
    editbar,
    // static text
    label,
    static_text,
    paragraph,
    heading,
    caption,
    accelerator_label,
    description_term,
    description_value,
    // containers
    panel,
    filler,
    scroll_pane,
    viewport,
    split_pane,
    root_pane,
    layered_pane,
    glass_pane,
    internal_frame,
    option_pane,
    application,
    desktop_frame,
    section,
    grouping,
    form,
    block_quote,
    article,
    landmark,
    html_container,
    header,
    footer,
    // controls
    push_button,
    toggle_button,
    push_button_menu,
    check_box,
    radio_button,
    combo_box,
    spin_button,
    slider,
    link,
    image,
    icon,
    image_map,
    list,
    list_box,
    list_item,
    description_list,
    menu,
    popup_menu,
    menu_item,
    check_menu_item,
    radio_menu_item,
    tearoff_menu_item,
    menu_bar,
    tool_bar,
    tool_tip,
    status_bar,
    scroll_bar,
    title_bar,
    progress_bar,
    level_bar,
    page_tab,
    page_tab_list,
    tree,
    tree_table,
    tree_item,
    table,
    table_row,
    table_cell,
    column_header,
    row_header,
    separator,
    calendar,
    info_bar,
    notification,
};

// AT-SPI's name of the role ("push button", "document web"); "unknown" for
// `other` as for `unknown`.
std::string_view role_name(Role r);
// The role of an AT-SPI role name; nothing for a name not listed above.
std::optional<Role> role_of_name(std::string_view name);

bool is_window_role(Role r);
bool is_document_role(Role r);
// The roles of text fields, editable or not (see `text_class`).
bool is_text_field_role(Role r);
bool is_static_text_role(Role r);
bool is_container_role(Role r);
bool is_button_role(Role r);
bool is_link_role(Role r);
bool is_image_role(Role r);
bool is_bar_role(Role r);
bool is_menu_item_role(Role r);

}  // namespace tarnwick::platform
