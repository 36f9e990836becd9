#include "platform/linux/keys.h"

#include <X11/keysym.h>

#include <optional>

#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

std::optional<unsigned long> keysym_of_vk(std::uint16_t vk) {
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);  // F1..F24
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);  // keypad digits
    switch (vk) {
        case vk::back: return XK_BackSpace;
        case vk::tab: return XK_Tab;
        case vk::return_: return XK_Return;
        case vk::shift: return XK_Shift_L;
        case vk::control: return XK_Control_L;
        case vk::menu: return XK_Alt_L;
        case vk::escape: return XK_Escape;
        case 0x20: return XK_space;
        case 0x21: return XK_Page_Up;
        case 0x22: return XK_Page_Down;
        case vk::end: return XK_End;
        case vk::home: return XK_Home;
        case vk::left: return XK_Left;
        case vk::up: return XK_Up;
        case vk::right: return XK_Right;
        case vk::down: return XK_Down;
        case 0x2D: return XK_Insert;
        case vk::delete_: return XK_Delete;
        case 0x0C: return XK_Clear;
        case 0x29: return XK_Select;
        case 0x2B: return XK_Execute;
        case 0x2C: return XK_Print;  // print screen
        case 0x2F: return XK_Help;
        case 0x6A: return XK_KP_Multiply;
        case 0x6B: return XK_KP_Add;
        case 0x6C: return XK_KP_Separator;
        case 0x6D: return XK_KP_Subtract;
        case 0x6E: return XK_KP_Decimal;
        case 0x6F: return XK_KP_Divide;
        // Punctuation keys by their US-layout keysyms.
        case 0xBA: return XK_semicolon;
        case 0xBB: return XK_equal;
        case 0xBC: return XK_comma;
        case 0xBD: return XK_minus;
        case 0xBE: return XK_period;
        case 0xBF: return XK_slash;
        case 0xC0: return XK_grave;
        case 0xDB: return XK_bracketleft;
        case 0xDC: return XK_backslash;
        case 0xDD: return XK_bracketright;
        case 0xDE: return XK_apostrophe;
        case 0xE2: return XK_less;  // the extra key of 102-key keyboards
        case 0x5B: return XK_Super_L;
        case 0x5C: return XK_Super_R;
        case 0xA0: return XK_Shift_L;
        case 0xA1: return XK_Shift_R;
        case vk::lcontrol: return XK_Control_L;
        case vk::rcontrol: return XK_Control_R;
        case vk::lmenu: return XK_Alt_L;
        case vk::rmenu: return XK_Alt_R;
        case vk::menu_mask: return XK_VoidSymbol;  // a key without a symbol, see send_input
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
    // A character outside the first plane comes as two records per
    // direction, either pressed and released half by half or both halves
    // pressed then both released; either way it is typed once.
    // 0: none. The high half pressed and the low one not yet; the joined
    // character that is down.
    char16_t high_down = 0;
    char32_t pair_down = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const KeyRecord& r = records[i];
        const bool up = (r.flags & key_flag::key_up) != 0;
        if (!(r.flags & key_flag::unicode)) {
            auto ks = keysym_of_vk(r.vk);
            if (!ks)
                return fail("virtual key " + std::to_string(r.vk) + " has no key on this desktop",
                            std::string(errc::invalid_argument));
            out.push_back(KeyStep{false, *ks, 0, up});
            continue;
        }
        const char16_t u = r.scan;
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const bool low = u >= 0xDC00 && u <= 0xDFFF;
        if (high && !up) {
            if (high_down != 0) out.push_back(KeyStep{true, 0, 0xFFFD, false}), out.push_back(KeyStep{true, 0, 0xFFFD, true});
            high_down = u;
            continue;
        }
        if (high && up) {
            if (high_down != 0 && high_down == u) {
                continue;  // the low half follows
            }
            if (pair_down != 0) continue;  // released after the low half: the pair's release is sent with it
            out.push_back(KeyStep{true, 0, 0xFFFD, true});
            continue;
        }
        if (low && !up) {
            if (high_down != 0) {
                const char32_t cp = 0x10000 + ((static_cast<char32_t>(high_down) - 0xD800) << 10) +
                                    (static_cast<char32_t>(u) - 0xDC00);
                high_down = 0;
                pair_down = cp;
                out.push_back(KeyStep{true, 0, cp, false});
                continue;
            }
            out.push_back(KeyStep{true, 0, 0xFFFD, false});
            continue;
        }
        if (low && up) {
            if (pair_down != 0) {
                out.push_back(KeyStep{true, 0, pair_down, true});
                pair_down = 0;
                continue;
            }
            out.push_back(KeyStep{true, 0, 0xFFFD, true});
            continue;
        }
        out.push_back(KeyStep{true, 0, static_cast<char32_t>(u), up});
    }
    if (high_down != 0) {
        // A high half with no low half after it.
        out.push_back(KeyStep{true, 0, 0xFFFD, false});
        out.push_back(KeyStep{true, 0, 0xFFFD, true});
    }
    return out;
}

}  // namespace tarnwick::platform::linux_backend
