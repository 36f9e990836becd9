#include "daemon/import/commit.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/private_window.h"
#include "core/privacy/redact.h"
#include "core/text/snapshot_key.h"
#include "daemon/db/db.h"

namespace tarnwick::import {

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::import");
    return l;
}

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '-';
}

std::string trim_dashes(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    while (!s.empty() && s.back() == '-') s.remove_suffix(1);
    return std::string(s);
}

std::string thread_key(const ImportedConversation& c) {
    // The id: every character outside the safe set becomes one "-".
    std::string id;
    const std::string_view raw = text::trim_ws(c.id);
    for (size_t pos = 0; pos < raw.size();) {
        const size_t start = pos;
        text::next_code_point(raw, pos);
        if (pos - start == 1 && id_char(raw[start]))
            id += raw[start];
        else
            id += '-';
    }
    if (id.size() > 40) id.resize(40);
    std::string key = trim_dashes(id);
    if (key.empty()) key = "conv";
    if (c.title) {
        std::string t;
        const std::string_view title = text::trim_ws(*c.title);
        size_t chars = 0;
        for (size_t pos = 0; pos < title.size() && chars < 48;) {
            const size_t start = pos;
            text::next_code_point(title, pos);
            const char ch = title[start];
            if (pos - start == 1 && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) {
                t += static_cast<char>(ch | 0x20);
                ++chars;
            } else if (pos - start == 1 && ch >= '0' && ch <= '9') {
                t += ch;
                ++chars;
            } else if (!t.empty() && t.back() != '-') {
                t += '-';
                ++chars;
            }
        }
        t = trim_dashes(t);
        if (!t.empty()) key += "--" + t;
    }
    return key;
}

}  // namespace

std::string thread_id(ImportSourceKind kind, const ImportedConversation& c) {
    return "import-" + std::string(source_name(kind)) + "-" + thread_key(c);
}

std::string cap_chars(std::string_view s, std::size_t max) {
    const auto head = text::truncate_chars(s, max);
    if (head.size() == s.size()) return std::string(s);
    std::string out(head);
    out += kTruncatedSuffix;
    return out;
}

Committer::Committer(CommitDeps deps, ImportSourceKind kind, std::string folder_label, bool dry_run,
                     std::int64_t started_at)
    : deps_(std::move(deps)),
      kind_(kind),
      source_(source_name(kind)),
      folder_label_(std::move(folder_label)),
      dry_run_(dry_run),
      started_at_(started_at) {
    report_.source = source_;
    report_.dry_run = dry_run;
}

void Committer::progress(std::string text) const {
    if (deps_.progress) deps_.progress(std::move(text));
}

Result<void> Committer::add(ImportItem&& item) {
    if (auto* conv = std::get_if<ImportedConversation>(&item)) {
        ++report_.conversations;
        report_.turns += conv->turns.size();
        if (dry_run_) return {};
        const std::string thread = thread_id(kind_, *conv);
        // The capture blacklist decides over imported conversations as over
        // captured windows: the source is the app, the title the window.
        const std::string address = "tarnwick://import/" + source_ + "/" + thread.substr(8 + source_.size());
        if (private_window::is_excluded(deps_.blacklist, source_, conv->title.value_or(""), address, source_))
            return {};
        for (auto& t : conv->turns) {
            const std::string_view trimmed = text::trim_ws(t.text);
            if (trimmed.empty()) continue;
            std::string content = cap_chars(trimmed, kMaxTurnChars);
            if (deps_.redactor && deps_.redactor->enabled()) content = redact::redact_text(*deps_.redactor, content);
            const std::int64_t at = t.created_at > 0 ? t.created_at : conv->created_at > 0 ? conv->created_at : started_at_;
            turns_.push_back({thread, t.role, std::move(content), at});
            if (turns_.size() >= kBatchRows) TW_TRY(flush_turns());
        }
        return {};
    }
    auto& doc = std::get<ImportedDocument>(item);
    ++report_.documents;
    if (dry_run_) return {};
    std::string content = cap_chars(text::trim_ws(doc.body), kMaxDocumentChars);
    if (deps_.redactor && deps_.redactor->enabled()) content = redact::redact_text(*deps_.redactor, content);
    if (text::trim_ws(content).empty()) return {};
    db::Snapshot s;
    s.url = source_ + "://" + folder_label_ + "/" + doc.rel_path;
    s.snapshot_id = snapshot_key::content_hash_hex(content, source_, s.url);
    s.content = std::move(content);
    s.app = source_;
    s.window_title = deps_.redactor && deps_.redactor->enabled() ? redact::redact_text(*deps_.redactor, doc.title)
                                                                 : doc.title;
    s.domain = source_;
    s.captured_at = doc.created_at > 0 ? doc.created_at : started_at_;
    s.last_seen_at = doc.modified_at > 0 && doc.modified_at >= s.captured_at ? doc.modified_at : s.captured_at;
    s.duration_s = 0;
    s.sighting_count = 1;
    s.schema_v = 62;
    s.body_v = 0;
    if (private_window::is_excluded(deps_.blacklist, s.app, s.window_title, s.url, s.domain)) return {};
    docs_.push_back(std::move(s));
    if (docs_.size() >= kBatchRows) TW_TRY(flush_documents());
    return {};
}

Result<void> Committer::flush_turns() {
    if (turns_.empty()) return {};
    const auto batch = std::move(turns_);
    turns_.clear();
    TW_TRY(deps_.db->write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        auto st = TW_TRY(c.cached(
            "INSERT INTO chat_turns (thread_id, role, content, created_at, consumed, folded, origin) "
            "SELECT ?1, ?2, ?3, ?4, 1, 0, 'import' WHERE NOT EXISTS (SELECT 1 FROM chat_turns "
            "WHERE thread_id = ?1 AND role = ?2 AND content = ?3 AND created_at = ?4)"));
        for (const auto& r : batch) {
            TW_TRY(st.reset());
            TW_TRY(st.bind_all(r.thread_id, r.role, r.content, r.created_at));
            TW_TRY(st.run());
        }
        return tx.commit();
    }));
    turns_written_ += batch.size();
    progress(fmt::format("importing conversations… {} messages", turns_written_));
    logger().info("import: turn batch committed done={} total_turns={} source={}", turns_written_, report_.turns,
                  source_);
    return {};
}

Result<void> Committer::flush_documents() {
    if (docs_.empty()) return {};
    auto batch = std::move(docs_);
    docs_.clear();
    std::vector<bool> is_new;
    TW_TRY(deps_.db->write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        for (const auto& s : batch) is_new.push_back(TW_TRY(db::snapshot::upsert(c, s, deps_.attention_gate)));
        return tx.commit();
    }));
    for (size_t i = 0; i < batch.size(); ++i) {
        if (is_new[i])
            ++report_.snapshots_new;
        else
            ++report_.snapshots_existing;
        if (deps_.index) deps_.index(batch[i].snapshot_id, batch[i].content, is_new[i]);
    }
    docs_written_ += batch.size();
    const std::uint64_t total = std::max<std::uint64_t>(expected_documents_, report_.documents);
    progress(fmt::format("importing documents… {}/{}", std::min(total, docs_written_), total));
    logger().info("import: document batch committed done={} total_docs={} source={}", docs_written_, total, source_);
    return {};
}

Result<void> Committer::run_fold() {
    if (!deps_.fold) {
        logger().info("import: chat memory's fold is not available — imported turns wait for its periodic fold");
        return {};
    }
    const std::string prefix = "tarnwick://import/" + source_ + "/";
    for (int pass = 0; pass < 10000; ++pass) {
        auto outcome = TW_TRY(deps_.fold(started_at_));
        if (outcome.transcripts.empty() && outcome.turns_folded == 0) break;
        std::vector<std::optional<std::string>> urls;
        (void)deps_.db->read([&](db::Connection& c) -> Result<void> {
            for (const auto& t : outcome.transcripts) {
                std::optional<std::string> url;
                auto st = c.cached("SELECT url FROM snapshots WHERE snapshot_id = ?1");
                if (st && st->bind(1, t.snapshot_id) && st->step().value_or(false)) url = st->opt_text(0).value_or(std::nullopt);
                if (st) (void)st->reset();
                urls.push_back(std::move(url));
            }
            return {};
        });
        for (size_t i = 0; i < outcome.transcripts.size(); ++i) {
            const auto& t = outcome.transcripts[i];
            if (i < urls.size() && urls[i] && urls[i]->starts_with(prefix)) {
                ++report_.transcripts;
                if (t.is_new)
                    ++report_.snapshots_new;
                else
                    ++report_.snapshots_existing;
            }
            if (deps_.index) deps_.index(t.snapshot_id, t.text, t.is_new);
        }
        progress(fmt::format("folding conversations… {} transcripts", report_.transcripts));
    }
    return {};
}

Result<ImportReport> Committer::finish(std::uint64_t skipped) {
    report_.skipped = skipped;
    if (dry_run_) return report_;
    TW_TRY(flush_turns());
    TW_TRY(flush_documents());
    if (report_.conversations > 0) TW_TRY(run_fold());
    return report_;
}

Result<ImportReport> import_source(const std::filesystem::path& path, ImportSourceKind kind, bool dry_run,
                                   std::int64_t started_at, CommitDeps deps) {
    Committer committer(std::move(deps), kind, folder_label_for(path, kind), dry_run, started_at);
    bool commit_failed = false;
    std::uint64_t items = 0;
    ItemSink sink = [&](ImportItem&& item) -> Result<void> {
        ++items;
        auto r = committer.add(std::move(item));
        if (!r) commit_failed = true;
        return r;
    };
    auto read = read_source_into(path, kind, sink);
    if (!read) {
        // Tell the two failures apart for the status: "commit" or "read".
        return fail(Error(read.error().to_string(), commit_failed ? "commit" : "read"));
    }
    logger().info("import: parsed source={} items={} skipped={} dry_run={}", source_name(kind), items, read->skipped,
                  dry_run);
    auto report = committer.finish(read->skipped);
    if (!report) return fail(Error(report.error().to_string(), "commit"));
    return report;
}

}  // namespace tarnwick::import
