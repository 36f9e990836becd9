#include "platform/linux/keys.h"

#include <X11/keysym.h>

#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

std::optional<unsigned long> keysym_of_key(Key key) {
    const auto at = [key](Key first) { return static_cast<unsigned long>(static_cast<int>(key) - static_cast<int>(first)); };
    if (key >= Key::a && key <= Key::z) return XK_a + at(Key::a);
    if (key >= Key::digit_0 && key <= Key::digit_9) return XK_0 + at(Key::digit_0);
    if (key >= Key::f1 && key <= Key::f12) return XK_F1 + at(Key::f1);
    if (key >= Key::keypad_0 && key <= Key::keypad_9) return XK_KP_0 + at(Key::keypad_0);
    switch (key) {
        case Key::backspace: return XK_BackSpace;
        case Key::tab: return XK_Tab;
        case Key::enter: return XK_Return;
        case Key::escape: return XK_Escape;
        case Key::space: return XK_space;
        case Key::page_up: return XK_Page_Up;
        case Key::page_down: return XK_Page_Down;
        case Key::end: return XK_End;
        case Key::home: return XK_Home;
        case Key::left: return XK_Left;
        case Key::up: return XK_Up;
        case Key::right: return XK_Right;
        case Key::down: return XK_Down;
        case Key::insert: return XK_Insert;
        case Key::delete_: return XK_Delete;
        case Key::shift:
        case Key::left_shift: return XK_Shift_L;
        case Key::right_shift: return XK_Shift_R;
        case Key::control:
        case Key::left_control: return XK_Control_L;
        case Key::right_control: return XK_Control_R;
        case Key::alt:
        case Key::left_alt: return XK_Alt_L;
        case Key::right_alt: return XK_Alt_R;
        case Key::left_super: return XK_Super_L;
        case Key::right_super: return XK_Super_R;
        case Key::semicolon: return XK_semicolon;
        case Key::equal: return XK_equal;
        case Key::comma: return XK_comma;
        case Key::minus: return XK_minus;
        case Key::period: return XK_period;
        case Key::slash: return XK_slash;
        case Key::grave: return XK_grave;
        case Key::bracket_left: return XK_bracketleft;
        case Key::backslash: return XK_backslash;
        case Key::bracket_right: return XK_bracketright;
        case Key::apostrophe: return XK_apostrophe;
        case Key::less: return XK_less;
        case Key::keypad_multiply: return XK_KP_Multiply;
        case Key::keypad_add: return XK_KP_Add;
        case Key::keypad_subtract: return XK_KP_Subtract;
        case Key::keypad_decimal: return XK_KP_Decimal;
        case Key::keypad_divide: return XK_KP_Divide;
        case Key::keypad_separator: return XK_KP_Separator;
        case Key::clear: return XK_Clear;
        case Key::select: return XK_Select;
        case Key::print_screen: return XK_Print;
        case Key::execute: return XK_Execute;
        case Key::help: return XK_Help;
        case Key::menu_mask: return XK_VoidSymbol;  // a key without a symbol, see send_input
        default: return std::nullopt;
    }
}

std::optional<unsigned long> other_side(Key key) {
    switch (key) {
        case Key::shift: return XK_Shift_R;
        case Key::control: return XK_Control_R;
        case Key::alt: return XK_Alt_R;
        default: return std::nullopt;
    }
}

unsigned long keysym_of_code_point(char32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    if (c == U'\n' || c == U'\r') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if (c == 0x08) return XK_BackSpace;
    return 0x01000000UL | static_cast<unsigned long>(c);
}

Result<std::vector<KeyStep>> key_steps(std::span<const KeyRecord> records) {
    std::vector<KeyStep> out;
    out.reserve(records.size());
    for (const KeyRecord& r : records) {
        if (r.key == Key::none) {
            if (r.text == 0)
                return fail("a key record names neither a key nor a character", std::string(errc::invalid_argument));
            // A lone surrogate or a number past Unicode is no character.
            const bool bad = r.text > 0x10FFFF || (r.text >= 0xD800 && r.text <= 0xDFFF);
            out.push_back(KeyStep{true, 0, bad ? U'\uFFFD' : r.text, r.up});
            continue;
        }
        auto ks = keysym_of_key(r.key);
        if (!ks)
            return fail("key " + std::to_string(static_cast<int>(r.key)) + " has no key on this desktop",
                        std::string(errc::invalid_argument));
        out.push_back(KeyStep{false, *ks, 0, r.up});
    }
    return out;
}

}  // namespace tarnwick::platform::linux_backend
