#include "daemon/import/commit.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/private_window.h"
#include "core/privacy/redact.h"
#include "core/text/snapshot_key.h"
#include "daemon/db/db.h"
#include "daemon/db/readers.h"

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

namespace {

struct TurnRow {
    std::string thread_id, role, content;
    std::int64_t created_at = 0;
};

class Commit {
public:
    Commit(const CommitDeps& deps, ImportSourceKind kind, std::int64_t started_at)
        : deps_(deps), kind_(kind), source_(source_name(kind)), started_at_(started_at) {}

    Result<ImportReport> run(ParsedImport parsed, bool dry_run) {
        report_.source = source_;
        report_.dry_run = dry_run;
        report_.skipped = parsed.skipped;
        std::vector<ImportedConversation> conversations;
        std::vector<ImportedDocument> documents;
        for (auto& item : parsed.items) {
            if (auto* c = std::get_if<ImportedConversation>(&item)) {
                report_.turns += c->turns.size();
                conversations.push_back(std::move(*c));
            } else {
                documents.push_back(std::get<ImportedDocument>(std::move(item)));
            }
        }
        parsed.items.clear();
        report_.conversations = conversations.size();
        report_.documents = documents.size();
        if (dry_run) return report_;
        {
            const auto held = conversations.empty() || !deps_.fold || !deps_.hold_fold ? nullptr : deps_.hold_fold();
            TW_TRY(write_turns(turn_rows(conversations)));
            if (!conversations.empty()) TW_TRY(run_fold());
        }
        TW_TRY(write_documents(documents, parsed.folder_label));
        return report_;
    }

private:
    void progress(std::string text) const {
        if (deps_.progress) deps_.progress(std::move(text));
    }

    std::vector<TurnRow> turn_rows(std::vector<ImportedConversation>& conversations) const {
        std::vector<TurnRow> rows;
        for (auto& conv : conversations) {
            const std::string thread = thread_id(kind_, conv);
            // The capture blacklist decides over imported conversations as
            // over captured windows: the source is the app, the title the
            // window.
            const std::string address = "tarnwick://import/" + source_ + "/" + thread.substr(8 + source_.size());
            if (private_window::is_excluded(deps_.blacklist, source_, conv.title.value_or(""), address, source_))
                continue;
            for (auto& t : conv.turns) {
                const std::string_view trimmed = text::trim_ws(t.text);
                if (trimmed.empty()) continue;
                // Masked before the cut: a cut first could split a secret
                // from its label and keep the value.
                std::string content = deps_.redactor && deps_.redactor->enabled()
                                          ? cap_chars(redact::redact_head(*deps_.redactor, trimmed, kMaxTurnChars + 1),
                                                      kMaxTurnChars)
                                          : cap_chars(trimmed, kMaxTurnChars);
                const std::int64_t at = t.created_at > 0      ? t.created_at
                                        : conv.created_at > 0 ? conv.created_at
                                                              : started_at_;
                rows.push_back({thread, std::move(t.role), std::move(content), at});
            }
            conv.turns.clear();
        }
        return rows;
    }

    Result<void> write_turns(const std::vector<TurnRow>& rows) {
        const std::size_t total = rows.size();
        for (std::size_t start = 0, batch = 0; start < total; start += kBatchRows, ++batch) {
            const std::size_t end = std::min(total, start + kBatchRows);
            TW_TRY(deps_.db->write([&](db::Connection& c) -> Result<void> {
                auto tx = TW_TRY(db::Transaction::begin(c));
                auto st = TW_TRY(c.cached(
                    "INSERT INTO chat_turns (thread_id, role, content, created_at, consumed, folded, origin) "
                    "SELECT ?1, ?2, ?3, ?4, 1, 0, 'import' WHERE NOT EXISTS (SELECT 1 FROM chat_turns "
                    "WHERE thread_id = ?1 AND role = ?2 AND content = ?3 AND created_at = ?4)"));
                for (std::size_t i = start; i < end; ++i) {
                    const auto& r = rows[i];
                    TW_TRY(st.reset());
                    TW_TRY(st.bind_all(r.thread_id, r.role, r.content, r.created_at));
                    TW_TRY(st.run());
                }
                return tx.commit();
            }));
            const std::size_t done = std::min(total, kBatchRows * batch + (end - start));
            progress(fmt::format("importing conversations… {}/{} messages", done, total));
            logger().info("import: turn batch committed done={} total_turns={} source={}", done, total, source_);
        }
        return {};
    }

    Result<void> run_fold() {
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
                    // A row that is gone, or whose read fails, is left out.
                    std::optional<std::string> url;
                    if (auto row = db::row_to_snapshot(c, t.snapshot_id); row && *row) url = std::move((*row)->url);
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

    // The snapshot row of a note; none when nothing is left to store.
    std::optional<db::Snapshot> document_row(ImportedDocument& doc, const std::string& folder_label) const {
        // Card numbers never reach the store; the rest of the redaction
        // follows the user's switch. Masked before the cut, so a cut cannot
        // split a secret from its label.
        const std::string_view body = text::trim_ws(doc.body);
        std::string content = deps_.redactor ? cap_chars(redact::redact_head(*deps_.redactor, body, kMaxDocumentChars + 1,
                                                                             !deps_.redactor->enabled()),
                                                         kMaxDocumentChars)
                                             : cap_chars(body, kMaxDocumentChars);
        if (text::trim_ws(content).empty()) return std::nullopt;
        db::Snapshot s;
        s.url = source_ + "://" + folder_label + "/" + doc.rel_path;
        s.snapshot_id = snapshot_key::content_hash_hex(content, source_, s.url);
        s.content = std::move(content);
        s.app = source_;
        s.window_title = deps_.redactor && deps_.redactor->enabled() ? redact::redact_text(*deps_.redactor, doc.title)
                                                                     : std::move(doc.title);
        s.domain = source_;
        s.captured_at = doc.created_at > 0 ? doc.created_at : started_at_;
        s.last_seen_at = doc.modified_at > 0 && doc.modified_at >= s.captured_at ? doc.modified_at : s.captured_at;
        s.duration_s = 0;
        s.sighting_count = 1;
        s.schema_v = 62;
        s.body_v = 0;
        if (private_window::is_excluded(deps_.blacklist, s.app, s.window_title, s.url, s.domain)) return std::nullopt;
        return s;
    }

    Result<void> write_documents(std::vector<ImportedDocument>& docs, const std::string& folder_label) {
        const std::size_t total = docs.size();
        for (std::size_t start = 0, batch = 0; start < total; start += kBatchRows, ++batch) {
            const std::size_t end = std::min(total, start + kBatchRows);
            std::vector<db::Snapshot> rows;
            for (std::size_t i = start; i < end; ++i)
                if (auto row = document_row(docs[i], folder_label)) rows.push_back(std::move(*row));
            std::vector<bool> is_new;
            TW_TRY(deps_.db->write([&](db::Connection& c) -> Result<void> {
                auto tx = TW_TRY(db::Transaction::begin(c));
                for (const auto& s : rows) is_new.push_back(TW_TRY(db::snapshot::upsert(c, s, deps_.attention_gate)));
                return tx.commit();
            }));
            for (size_t i = 0; i < rows.size(); ++i) {
                if (is_new[i])
                    ++report_.snapshots_new;
                else
                    ++report_.snapshots_existing;
                if (deps_.index) deps_.index(rows[i].snapshot_id, rows[i].content, is_new[i]);
            }
            const std::size_t done = std::min(total, kBatchRows * batch + (end - start));
            progress(fmt::format("importing documents… {}/{}", done, total));
            logger().info("import: document batch committed done={} total_docs={} source={}", done, total, source_);
        }
        return {};
    }

    const CommitDeps& deps_;
    ImportSourceKind kind_;
    std::string source_;
    std::int64_t started_at_;
    ImportReport report_;
};

}  // namespace

Result<ImportReport> commit(const CommitDeps& deps, ImportSourceKind kind, ParsedImport parsed, bool dry_run,
                            std::int64_t started_at) {
    return Commit(deps, kind, started_at).run(std::move(parsed), dry_run);
}

Result<ImportReport> import_source(const std::filesystem::path& path, ImportSourceKind kind, bool dry_run,
                                   std::int64_t started_at, CommitDeps deps) {
    auto parsed = read_source(path, kind);
    if (!parsed) return fail(Error(parsed.error().to_string(), "read"));
    logger().info("import: parsed source={} items={} skipped={} dry_run={}", source_name(kind), parsed->items.size(),
                  parsed->skipped, dry_run);
    auto report = commit(deps, kind, std::move(*parsed), dry_run, started_at);
    if (!report) return fail(Error(report.error().to_string(), "commit"));
    return report;
}

}  // namespace tarnwick::import
