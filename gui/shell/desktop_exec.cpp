#include "gui/shell/desktop_exec.h"

#include "base/unicode.h"

namespace tarnwick::gui::desktop_exec {

namespace {

Result<void> representable(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("the text is not UTF-8");
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
            return fail("the text holds a control character a desktop entry cannot carry");
    return {};
}

void append_escaped(std::string& out, char c) {
    switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
    }
}

}  // namespace

Result<std::string> string_value(std::string_view text) {
    TW_TRY(representable(text));
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) append_escaped(out, c);
    return out;
}

Result<std::string> exec_program(std::string_view program) {
    TW_TRY(representable(program));
    // The argument as the shell-quoting step must see it...
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // ...and written with the string escapes, which the desktop undoes first.
    std::string out;
    out.reserve(quoted.size() + 8);
    for (char c : quoted) append_escaped(out, c);
    return out;
}

std::optional<std::string> exec_first_argument(std::string_view exec_value) {
    // The string escapes.
    std::string value;
    for (std::size_t i = 0; i < exec_value.size(); ++i) {
        const char c = exec_value[i];
        if (c != '\\' || i + 1 == exec_value.size()) {
            value += c;
            continue;
        }
        const char e = exec_value[++i];
        switch (e) {
            case 's': value += ' '; break;
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '\\': value += '\\'; break;
            default: value += '\\', value += e;
        }
    }
    // The field codes: only "%%" stands for text.
    std::string expanded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            expanded += '%';
            ++i;
            continue;
        }
        expanded += value[i];
    }
    std::string_view v = text::trim_ws_start(expanded);
    if (v.empty()) return std::nullopt;
    if (v.front() != '"') return std::string(v.substr(0, v.find_first_of(" \t")));
    std::string arg;
    for (std::size_t i = 1; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') return arg;
        if (c == '\\' && i + 1 < v.size() &&
            (v[i + 1] == '"' || v[i + 1] == '`' || v[i + 1] == '$' || v[i + 1] == '\\')) {
            arg += v[++i];
            continue;
        }
        arg += c;
    }
    return std::nullopt;
}

}  // namespace tarnwick::gui::desktop_exec
