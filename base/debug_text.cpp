#include "base/debug_text.h"

#include <fmt/format.h>

namespace tarnwick {

std::string debug_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string debug_text(double v) { return fmt::format("{}", v); }
std::string debug_text(float v) { return fmt::format("{}", v); }

std::string debug_rect(double x, double y, double w, double h) { return fmt::format("{}x{} at {},{}", w, h, x, y); }

}  // namespace tarnwick
