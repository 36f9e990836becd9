// Which change notices a program sends while the user types into the field
// that has the focus: a reader that takes such a change in by reading that
// field alone may keep what it read of the rest of the window.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::platform::linux_backend {

// The most characters one typed change inserts or removes: a key, a dead
// key's letter, an input method's or a correction's word. Longer changes
// (a paste, a program writing its own text, a terminal's output) change the
// window as any other change does.
inline constexpr std::int32_t kTypedAtOnce = 16;

// `type`: the notice's kind ("object:text-changed:insert", ...);
// `length`: the characters a text change names; `focused_field`: its source
// is an editable field holding the focus; `layout_part`: its source is a
// scroll bar or a split pane, whose value is where it stands.
inline bool typing_notice(std::string_view type, std::int32_t length, bool focused_field, bool layout_part) {
    // The caret and the selection move with the keys, and the text's look;
    // none of them is text a reading takes.
    for (std::string_view kind :
         {"object:text-caret-moved", "object:text-selection-changed", "object:text-attributes-changed"})
        if (type.starts_with(kind)) return true;
    // The field grows and its view scrolls as the text does.
    for (std::string_view kind : {"object:bounds-changed", "object:visible-data-changed"})
        if (type.starts_with(kind)) return true;
    // The scroll bars and the panes around the field move with it.
    if (type.starts_with("object:property-change:accessible-value")) return layout_part;
    if (type.starts_with("object:text-changed:insert") || type.starts_with("object:text-changed:delete"))
        return focused_field && length > 0 && length <= kTypedAtOnce;
    return false;
}

// Whether a notice tells of elements or text coming or going (what a
// program filling in a page sends all along), as opposed to a state or a
// property changing; typing's own text changes are told apart by
// `typing_notice`.
inline bool content_notice(std::string_view type) {
    return type.starts_with("object:children-changed") || type.starts_with("object:text-changed");
}

}  // namespace tarnwick::platform::linux_backend
