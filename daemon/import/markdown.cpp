#include "daemon/import/markdown.h"

#include <algorithm>

#include "base/unicode.h"
#include "daemon/import/discovery.h"
#include "daemon/import/granola.h"

namespace tarnwick::markdown {

namespace fs = std::filesystem;

std::string folder_label(const fs::path& path) {
    std::error_code ec;
    fs::path dir = path;
    const auto st = fs::status(path, ec);
    if (!ec && !fs::is_directory(st)) {
        if (!path.has_parent_path()) return "notes";
        dir = path.parent_path();
    }
    if (!dir.has_filename()) dir = dir.parent_path();
    const std::string name = dir.filename().string();
    if (name.empty() || name == "/" || name == "." || name == ".." || !text::is_valid_utf8(name)) return "notes";
    return import::sanitize_path_part(name);
}

std::pair<std::vector<fs::path>, std::uint64_t> collect_markdown_files(const fs::path& root) {
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    std::vector<fs::path> files;
    std::uint64_t skipped = 0;
    while (!stack.empty()) {
        auto [dir, depth] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) {
            ++skipped;
            continue;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const auto& e = *it;
            std::error_code lec;
            if (e.is_symlink(lec)) {
                // Links are never followed, so the walk stays inside the folder.
                ++skipped;
                continue;
            }
            std::error_code mec;
            const bool is_dir = e.is_directory(mec);
            const std::string name = e.path().filename().string();
            if (!mec && is_dir) {
                if (depth >= kMaxDepth || !text::is_valid_utf8(name) || name.starts_with(".") || name == "node_modules")
                    continue;
                stack.emplace_back(e.path(), depth + 1);
                continue;
            }
            const auto ext = import::extension_of(e.path());
            if (ext == "md" || ext == "markdown") files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    return {std::move(files), skipped};
}

std::optional<import::ImportedDocument> read_note(const fs::path& path, const fs::path& root, import::ImportSourceKind kind) {
    auto file = import::read_note_file(path, "tarnwick_d::import::markdown", "import: file too large — skipped");
    if (!file) return std::nullopt;
    import::ImportedDocument doc;
    const std::string stem = import::stem_of(path);
    doc.title = text::is_valid_utf8(stem) ? stem : "note";
    if (kind == import::ImportSourceKind::notion)
        if (auto t = import::strip_notion_id(doc.title)) doc.title = *t;
    doc.rel_path = import::note_rel_path(path, root);
    doc.body = std::move(file->text);
    doc.modified_at = file->modified_at;
    doc.created_at = file->created_or_modified;
    return doc;
}

Result<import::ReadOutcome> read_notes(const fs::path& path, import::ImportSourceKind kind, const import::ItemSink& sink) {
    import::ReadOutcome out;
    out.folder_label = folder_label(path);
    std::vector<fs::path> files;
    fs::path root;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!ec && !fs::is_directory(st)) {
        root = path.has_parent_path() ? path.parent_path() : path;
        if (kind != import::ImportSourceKind::granola) {
            auto doc = read_note(path, root, kind);
            if (!doc) {
                out.skipped = 1;
                return out;
            }
            TW_TRY(sink(import::ImportItem(std::move(*doc))));
            return out;
        }
        files.push_back(path);
    } else {
        root = path;
        auto [found, skipped] = collect_markdown_files(path);
        if (found.empty()) return fail("no markdown files found under " + import::display_path(path));
        files = std::move(found);
        out.skipped = skipped;
    }
    for (const auto& f : files) {
        if (kind == import::ImportSourceKind::granola) {
            auto items = granola::read_meeting_note(f, root);
            if (!items) {
                ++out.skipped;
                continue;
            }
            for (auto& item : *items) TW_TRY(sink(std::move(item)));
            continue;
        }
        auto doc = read_note(f, root, kind);
        if (!doc) {
            ++out.skipped;
            continue;
        }
        TW_TRY(sink(import::ImportItem(std::move(*doc))));
    }
    return out;
}

}  // namespace tarnwick::markdown
