#include "daemon/import/openclaw.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/import/discovery.h"

namespace tarnwick::openclaw {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Reads a file line by line through a buffer; lines of any length.
class LineReader {
public:
    explicit LineReader(std::FILE* f) : f_(f) {}
    // False at the end; `error` set on a read failure.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            const int c = std::getc(f_);
            if (c == EOF) {
                if (std::ferror(f_)) error = true;
                return !line.empty();
            }
            line += static_cast<char>(c);
            if (c == '\n') return true;
        }
    }
    bool error = false;

private:
    std::FILE* f_;
};

std::string clean_line(const std::string& raw) {
    std::string s = text::from_utf8_lossy(raw);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return std::string(text::trim_ws(s));
}

const json* first_present(const json& o, std::initializer_list<const char*> names) {
    for (auto n : names)
        if (auto it = o.find(n); it != o.end()) return &*it;
    return nullptr;
}

std::optional<std::string> message_text(const json& m) {
    std::optional<std::string> t;
    if (auto it = m.find("content"); it != m.end()) t = import::content_text(*it);
    if (!t)
        if (auto it = m.find("text"); it != m.end()) t = import::content_text(*it);
    return t;
}

json parse_line(const std::string& line) {
    // The reader's nesting limit: deeper lines count as invalid JSON.
    int depth = 0, max_depth = 0;
    bool in_str = false, esc = false;
    for (char c : line) {
        if (in_str) {
            if (esc)
                esc = false;
            else if (c == '\\')
                esc = true;
            else if (c == '"')
                in_str = false;
        } else if (c == '"') {
            in_str = true;
        } else if (c == '{' || c == '[') {
            max_depth = std::max(max_depth, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    if (max_depth > 127) return json(json::value_t::discarded);
    return json::parse(line, nullptr, false);
}

}  // namespace

void collect_jsonl_files(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code mec;
        if (!fs::is_regular_file(it->path(), mec) || mec) continue;
        const auto ext = import::extension_of(it->path());
        if (text::is_valid_utf8(ext) && ext == "jsonl") out.push_back(it->path());
    }
}

Result<import::ReadOutcome> read_sessions(const fs::path& path, const import::ItemSink& sink) {
    const auto logger = log::get("tarnwick_d::import::openclaw");
    import::ReadOutcome out;
    std::vector<fs::path> files;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!ec && !fs::is_directory(st)) {
        files.push_back(path);
    } else {
        if (fs::is_directory(path / "agents", ec)) {
            fs::directory_iterator it(path / "agents", ec), end;
            for (; !ec && it != end; it.increment(ec))
                if (std::error_code e2; fs::is_directory(it->path() / "sessions", e2))
                    collect_jsonl_files(it->path() / "sessions", files);
        }
        if (fs::is_directory(path / "sessions", ec)) collect_jsonl_files(path / "sessions", files);
        if (files.empty()) collect_jsonl_files(path, files);
        std::sort(files.begin(), files.end());
    }
    if (files.empty()) return fail("no OpenClaw session .jsonl files found under " + import::display_path(path));

    for (const auto& file : files) {
        import::ImportedConversation conv;
        const std::string stem = import::stem_of(file);
        conv.id = text::is_valid_utf8(stem) ? stem : "session";
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
        auto skip = [&](const std::string& error) {
            logger.warn("openclaw import: skipping session: {} file={}", import::cannot_read_error(file, error),
                        file.string());
            ++out.skipped;
        };
        if (!f) {
            skip(std::strerror(errno));
            continue;
        }
        LineReader lines(f.get());
        std::string raw;
        while (lines.next(raw)) {
            const std::string line = clean_line(raw);
            if (line.empty()) continue;
            const json v = parse_line(line);
            if (v.is_discarded() || !v.is_object()) continue;
            if (auto t = v.find("type"); t != v.end() && t->is_string() && *t == "session") {
                if (const json* id = first_present(v, {"id", "sessionId"}); id && id->is_string()) conv.id = id->get<std::string>();
                const json* ts = first_present(v, {"timestamp", "startedAt"});
                conv.created_at = ts ? import::parse_timestamp(*ts).value_or(0) : 0;
                conv.title.reset();
                if (auto l = v.find("label"); l != v.end() && l->is_string()) {
                    conv.title = l->get<std::string>();
                } else if (auto c = v.find("cwd"); c != v.end() && c->is_string()) {
                    const std::string& cwd = c->get_ref<const std::string&>();
                    const auto sep = cwd.find_last_of("/\\");
                    const std::string last = sep == std::string::npos ? cwd : cwd.substr(sep + 1);
                    if (!last.empty()) conv.title = last;
                }
                continue;
            }
            const json& msg = v.contains("message") ? v["message"] : v;
            if (!msg.is_object()) continue;
            auto r = msg.find("role");
            if (r == msg.end() || !r->is_string()) continue;
            auto role = import::normalize_role(r->get_ref<const std::string&>());
            if (!role) continue;
            auto text = message_text(msg);
            if (!text) continue;
            const json* ts = first_present(v, {"timestamp", "ts", "time"});
            if (!ts)
                if (auto mt = msg.find("timestamp"); mt != msg.end()) ts = &*mt;
            std::optional<std::int64_t> at = ts ? import::parse_timestamp(*ts) : std::nullopt;
            conv.turns.push_back({std::string(*role), std::move(*text), at.value_or(conv.created_at)});
        }
        if (lines.error) {
            skip(std::strerror(EIO));
            continue;
        }
        if (conv.turns.empty()) {
            ++out.skipped;
            continue;
        }
        TW_TRY(sink(import::ImportItem(std::move(conv))));
    }
    return out;
}

Result<import::ReadOutcome> read_hermes_sessions(const fs::path& path, const import::ItemSink& sink) {
    import::ReadOutcome out;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return fail(import::cannot_read_error(path, std::strerror(errno)));
    LineReader lines(f.get());
    std::string raw;
    bool produced = false;
    for (std::uint64_t n = 0; lines.next(raw); ++n) {
        const std::string line = clean_line(raw);
        if (line.empty()) continue;
        const json v = parse_line(line);
        if (v.is_discarded() || !v.is_object()) {
            ++out.skipped;
            continue;
        }
        auto messages = v.find("messages");
        if (messages == v.end() || !messages->is_array()) {
            ++out.skipped;
            continue;
        }
        import::ImportedConversation conv;
        if (const json* id = first_present(v, {"id", "session_id", "uuid"}))
            conv.id = id->is_string() ? id->get<std::string>() : id->dump();
        if (conv.id.empty()) conv.id = "session-" + std::to_string(n);
        if (const json* t = first_present(v, {"title", "name"}); t && t->is_string()) {
            const auto trimmed = text::trim_ws(t->get_ref<const std::string&>());
            if (!trimmed.empty()) conv.title = std::string(trimmed);
        }
        const json* st = first_present(v, {"started_at", "created_at"});
        conv.created_at = st ? import::parse_timestamp(*st).value_or(0) : 0;
        std::int64_t i = 0;
        for (const auto& m : *messages) {
            const std::int64_t index = i++;
            if (!m.is_object()) continue;
            auto r = m.find("role");
            if (r == m.end() || !r->is_string()) continue;
            auto role = import::normalize_role(r->get_ref<const std::string&>());
            if (!role) continue;
            auto text = message_text(m);
            if (!text) continue;
            const json* ts = first_present(m, {"created_at", "timestamp"});
            std::optional<std::int64_t> at = ts ? import::parse_timestamp(*ts) : std::nullopt;
            if (!at) at = conv.created_at >= 1 ? conv.created_at + index : 0;
            conv.turns.push_back({std::string(*role), std::move(*text), *at});
        }
        if (conv.turns.empty()) {
            ++out.skipped;
            continue;
        }
        produced = true;
        TW_TRY(sink(import::ImportItem(std::move(conv))));
    }
    if (lines.error) return fail(import::cannot_read_error(path, std::strerror(EIO)));
    if (!produced && out.skipped == 0) return fail("no sessions found in " + import::display_path(path));
    return out;
}

}  // namespace tarnwick::openclaw
