#include "daemon/privacy/redact_backfill.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "daemon/db/meta.h"
#include "daemon/db/pool.h"
#include "daemon/privacy/vectors.h"

namespace tarnwick::redact_backfill {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::redact_backfill");
    return l;
}

constexpr std::int64_t kBatch = 500;

using K = ColumnKind;

std::string join(const std::vector<std::string_view>& names) {
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

std::string read_sql(const BackfillTable& t) {
    std::vector<std::string_view> cols;
    for (const auto& [name, kind] : t.text_columns) cols.push_back(name);
    for (auto n : t.extra_columns) cols.push_back(n);
    return fmt::format("SELECT rowid, {} FROM {} WHERE rowid > ?1 ORDER BY rowid LIMIT ?2", join(cols), t.name);
}

std::string write_sql(const BackfillTable& t) {
    std::string set;
    int i = 1;
    for (const auto& [name, kind] : t.text_columns) {
        if (!set.empty()) set += ", ";
        set += fmt::format("{} = ?{}", name, i++);
    }
    return fmt::format("UPDATE {} SET {}{} WHERE rowid = ?{}", t.name, set, t.extra_set, i);
}

bool is_chronicle_level(std::string_view l) {
    return l == "hour" || l == "day" || l == "week" || l == "month" || l == "year" || l == "decade";
}

// Re-embeds what a written batch changed.
void refresh_vectors(const privacy::VectorUpkeep& v, const BackfillTable& t, const std::vector<BackfillRow>& rows) {
    const std::size_t n = t.text_columns.size();
    if (t.name == "snapshots") {
        for (const auto& r : rows) {
            const auto& id = r.values[n];  // snapshot_id
            const auto& content = r.values[0];
            if (id && content) v.refresh_key(*id, *content);
        }
    } else if (t.name == "chronicle") {
        for (const auto& r : rows) {
            const auto& summary = r.values[0];
            const auto& level = r.values[n];
            const auto& period = r.values[n + 1];
            if (!level || !period || !summary || !is_chronicle_level(*level)) continue;
            if (summary->size() < 32 || summary->starts_with("(")) continue;
            const auto key = fmt::format("chronicle:{}:{}", *level, *period);
            auto up = v.upsert(key, fmt::format("[{} {}]\n{}", *level, *period, *summary));
            if (!up) logger().warn("redact backfill: chronicle re-embed failed: {} key={}", up.error().message(), key);
        }
    }
}

// One table: returns false when the pass was interrupted.
Result<bool> backfill_table(db::Db& db, const redact::Redactor& r, const BackfillTable& t, const RunOptions& o,
                            BackfillReport& report) {
    const std::string select = read_sql(t);
    const std::string update = write_sql(t);
    const std::size_t columns = t.text_columns.size() + t.extra_columns.size();
    const std::size_t chunk = t.name == "snapshots" ? 50 : 500;
    std::int64_t cursor = 0;
    std::uint64_t masked = 0;
    while (true) {
        if (o.stopping && o.stopping()) return false;
        auto batch = TW_TRY(db.scan([&](db::Connection& c) -> Result<std::vector<BackfillRow>> {
            auto st = TW_TRY(c.prepare(select));
            TW_TRY(st.bind_all(cursor, kBatch));
            return read_batch(st, columns);
        }));
        if (batch.empty()) break;
        cursor = batch.back().rowid;
        report.scanned += batch.size();

        std::vector<BackfillRow> changed;
        for (auto& row : batch) {
            bool any = false;
            for (std::size_t i = 0; i < t.text_columns.size(); ++i) {
                if (!row.values[i]) continue;
                if (auto nv = redacted_value(r, t.text_columns[i].second, *row.values[i])) {
                    row.values[i] = std::move(*nv);
                    any = true;
                }
            }
            if (any) changed.push_back(std::move(row));
        }
        if (changed.empty()) continue;

        for (std::size_t off = 0; off < changed.size(); off += chunk) {
            const std::size_t end = std::min(changed.size(), off + chunk);
            TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
                auto tx = TW_TRY(db::Transaction::begin(c));
                auto st = TW_TRY(c.prepare(update));
                for (std::size_t k = off; k < end; ++k) {
                    const auto& row = changed[k];
                    int p = 1;
                    for (std::size_t i = 0; i < t.text_columns.size(); ++i) TW_TRY(st.bind(p++, row.values[i]));
                    TW_TRY(st.bind(p, row.rowid));
                    TW_TRY(st.run());
                    TW_TRY(st.reset());
                }
                return tx.commit();
            }));
        }
        report.changed += changed.size();
        masked += changed.size();
        if (t.name == "snapshots") report.snapshots += changed.size();
        if (t.name == "chronicle") report.chronicles += changed.size();
        if (o.vectors) refresh_vectors(*o.vectors, t, changed);
        std::this_thread::sleep_for(o.pause);
    }
    if (masked > 0) logger().info("redact backfill: rows masked table={} rows={}", t.name, masked);
    return true;
}

}  // namespace

const std::vector<BackfillTable>& tables() {
    static const std::vector<BackfillTable> t = {
        {"snapshots",
         {{"content", K::text}, {"body", K::text}, {"window_title", K::text}, {"focused_name", K::text},
          {"focused_path", K::text}, {"url", K::url}},
         {"snapshot_id"},
         ""},
        {"activity_events",
         {{"window_title", K::text}, {"content_excerpt", K::text}, {"focused_name", K::text},
          {"focused_path", K::text}, {"url", K::url}},
         {},
         ""},
        {"events", {{"window_title", K::text}, {"delta_head", K::text}}, {}, ""},
        {"recording_events", {{"element_name", K::text}, {"window_title", K::text}}, {}, ""},
        {"workflows", {{"excerpt", K::text}, {"body_json", K::json}}, {}, ""},
        {"chronicle", {{"summary_text", K::text}}, {"level", "period_key"}, ""},
        {"index_entries", {{"topic", K::text}, {"entities", K::text}}, {}, ""},
        {"wiki_pages",
         {{"summary", K::text}, {"body", K::text}, {"body_claims", K::json}},
         {},
         ", updated_at = CAST(strftime('%s','now') AS INTEGER), is_dirty = 1"},
        {"wiki_facts", {{"fact", K::text}}, {}, ""},
        {"salient_flags", {{"text", K::text}}, {}, ""},
        {"chat_turns", {{"content", K::text}}, {}, ""},
        {"inline_outputs", {{"instruction", K::text}, {"output", K::text}, {"sent_text", K::text}}, {}, ""},
        {"inline_examples", {{"text", K::text}}, {}, ""},
        {"nudges", {{"title", K::text}, {"body", K::text}, {"meta_json", K::json}}, {}, ""},
        {"todos", {{"text", K::text}}, {}, ""},
        {"open_loops",
         {{"summary", K::text}, {"evidence", K::text}, {"explanation", K::text}, {"promise_json", K::json}},
         {},
         ""},
        {"attention_items",
         {{"title", K::text}, {"summary", K::text}, {"evidence", K::text}, {"participants", K::text}},
         {},
         ""},
        {"style_notes", {{"bullet", K::text}}, {}, ""},
        {"personalization_wiki", {{"corrections", K::text}, {"draft_body", K::text}}, {}, ""},
        {"personalization_wiki_history", {{"summary", K::text}, {"body", K::text}, {"corrections", K::text}}, {}, ""},
        {"edit_hunks", {{"removed", K::text}, {"added", K::text}}, {}, ""},
    };
    return t;
}

bool is_due(db::Db& db) {
    auto v = db.read([](db::Connection& c) { return db::meta_get_i64(c, kMetaKey); });
    return !v || !*v || **v < kVersion;
}

Result<std::vector<BackfillRow>> read_batch(db::Statement& st, std::size_t columns) {
    std::vector<BackfillRow> out;
    while (TW_TRY(st.step())) {
        BackfillRow row;
        row.rowid = TW_TRY(st.int64(0));
        row.values.reserve(columns);
        for (std::size_t i = 0; i < columns; ++i) row.values.push_back(TW_TRY(st.opt_text(static_cast<int>(i + 1))));
        out.push_back(std::move(row));
    }
    return out;
}

std::optional<std::string> redacted_value(const redact::Redactor& r, ColumnKind kind, std::string_view stored) {
    std::string out;
    switch (kind) {
        case ColumnKind::text:
            out = redact::redact_text(r, stored);
            break;
        case ColumnKind::url:
            out = redact::redact_url(r, stored);
            break;
        case ColumnKind::json: {
            auto doc = nlohmann::json::parse(stored, nullptr, false);
            if (doc.is_discarded()) {
                out = redact::redact_text(r, stored);
                break;
            }
            if (!redact::redact_json(r, doc)) return std::nullopt;
            out = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // Only a text that reads back as JSON replaces the stored one.
            if (nlohmann::json::parse(out, nullptr, false).is_discarded()) return std::nullopt;
            break;
        }
    }
    if (out == stored) return std::nullopt;
    return out;
}

Result<BackfillReport> run(db::Db& db, const redact::Redactor& redactor, const RunOptions& o) {
    BackfillReport report;
    if (!redactor.enabled()) {
        logger().info("redact backfill skipped: masking is disabled in config");
        return report;
    }
    for (const auto& t : tables()) {
        if (o.stopping && o.stopping()) {
            report.interrupted = true;
            return report;
        }
        auto done = backfill_table(db, redactor, t, o, report);
        if (!done) {
            if (done.error().to_string().find("no such table") != std::string::npos) {
                logger().warn("redact backfill: table absent, skipped table={}", t.name);
                continue;
            }
            return std::unexpected(std::move(done.error()).context(fmt::format("redact backfill: {}", t.name)));
        }
        if (!*done) {
            report.interrupted = true;
            return report;
        }
    }

    if (!o.identity_path.empty()) {
        auto text = read_file(o.identity_path);
        if (text && text::is_valid_utf8(*text)) {
            auto masked = redact::redact_text(redactor, *text);
            if (masked != *text) {
                std::error_code ec;
                auto mode = std::filesystem::status(o.identity_path, ec).permissions();
                auto w = write_file_atomic(o.identity_path, masked,
                                           ec ? std::nullopt : std::optional<std::filesystem::perms>(mode));
                if (w) {
                    logger().info("redact backfill: identity file masked");
                    report.identity = true;
                } else {
                    logger().warn("redact backfill: identity file write failed: {}", w.error().to_string());
                }
            }
        }
    }

    if (o.stopping && o.stopping()) {
        report.interrupted = true;
        return report;
    }
    auto stamp = db.write([](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
        TW_TRY(st.bind_all(kMetaKey, std::to_string(kVersion)));
        TW_TRY(st.run());
        return {};
    });
    if (!stamp) return std::unexpected(std::move(stamp.error()).context("redact backfill: stamp meta"));
    return report;
}

}  // namespace tarnwick::redact_backfill
