#include "daemon/capture/store.h"

#include "daemon/db/working_memory.h"
#include "daemon/db/activity.h"
#include "daemon/db/readers.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::capture {

namespace {

const log::Logger& index_log() {
    static const log::Logger l = log::get("tarnwick_d::db::index_layer");
    return l;
}

}  // namespace

Result<bool> upsert_snapshot(db::Connection& c, const SnapshotRow& row, const db::AttentionGate& gate) {
    // One snapshot store for everybody: the database layer's upsert, with the
    // attention queue deciding by the gate the wiring hands in (the calendar's
    // mail/calendar source classifier and screen reader).
    return db::snapshot::upsert(c, row, gate);
}

Result<void> record_event(db::Connection& c, std::int64_t ts, std::string_view kind, std::string_view app,
                          std::string_view window_title, const std::optional<std::string>& snapshot_id,
                          std::int64_t added_chars, std::int64_t removed_chars, std::string_view delta_head) {
    {
        auto st = TW_TRY(c.cached("INSERT INTO events (ts, kind, app, window_title, snapshot_id, added_chars, "
                                   "removed_chars, delta_head) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        TW_TRY(st.bind_all(ts, kind, app, window_title, snapshot_id, added_chars, removed_chars, delta_head));
        TW_TRY(st.run());
    }
    if (c.last_insert_rowid() % 64 == 0) TW_TRY(db::keep_newest_events(c, 5000));
    return {};
}

Result<void> working_memory_touch(db::Connection& c, std::string_view snapshot_id, std::int64_t t) {
    return db::touch_working_memory(c, snapshot_id, t, 1.0);
}

Result<std::vector<std::string>> installed_apps_from_snapshots(db::Connection& c) {
    auto st = TW_TRY(c.cached("SELECT DISTINCT app FROM snapshots WHERE app != '' ORDER BY app"));
    return db::rows_collect_text(st);
}

namespace {

std::string_view drop_counter(std::string_view s) {
    if (!s.starts_with("(")) return s;
    auto close = s.find(')');
    if (close == std::string_view::npos || close < 2) return s;
    for (size_t i = 1; i < close; ++i)
        if (s[i] < '0' || s[i] > '9') return s;
    return text::trim_ws(s.substr(close + 1));
}

std::optional<std::string> topic_from_title(std::string_view title) {
    std::string_view cur = text::trim_ws(title);
    for (std::string_view sep : {" \u2014 ", " \u2013 ", " - ", " | "}) {
        auto p = cur.find(sep);
        if (p == std::string_view::npos) continue;
        std::string_view before = text::trim_ws(cur.substr(0, p));
        if (before.size() > 2) cur = before;
    }
    cur = drop_counter(cur);
    if (cur.empty()) return std::nullopt;
    return std::string(text::truncate_bytes(cur, 120));
}

std::optional<std::string> topic_from_heading(std::string_view content) {
    size_t start = 0;
    for (int n = 0; n < 200 && start <= content.size(); ++n) {
        auto nl = content.find('\n', start);
        std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_ws(line);
        size_t hashes = 0;
        while (hashes < line.size() && line[hashes] == '#') ++hashes;
        if (hashes < 1 || hashes > 6) continue;
        std::string_view rest = text::trim_ws(line.substr(hashes));
        if (rest.size() >= 3 && rest.size() <= 120) return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> topic_from_sentence(std::string_view content) {
    std::string buf;
    size_t pos = 0;
    for (int n = 0; n < 400 && pos < content.size(); ++n) {
        char32_t ch = text::next_code_point(content, pos);
        text::append_utf8(buf, ch);
        if (ch == '\n' || ch == '!' || ch == '.' || ch == '?') {
            while (!buf.empty() && (buf.back() == '\n' || buf.back() == ' ' || buf.back() == '!' ||
                                    buf.back() == '.' || buf.back() == '?'))
                buf.pop_back();
            if (buf.size() >= 10 && buf.size() <= 160) return buf;
            buf.clear();
        }
    }
    std::string_view rest = text::trim_ws(buf);
    if (rest.size() >= 10) return std::string(text::truncate_bytes(rest, 160));
    return std::nullopt;
}

}  // namespace

std::string derive_topic(std::string_view title, std::string_view content, std::string_view app) {
    if (auto t = topic_from_title(title)) return *t;
    if (auto t = topic_from_heading(content)) return *t;
    if (auto t = topic_from_sentence(content)) return *t;
    return std::string(app);
}

Result<void> record_topic(db::Connection& c, std::string_view topic, const std::optional<std::string>& site,
                          std::string_view snapshot_id, std::int64_t t) {
    std::string domain_key = site.value_or("");
    std::optional<std::int64_t> id;
    std::string ids_text, entities;
    {
        auto st = TW_TRY(c.cached("SELECT id, snapshot_ids, COALESCE(entities, '') FROM index_entries "
                                   "WHERE topic = ?1 AND COALESCE(domain, '') = ?2"));
        TW_TRY(st.bind_all(topic, domain_key));
        bool row = TW_TRY(st.step());
        if (row) {
            auto v = TW_TRY(st.int64(0));
            id = v;
            auto ids = TW_TRY(st.opt_text(1));
            ids_text = ids.value_or("");
            entities = TW_TRY(st.text(2));
        }
    }
    if (!id) {
        nlohmann::json ids = nlohmann::json::array({std::string(snapshot_id)});
        auto st = TW_TRY(c.cached("INSERT INTO index_entries (topic, entities, domain, snapshot_ids, created_at, "
                                   "last_updated_at) VALUES (?1, '', ?2, ?3, ?4, ?4)"));
        TW_TRY(st.bind_all(topic, site, ids.dump(), t));
        TW_TRY(st.run());
        index_log().debug("Index entry written topic={}", topic);
        return {};
    }
    std::vector<std::string> list;
    auto parsed = nlohmann::json::parse(ids_text, nullptr, false);
    if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); }))
        list = parsed.get<std::vector<std::string>>();
    if (std::find(list.begin(), list.end(), snapshot_id) == list.end()) list.emplace_back(snapshot_id);
    if (list.size() > 200) list.erase(list.begin(), list.end() - 200);
    std::string kept;
    if (!entities.empty()) {
        size_t start = 0;
        for (int n = 0; n < 50; ++n) {
            auto semi = entities.find(';', start);
            if (n > 0) kept.push_back(';');
            kept.append(entities, start, semi == std::string::npos ? std::string::npos : semi - start);
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
    }
    auto st = TW_TRY(c.cached("UPDATE index_entries SET entities = ?2, snapshot_ids = ?3, last_updated_at = ?4 "
                               "WHERE id = ?1"));
    TW_TRY(st.bind_all(*id, kept, nlohmann::json(list).dump(), t));
    TW_TRY(st.run());
    index_log().debug("Index entry merged topic={}", topic);
    return {};
}

}  // namespace tarnwick::capture
