#include "gui/shell/deep_link.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "gui/shell/app_info.h"
#include "gui/shell/desktop_exec.h"
#include "platform/app_id.h"

namespace tarnwick::gui {

bool is_deep_link(std::string_view url) {
    std::string_view scheme = kDeepLinkScheme;
    if (url.size() <= scheme.size() + 1) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    if (url[scheme.size()] != ':') return false;
    // A URL has no white space or control characters.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args) {
    if (args.size() != 2) return std::nullopt;
    if (!is_deep_link(args[1])) return std::nullopt;
    return args[1];
}

std::string deep_link_for_log(std::string_view url) {
    auto cut = url.find_first_of("?#");
    return link_value_for_log(url.substr(0, cut));
}

std::optional<std::string> dashboard_link_page(std::string_view url) {
    if (!is_deep_link(url)) return std::nullopt;
    std::string_view rest = url.substr(std::string_view(kDeepLinkScheme).size() + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (rest.ends_with('/')) rest.remove_suffix(1);
    constexpr std::string_view host = "dashboard";
    if (rest.size() < host.size()) return std::nullopt;
    for (std::size_t i = 0; i < host.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(rest[i])) != host[i]) return std::nullopt;
    rest.remove_prefix(host.size());
    if (rest.empty()) return std::string();
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    for (unsigned char c : rest)
        if (!std::isalnum(c) && c != '-' && c != '_') return std::nullopt;
    return std::string(rest);
}

std::string link_value_for_log(std::string_view value, std::size_t max) {
    std::string out;
    auto cut = std::min(value.size(), max);
    // Never half a character.
    while (cut > 0 && cut < value.size() && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    const auto shown = value.substr(0, cut);
    for (unsigned char c : shown) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown.size() < value.size()) out += fmt::format("… ({} bytes)", value.size());
    return out;
}

}  // namespace tarnwick::gui

namespace tarnwick::gui {

Result<std::string> scheme_handler_entry(const std::string& program, const std::string& icon) {
    // Exec holds the path as one quoted argument, escaped as desktops read
    // it, so a folder name with spaces, quotes, "%" or a line break stays
    // one argument and adds no key; the desktop passes the link as the one
    // argument after it.
    auto exec = desktop_exec::exec_program(program);
    if (!exec) return fail("the program's path cannot be written to a desktop entry: " + exec.error().message());
    // An icon path that cannot be written is left out: the entry works
    // without one.
    auto icon_value = icon.empty() ? Result<std::string>(fail("none")) : desktop_exec::string_value(icon);
    return std::string("[Desktop Entry]\nType=Application\nName=") + kProductName + "\nComment=" + kDescription +
           "\nExec=" + *exec + " %u\n" + (icon_value ? "Icon=" + *icon_value + "\n" : std::string()) +
           "Terminal=false\nCategories=Utility;\nStartupNotify=false\nStartupWMClass=" + platform::kWindowClass +
           "\nMimeType=x-scheme-handler/" + kDeepLinkScheme + ";\n";
}

}  // namespace tarnwick::gui
