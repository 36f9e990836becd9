#include "daemon/import/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/import/granola.h"

namespace tarnwick::import {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The entries of a folder in listing order; nothing when it cannot be listed.
std::vector<fs::directory_entry> list(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    while (!ec && it != end) {
        out.push_back(*it);
        it.increment(ec);
    }
    return out;
}

std::int64_t unix_seconds(const struct statx_timestamp& t) { return t.tv_sec; }

}  // namespace

std::string extension_of(const fs::path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string stem_of(const fs::path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::optional<std::string> read_prefix(const fs::path& path, std::size_t limit) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return std::nullopt;
    std::string buf(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const auto n = std::fread(buf.data() + got, 1, limit - got, f.get());
        if (n == 0) {
            if (std::ferror(f.get())) return std::nullopt;
            break;
        }
        got += n;
    }
    buf.resize(got);
    return text::from_utf8_lossy(buf);
}

std::optional<std::string> strip_notion_id(std::string_view name) {
    const auto space = name.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto tail = name.substr(space + 1);
    if (tail.size() != 32) return std::nullopt;
    for (char c : tail)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (space == 0) return std::nullopt;
    return std::string(name.substr(0, space));
}

std::optional<ImportSourceKind> sniff_conversations_json(const fs::path& path, std::string_view lower_name) {
    auto prefix = read_prefix(path, 262144);
    if (!prefix) return std::nullopt;
    const auto mapping = prefix->find("\"mapping\"");
    const auto messages = prefix->find("\"chat_messages\"");
    if (mapping != std::string::npos && messages != std::string::npos)
        return mapping < messages ? ImportSourceKind::chatgpt : ImportSourceKind::claude;
    if (mapping != std::string::npos) return ImportSourceKind::chatgpt;
    if (messages != std::string::npos) return ImportSourceKind::claude;
    if (lower_name == "conversations.json") return ImportSourceKind::chatgpt;
    return std::nullopt;
}

std::optional<ImportSourceKind> sniff_session_jsonl(const fs::path& path) {
    auto prefix = read_prefix(path, 262144);
    if (!prefix) return std::nullopt;
    bool hermes = false;
    std::size_t pos = 0;
    for (int n = 0; n < 20 && pos <= prefix->size(); ++n) {
        const auto nl = prefix->find('\n', pos);
        std::string_view line(prefix->data() + pos, (nl == std::string::npos ? prefix->size() : nl) - pos);
        pos = nl == std::string::npos ? prefix->size() + 1 : nl + 1;
        line = text::trim_ws(line);
        if (line.empty()) continue;
        const auto v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_discarded() || !v.is_object()) continue;
        if (auto it = v.find("type"); it != v.end() && it->is_string() && *it == "session") return ImportSourceKind::openclaw;
        if (auto it = v.find("messages"); it != v.end() && it->is_array()) hermes = true;
    }
    if (hermes) return ImportSourceKind::hermes;
    return std::nullopt;
}

void survey_markdown_dir(const fs::path& dir, MarkdownSurvey& s) {
    for (const auto& e : list(dir)) {
        const auto ext = extension_of(e.path());
        if (!is_file(e.path()) || (ext != "md" && ext != "markdown")) continue;
        s.found_markdown = true;
        const std::string stem = stem_of(e.path());
        if (text::is_valid_utf8(stem) && strip_notion_id(stem)) s.notion_named = true;
        if (s.sampled <= 11) {
            ++s.sampled;
            const auto v = granola::sniff_note(e.path());
            if (v == granola::SniffVerdict::granola_mark) s.granola_marked = true;
            if (v == granola::SniffVerdict::meeting_like) ++s.meeting_like_files;
        }
    }
}

std::optional<ImportSourceKind> detect_source(const fs::path& path) {
    if (is_file(path)) {
        const std::string ext = text::to_lower_ascii(extension_of(path));
        const std::string name = path.filename().string();
        const std::string lower = text::is_valid_utf8(name) ? text::to_lower_ascii(name) : std::string();
        if (ext == "md" || ext == "markdown") {
            if (granola::name_mentions_granola(path.filename()) || granola::name_mentions_granola(path.parent_path().filename()))
                return ImportSourceKind::granola;
            if (granola::sniff_note(path) != granola::SniffVerdict::no_sign) return ImportSourceKind::granola;
            return ImportSourceKind::markdown;
        }
        if (ext == "json") return sniff_conversations_json(path, lower);
        if (ext == "jsonl") return sniff_session_jsonl(path);
        return std::nullopt;
    }
    if (!is_dir(path)) return std::nullopt;
    if (is_dir(path / ".obsidian")) return ImportSourceKind::obsidian;
    if (is_dir(path / "agents"))
        for (const auto& e : list(path / "agents"))
            if (is_dir(e.path() / "sessions")) return ImportSourceKind::openclaw;
    for (const fs::path& dir : {path / "sessions", path})
        if (is_dir(dir))
            for (const auto& e : list(dir))
                if (extension_of(e.path()) == "jsonl" && sniff_session_jsonl(e.path()) == ImportSourceKind::openclaw)
                    return ImportSourceKind::openclaw;
    if (is_file(path / "conversations.json"))
        if (auto k = sniff_conversations_json(path / "conversations.json", "conversations.json")) return k;
    MarkdownSurvey s;
    survey_markdown_dir(path, s);
    for (const auto& e : list(path)) {
        const std::string name = e.path().filename().string();
        if (!is_dir(e.path()) || !text::is_valid_utf8(name)) continue;
        if (!name.empty() && (name.front() == '.' || name == "node_modules")) continue;
        survey_markdown_dir(e.path(), s);
    }
    if (!s.found_markdown) return std::nullopt;
    if (s.granola_marked || s.notion_named)
        return s.granola_marked && !s.notion_named ? ImportSourceKind::granola : ImportSourceKind::notion;
    const fs::path abs = path.has_filename() ? path : path.parent_path();
    if (granola::name_mentions_granola(abs.filename()) || granola::name_mentions_granola(abs.parent_path().filename()))
        return ImportSourceKind::granola;
    if (s.sampled >= 2 && 3 * s.meeting_like_files >= 2 * s.sampled) return ImportSourceKind::granola;
    return ImportSourceKind::markdown;
}

std::string sanitize_path_part(std::string_view part) {
    std::string out(part);
    for (auto& c : out)
        if (c == '?' || c == '#') c = '-';
    return out;
}

std::string note_rel_path(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    bool under = true;
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) {
            under = false;
            break;
        }
    }
    std::string out;
    for (auto it = under ? p : path.begin(); it != path.end(); ++it) {
        const std::string c = it->string();
        // Empty pieces, the root and "." / ".." stay out, so the address of
        // a note can never point above the chosen folder.
        if (c.empty() || c == "/" || c == "." || c == ".." || !text::is_valid_utf8(c)) continue;
        if (!out.empty()) out += '/';
        out += sanitize_path_part(c);
    }
    return out;
}

std::optional<NoteFile> read_note_file(const fs::path& path, std::string_view target, std::string_view too_large_message) {
    struct statx st{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) return std::nullopt;
    if (st.stx_size > kMaxNoteBytes) {
        log::get(target).warn("{} file={} bytes={}", too_large_message, path.string(), st.stx_size);
        return std::nullopt;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return std::nullopt;
    std::string raw;
    raw.resize(st.stx_size);
    std::size_t got = 0;
    for (;;) {
        if (got == raw.size()) raw.resize(raw.size() + 4096);
        const auto n = std::fread(raw.data() + got, 1, raw.size() - got, f.get());
        if (n == 0) break;
        got += n;
        if (got > kMaxNoteBytes) return std::nullopt;  // grew while read
    }
    if (std::ferror(f.get())) return std::nullopt;
    raw.resize(got);
    NoteFile out;
    out.text = text::from_utf8_lossy(raw);
    if (text::trim_ws(out.text).empty()) return std::nullopt;
    const std::int64_t modified = unix_seconds(st.stx_mtime);
    out.modified_at = modified < 0 ? 0 : modified;
    const bool has_birth = (st.stx_mask & STATX_BTIME) != 0;
    const std::int64_t born = has_birth ? unix_seconds(st.stx_btime) : -1;
    out.created_or_modified = born >= 0 && has_birth ? born : out.modified_at;
    return out;
}

}  // namespace tarnwick::import
