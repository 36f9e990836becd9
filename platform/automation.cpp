#include "platform/automation.h"

#include "platform/errors.h"

namespace tarnwick::platform {

namespace {

template <class T>
Result<T> as(Result<PropertyValue> v, const char* what) {
    if (!v) return std::unexpected(std::move(v).error());
    if (auto* p = std::get_if<T>(&*v)) return std::move(*p);
    if (std::holds_alternative<std::monostate>(*v))
        return fail(std::string("property has no value"), std::string(errc::not_supported));
    return fail(std::string("property is not a ") + what, std::string(errc::not_supported));
}

}  // namespace

std::int32_t control_type_of_role(Role role, bool editable, bool multi_line) {
    namespace ct = control_type;
    switch (role) {
        case Role::frame:
        case Role::window:
        case Role::dialog:
        case Role::alert:
        case Role::file_chooser:
        case Role::color_chooser:
        case Role::font_chooser: return ct::window;
        case Role::push_button:
        case Role::toggle_button:
        case Role::push_button_menu: return ct::button;
        case Role::check_box: return ct::check_box;
        case Role::radio_button: return ct::radio_button;
        case Role::combo_box: return ct::combo_box;
        case Role::entry:
        case Role::password_text:
        case Role::editbar:
        case Role::autocomplete: return ct::edit;
        case Role::text: return !editable ? ct::text : multi_line ? ct::document : ct::edit;
        case Role::label:
        case Role::static_text:
        case Role::paragraph:
        case Role::heading:
        case Role::caption:
        case Role::accelerator_label:
        case Role::description_term:
        case Role::description_value: return ct::text;
        case Role::link: return ct::hyperlink;
        case Role::image:
        case Role::icon:
        case Role::image_map: return ct::image;
        case Role::list_item: return ct::list_item;
        case Role::list:
        case Role::list_box:
        case Role::description_list: return ct::list;
        case Role::menu:
        case Role::popup_menu: return ct::menu;
        case Role::menu_bar: return ct::menu_bar;
        case Role::menu_item:
        case Role::check_menu_item:
        case Role::radio_menu_item:
        case Role::tearoff_menu_item: return ct::menu_item;
        case Role::progress_bar:
        case Role::level_bar: return ct::progress_bar;
        case Role::scroll_bar: return ct::scroll_bar;
        case Role::slider: return ct::slider;
        case Role::spin_button: return ct::spinner;
        case Role::status_bar: return ct::status_bar;
        case Role::page_tab_list: return ct::tab;
        case Role::page_tab: return ct::tab_item;
        case Role::tool_bar: return ct::tool_bar;
        case Role::tool_tip: return ct::tool_tip;
        case Role::tree:
        case Role::tree_table: return ct::tree;
        case Role::tree_item: return ct::tree_item;
        case Role::table: return ct::table;
        case Role::table_row:
        case Role::table_cell: return ct::data_item;
        case Role::column_header:
        case Role::row_header: return ct::header_item;
        case Role::document_web:
        case Role::document_frame:
        case Role::document_text:
        case Role::document_email:
        case Role::document_spreadsheet:
        case Role::document_presentation:
        case Role::terminal: return ct::document;
        case Role::separator: return ct::separator;
        case Role::title_bar: return ct::title_bar;
        case Role::calendar: return ct::calendar;
        case Role::panel:
        case Role::filler:
        case Role::scroll_pane:
        case Role::viewport:
        case Role::split_pane:
        case Role::root_pane:
        case Role::layered_pane:
        case Role::glass_pane:
        case Role::internal_frame:
        case Role::option_pane:
        case Role::application:
        case Role::desktop_frame: return ct::pane;
        case Role::section:
        case Role::grouping:
        case Role::form:
        case Role::block_quote:
        case Role::article:
        case Role::landmark:
        case Role::html_container:
        case Role::header:
        case Role::footer: return ct::group;
        default: return ct::custom;
    }
}

Condition role_condition(bool (*in_class)(Role)) {
    std::optional<Condition> out;
    for (auto r = static_cast<std::int32_t>(Role::other); r <= static_cast<std::int32_t>(Role::notification); ++r) {
        if (!in_class(static_cast<Role>(r))) continue;
        Condition one = Condition::equals(PropertyId::role, r);
        out = out ? Condition::either(std::move(*out), std::move(one)) : std::move(one);
    }
    return out ? std::move(*out) : Condition::false_condition();
}

Result<std::string> as_string(Result<PropertyValue> v) { return as<std::string>(std::move(v), "text"); }
Result<std::int32_t> as_int(Result<PropertyValue> v) { return as<std::int32_t>(std::move(v), "number"); }
Result<bool> as_bool(Result<PropertyValue> v) { return as<bool>(std::move(v), "flag"); }
Result<Rect> as_rect(Result<PropertyValue> v) { return as<Rect>(std::move(v), "rectangle"); }
Result<std::vector<std::int32_t>> as_int_list(Result<PropertyValue> v) {
    return as<std::vector<std::int32_t>>(std::move(v), "list of numbers");
}

Result<Automation::SubtreeNames> Automation::subtree_names(Element& root, std::size_t limit) {
    CacheRequest req;
    req.properties = {PropertyId::name};
    auto all = find_all_build_cache(root, TreeScope::subtree, Condition::true_condition(), req);
    if (!all) return std::unexpected(all.error());
    SubtreeNames out;
    out.complete = all->size() <= limit;
    for (std::size_t i = 0; i < all->size() && i < limit; ++i) {
        auto n = (*all)[i] ? as_string((*all)[i]->cached(PropertyId::name)) : Result<std::string>(std::string());
        out.names.push_back(n ? std::move(*n) : std::string());
    }
    return out;
}

}  // namespace tarnwick::platform
