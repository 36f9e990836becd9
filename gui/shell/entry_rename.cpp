#include "gui/shell/entry_rename.h"

#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/unicode.h"
#include "gui/shell/app_info.h"

namespace tarnwick::gui {

namespace fs = std::filesystem;

bool entry_is_ours(const fs::path& file) {
    auto text = try_read_file(file);
    if (!text) return false;
    std::istringstream in(*text);
    std::string line;
    bool in_group = false;
    bool name = false;
    bool comment = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const auto key = text::trim_ws(std::string_view(line).substr(0, eq));
        const auto value = text::trim_ws(std::string_view(line).substr(eq + 1));
        if (key == "Name") name = value == kProductName;
        if (key == "Comment") comment = value == kDescription;
    }
    return name && comment;
}

Result<bool> move_old_entry(const fs::path& old_file, const fs::path& new_file) {
    if (!entry_is_ours(old_file)) return false;
    std::error_code ec;
    if (!fs::exists(new_file, ec)) {
        if (ec) return fail("could not move " + old_file.string() + ": " + ec.message());
        auto text = TW_TRY(read_file(old_file));
        if (auto w = write_file_atomic(new_file, text); !w)
            return fail("could not move " + old_file.string() + ": " + w.error().to_string());
    }
    if (!fs::remove(old_file, ec) && ec) return fail("could not remove " + old_file.string() + ": " + ec.message());
    return true;
}

Result<void> rename_handler_entry(const fs::path& list, const std::string& mime_type, const std::string& from,
                                  const std::string& to) {
    std::error_code ec;
    if (!fs::exists(list, ec)) return {};
    auto text = TW_TRY(read_file(list));
    std::string out;
    bool changed = false;
    bool in_group = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        const bool has_break = end != std::string::npos;
        std::string line = text.substr(pos, has_break ? end - pos : std::string::npos);
        pos = has_break ? end + 1 : text.size();
        std::string cr;
        if (!line.empty() && line.back() == '\r') {
            cr = "\r";
            line.pop_back();
        }
        if (line.starts_with("[")) {
            in_group = line == "[Default Applications]" || line == "[Added Associations]";
        } else if (auto eq = line.find('='); in_group && eq != std::string::npos &&
                                             text::trim_ws(std::string_view(line).substr(0, eq)) == mime_type) {
            // The value is a list of entry names, each ended by ';' (the
            // last one may go without).
            std::string value = line.substr(eq + 1);
            std::string rebuilt;
            std::size_t start = 0;
            while (start <= value.size()) {
                auto semi = value.find(';', start);
                std::string item = value.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
                if (text::trim_ws(item) == from) {
                    // The spacing around the name stays as it was.
                    const auto at = item.find(from);
                    item.replace(at, from.size(), to);
                    changed = true;
                }
                rebuilt += item;
                if (semi == std::string::npos) break;
                rebuilt += ';';
                start = semi + 1;
            }
            line = line.substr(0, eq + 1) + rebuilt;
        }
        out += line + cr + (has_break ? "\n" : "");
    }
    if (!changed) return {};
    if (auto w = write_file_atomic(list, out); !w)
        return fail("could not update " + list.string() + ": " + w.error().to_string());
    return {};
}

}  // namespace tarnwick::gui
