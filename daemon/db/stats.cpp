#include "daemon/db/stats.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "core/api/stats_replies.h"
#include "daemon/db/pool.h"

namespace tarnwick::db {

Result<std::int64_t> usage_counter_total(Connection& c, std::string_view kind) {
    auto st = TW_TRY(c.cached("SELECT COALESCE(SUM(n), 0) FROM usage_counters WHERE kind = ?1"));
    TW_TRY(st.bind(1, kind));
    TW_TRY(st.step());
    return st.int64(0);
}

Result<std::int64_t> rewrite_use_total(Connection& c) {
    return c.query_int("SELECT COALESCE(SUM(use_count), 0) FROM inline_rewrite_uses");
}

namespace {
struct Day {
    std::int64_t chats = 0, output_rewrites = 0, rewrite_counter = 0, edits = 0, voice = 0, mcp = 0;
};
}  // namespace

Result<nlohmann::json> usage_statistics(Db& db) {
    return db.read([](Connection& c) -> Result<nlohmann::json> {
        std::int64_t uses = rewrite_use_total(c).value_or(0);
        std::int64_t edits = usage_counter_total(c, "edit").value_or(0);
        std::int64_t voice = usage_counter_total(c, "voice_note").value_or(0);
        std::int64_t mcp = usage_counter_total(c, "mcp_call").value_or(0);
        std::int64_t chats = c.query_int("SELECT COUNT(*) FROM chat_turns WHERE role = 'user'").value_or(0);

        std::map<std::string, Day> days;
        {
            auto st = TW_TRY(c.prepare(
                "SELECT d, SUM(chats), SUM(rewrites) FROM ("
                " SELECT strftime('%Y-%m-%d', created_at, 'unixepoch', 'localtime') AS d, COUNT(*) AS chats, 0 AS rewrites"
                " FROM chat_turns WHERE role = 'user' GROUP BY d"
                " UNION ALL"
                " SELECT strftime('%Y-%m-%d', created_at, 'unixepoch', 'localtime') AS d, 0, COUNT(*)"
                " FROM inline_outputs WHERE COALESCE(mode, '') != 'edit' GROUP BY d"
                ") GROUP BY d ORDER BY d"));
            while (true) {
                auto row = st.step();
                if (!row || !*row) break;
                auto d = st.text(0);
                auto ch = st.int64(1);
                auto rw = st.int64(2);
                if (!d || !ch || !rw) continue;
                days[*d].chats = *ch;
                days[*d].output_rewrites = *rw;
            }
        }
        if (auto st = c.prepare("SELECT day, kind, n FROM usage_counters WHERE n > 0 ORDER BY day")) {
            while (true) {
                auto row = st->step();
                if (!row || !*row) break;
                auto d = st->text(0);
                auto k = st->text(1);
                auto n = st->int64(2);
                if (!d || !k || !n) continue;
                Day& day = days[*d];
                if (*k == "rewrite") day.rewrite_counter += *n;
                else if (*k == "edit") day.edits += *n;
                else if (*k == "voice_note") day.voice += *n;
                else if (*k == "mcp_call") day.mcp += *n;
            }
        }
        api::StatsUsageReply out{.chats = chats,
                                 .edits = edits,
                                 .mcp_calls = mcp,
                                 .rewrites = std::max<std::int64_t>(uses - edits, 0),
                                 .voice_notes = voice};
        for (const auto& [d, v] : days) {
            std::int64_t rewrites = std::max(v.output_rewrites, v.rewrite_counter);
            out.day_counts.push_back({.chats = v.chats,
                                      .d = d,
                                      .edits = v.edits,
                                      .mcp_calls = v.mcp,
                                      .n = v.chats + rewrites + v.edits + v.voice + v.mcp,
                                      .rewrites = rewrites,
                                      .voice_notes = v.voice});
        }
        if (auto st = c.prepare(
                "SELECT CAST(h AS INTEGER), SUM(n) AS total FROM ("
                " SELECT strftime('%H', created_at, 'unixepoch', 'localtime') AS h, COUNT(*) AS n FROM chat_turns"
                " WHERE role = 'user' GROUP BY h"
                " UNION ALL"
                " SELECT strftime('%H', created_at, 'unixepoch', 'localtime') AS h, COUNT(*) FROM inline_outputs GROUP BY h"
                ") GROUP BY h ORDER BY total DESC LIMIT 1")) {
            auto row = st->step();
            if (row && *row) {
                if (auto h = st->int64(0)) out.peak_hour = *h;
            }
        }
        {
            auto st = TW_TRY(c.prepare(
                "SELECT strftime('%Y-%m-%d', created_at, 'unixepoch', 'localtime') AS d FROM chat_turns WHERE role = 'user'"
                " UNION SELECT strftime('%Y-%m-%d', last_used_at, 'unixepoch', 'localtime') FROM inline_rewrite_uses"
                " UNION SELECT strftime('%Y-%m-%d', created_at, 'unixepoch', 'localtime') FROM inline_outputs"
                " UNION SELECT day FROM usage_counters WHERE n > 0"
                " ORDER BY d"));
            while (true) {
                auto row = st.step();
                if (!row || !*row) break;
                if (auto d = st.text(0)) out.active_days.push_back(*d);
            }
        }
        return api::record_to_json(out);
    });
}

Result<api::NudgeHistoryReply> nudge_history(Db& db, std::string_view text, std::int64_t since, std::uint64_t limit) {
    limit = std::clamp<std::uint64_t>(limit, 1, 10);
    return db.read([&](Connection& c) -> Result<api::NudgeHistoryReply> {
        auto st = TW_TRY(c.cached(
            "SELECT nudge_id, kind, title, body, seen_at, meta_json FROM nudges "
            "WHERE seen_at IS NOT NULL AND seen_at >= ?1 "
            "AND (?2 = '' OR instr(lower(title || ' ' || body || ' ' || "
            "COALESCE(json_extract(CASE WHEN json_valid(meta_json) THEN meta_json END, '$.delivery.text'), '')), "
            "lower(?2)) > 0) "
            "ORDER BY seen_at DESC, nudge_id DESC LIMIT ?3"));
        TW_TRY(st.bind_all(since, text, static_cast<std::int64_t>(limit)));
        api::NudgeHistoryReply out{.coverage = std::string(kNudgeHistoryCoverage)};
        while (TW_TRY(st.step())) out.messages.push_back(TW_TRY(nudge_message(st)));
        return out;
    });
}

}  // namespace tarnwick::db

namespace tarnwick::db {

Result<api::NudgeMessageReply> nudge_message(const db::Statement& r) {
    std::string id = TW_TRY(r.text(0));
    std::string kind = TW_TRY(r.text(1));
    std::string title = TW_TRY(r.text(2));
    std::string body = TW_TRY(r.text(3));
    std::int64_t seen = TW_TRY(r.int64(4));
    auto meta_text = TW_TRY(r.opt_text(5));
    nlohmann::json meta = meta_text ? nlohmann::json::parse(*meta_text, nullptr, false) : nlohmann::json();
    if (meta.is_discarded() || !meta.is_object()) meta = nlohmann::json::object();
    nlohmann::json delivery = meta.contains("delivery") && meta["delivery"].is_object() ? meta["delivery"]
                                                                                       : nlohmann::json::object();
    std::string text;
    if (delivery.contains("text") && delivery["text"].is_string())
        text = delivery["text"].get<std::string>();
    else if (!text::trim_ws(body).empty())
        text = body;
    else
        text = title;
    std::string fidelity = delivery.contains("fidelity") && delivery["fidelity"].is_string()
                               ? delivery["fidelity"].get<std::string>()
                               : "stored_copy";
    std::vector<nlohmann::json> sources;
    if (delivery.contains("source_snapshot_ids") && delivery["source_snapshot_ids"].is_array())
        for (const auto& s : delivery["source_snapshot_ids"]) sources.push_back(s);
    return api::NudgeMessageReply{.delivered_at = seen,
                                  .fidelity = std::move(fidelity),
                                  .kind = std::move(kind),
                                  .nudge_id = id,
                                  .role = "assistant",
                                  .source_snapshot_ids = std::move(sources),
                                  .text = std::move(text),
                                  .thread_id = "nudge-" + id,
                                  .title = std::move(title)};
}

}  // namespace tarnwick::db
