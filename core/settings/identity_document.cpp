#include "core/settings/identity_document.h"

#include <ctime>
#include <vector>

#include "base/fs.h"
#include "base/unicode.h"

namespace tarnwick::identity {

namespace {

// Lines split at "\n", a "\r" before the break dropped; a final "\n" does not
// start a further empty line, and an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

std::string join(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

bool is_heading(std::string_view line, std::string_view marker) { return text::trim_ws(line) == marker; }

// The identity file for a rewrite: a missing file is empty, but one that
// exists and cannot be read as text is an error, so that a rewrite never
// replaces content it did not read.
Result<std::string> read_for_rewrite(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (bytes.error().is("not_found")) return std::string();
        return fail("reading " + path.string() + ": " + bytes.error().message());
    }
    if (!text::is_valid_utf8(*bytes)) return fail("reading " + path.string() + ": the file is not UTF-8 text");
    return std::move(*bytes);
}

std::string local_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf, n);
}

}  // namespace

std::pair<std::string, std::string> split_section(std::string_view text, std::string_view title) {
    const std::string marker = "## " + std::string(text::trim_ws(title));
    std::vector<std::string_view> rest, section;
    enum { before, inside, after } state = before;
    for (std::string_view line : split_lines(text)) {
        if (state == before && is_heading(line, marker)) {
            state = inside;
            section.push_back(line);
            continue;
        }
        if (state == inside) {
            if (!text::trim_ws_start(line).starts_with("## ")) {
                section.push_back(line);
                continue;
            }
            state = after;
        }
        rest.push_back(line);
    }
    std::string r = join(rest);
    std::string s = join(section);
    return {std::string(text::trim_ws_end(r)), std::string(text::trim_ws(s))};
}

std::string strip_subsection(std::string_view text, std::string_view title) {
    const std::string marker = "### " + std::string(text::trim_ws(title));
    std::vector<std::string_view> kept;
    bool inside = false;
    for (std::string_view line : split_lines(text)) {
        if (inside) {
            auto t = text::trim_ws_start(line);
            if (!t.starts_with("## ") && !t.starts_with("### ")) continue;
            inside = false;
            // A heading that ends one removed subsection may open the next
            // one of the same title: that one goes too.
        }
        if (is_heading(line, marker)) {
            inside = true;
            continue;
        }
        kept.push_back(line);
    }
    std::string out = join(kept);
    if (text.ends_with('\n') && (out.empty() || !out.ends_with('\n'))) out += '\n';
    return out;
}

std::filesystem::path digest_path(const std::filesystem::path& identity_path) {
    if (!identity_path.has_filename()) return identity_path / "digest.txt";
    return identity_path.parent_path() / "digest.txt";
}

std::string identity_document_from(const std::optional<std::string>& identity,
                                   const std::optional<std::string>& digest) {
    std::string body = identity && text::is_valid_utf8(*identity) ? *identity : "(no identity file found)";
    body = strip_subsection(body, "Per-app messaging voice");
    body = split_section(body, "Communication style").first;
    const std::string r = split_section(body, "Observed communication style").first;

    std::vector<std::string_view> kept;
    bool fenced = false;
    for (std::string_view line : split_lines(r)) {
        auto t = text::trim_ws(line);
        if (t.starts_with("```")) {
            fenced = !fenced;
            continue;
        }
        if (fenced) continue;
        if (text::iequals_ascii(t, "example snippet") || text::iequals_ascii(t, "example snippet:")) continue;
        kept.push_back(line);
    }
    std::string c = join(kept);
    if (r.ends_with('\n') && !c.ends_with('\n')) c += '\n';

    if (digest && text::is_valid_utf8(*digest)) {
        auto d = text::trim_ws(*digest);
        if (!d.empty()) return std::string(text::trim_ws_end(c)) + "\n\n## Memory digest\n" + std::string(d) + "\n";
    }
    return c;
}

std::string identity_document(const std::filesystem::path& identity_path) {
    return identity_document_from(try_read_file(identity_path), try_read_file(digest_path(identity_path)));
}

std::string with_name(std::string_view text, std::string_view name, const std::optional<std::string>& email) {
    const std::string name_line = "Name: " + std::string(name);
    if (text.find("Name:") == std::string_view::npos)
        return name_line + "\nEmail: " + (email ? *email : std::string("unknown")) + "\n\n" + std::string(text);
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text)) {
        auto t = text::trim_ws_start(line);
        if (t.starts_with("Name:"))
            lines.push_back(name_line);
        else if (email && t.starts_with("Email:"))
            lines.push_back("Email: " + *email);
        else
            lines.emplace_back(line);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    if (text.ends_with('\n')) out += '\n';
    return out;
}

Result<void> set_name(const std::filesystem::path& identity_path, std::string_view name,
                      const std::optional<std::string>& email) {
    auto old = TW_TRY(read_for_rewrite(identity_path));
    auto written = write_file_atomic(identity_path, with_name(old, name, email));
    if (!written) return fail("writing " + identity_path.string() + ": " + written.error().message());
    return {};
}

std::string with_note(std::string_view text, std::string_view heading, std::string_view note,
                      std::string_view stamp) {
    const std::string heading_line = "## " + std::string(heading) + "\n";
    const std::string entry = "- [" + std::string(stamp) + "] " + std::string(note) + "\n";
    if (text.find(heading_line) != std::string_view::npos) {
        std::string_view head = text;
        while (head.ends_with('\n')) head.remove_suffix(1);
        return std::string(head) + "\n" + entry;
    }
    std::string out(text::trim_ws_end(text));
    if (!out.empty()) out += "\n\n";
    return out + heading_line + entry;
}

Result<void> append_note(const std::filesystem::path& identity_path, std::string_view heading,
                         std::string_view note) {
    auto old = TW_TRY(read_for_rewrite(identity_path));
    if (!write_file_atomic(identity_path, with_note(old, heading, note, local_stamp())))
        return fail("writing " + identity_path.string());
    return {};
}

}  // namespace tarnwick::identity
