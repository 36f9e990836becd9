#include "daemon/chat/fold.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <date/date.h>
#include <date/tz.h>

#include "base/clock.h"
#include "base/blocking.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "core/text/snapshot_key.h"
#include "daemon/db/activity.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot.h"
#include "daemon/runtime/state.h"

namespace tarnwick::chat_fold {

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::chat_fold");
    return l;
}

constexpr std::int64_t kBatchLimit = 2000;
constexpr std::int64_t kUntitledGap = 900;
constexpr std::int64_t kSettle = 900;
constexpr std::int64_t kRetention = 2'592'000;

// Every fold (the periodic task, a flush, an import, a nudge's fold) is one
// pass over the same pending turns: one lock for the whole process keeps
// two passes from selecting the same turns. Recursive so that a holder of
// `hold()` can run its own passes.
RecursiveMutex& fold_lock() {
    static RecursiveMutex m;
    return m;
}

// Local date and clock time of an instant, "" outside the calendar.
std::string local_text(std::int64_t unix_s, const char* fmt) {
    if (unix_s < -62135596800 + 86400 || unix_s > 253402300799 - 86400) return "";
    try {
        const auto* zone = date::current_zone();
        const auto local = zone->to_local(date::sys_seconds{std::chrono::seconds{unix_s}});
        return date::format(fmt, date::floor<std::chrono::minutes>(local));
    } catch (const std::exception&) {
        return "";
    }
}

std::string role_label(const std::string& role) {
    if (text::iequals_ascii(role, "user")) return "User";
    if (text::iequals_ascii(role, "assistant")) return "Tarnwick";
    return role;
}

Result<std::vector<ChatTurnRow>> pending_turns(db::Db& db) {
    return db.read([](db::Connection& c) { return db::unfolded_chat_turns(c, kBatchLimit); });
}

// Threaded groups in key order, then thread-less groups in creation order.
std::vector<ConversationGroup> group_turns(std::vector<ChatTurnRow> rows) {
    std::map<std::string, ConversationGroup> threaded;
    std::vector<ConversationGroup> untitled;
    for (auto& r : rows) {
        const std::string_view tid = r.thread_id ? text::trim_ws(*r.thread_id) : std::string_view{};
        if (!tid.empty()) {
            const std::string key = sanitize_thread_id(tid);
            auto [it, fresh] = threaded.try_emplace(key);
            if (fresh) it->second.key = key, it->second.origin = r.origin;
            it->second.turns.push_back(std::move(r));
            continue;
        }
        if (!untitled.empty() && r.created_at - untitled.back().turns.back().created_at < kUntitledGap + 1) {
            untitled.back().turns.push_back(std::move(r));
            continue;
        }
        ConversationGroup g;
        g.key = "untitled-" + std::to_string(r.created_at);
        g.origin = r.origin;
        g.turns.push_back(std::move(r));
        untitled.push_back(std::move(g));
    }
    std::vector<ConversationGroup> out;
    for (auto& [_, g] : threaded) out.push_back(std::move(g));
    for (auto& g : untitled) out.push_back(std::move(g));
    return out;
}

Result<bool> write_group(db::Connection& c, const ConversationGroup& g, const db::Snapshot& snap,
                         std::uint64_t activity_cap) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    const bool is_new = TW_TRY(db::snapshot::upsert(c, snap, db::AttentionGate{}));
    if (g.origin == "chat") {
        db::ActivityEventInput in;
        in.snapshot_id = snap.snapshot_id;
        in.app = snap.app;
        in.window_title = snap.window_title;
        in.content = snap.content;
        in.url = snap.url;
        in.domain = snap.domain;
        in.started_at = g.turns.front().created_at;
        TW_TRY(db::record_activity_event(c, in, g.turns.back().created_at,
                                         static_cast<double>(g.turns.back().created_at - g.turns.front().created_at),
                                         activity_cap));
    }
    for (const auto& t : g.turns) {
        auto st = TW_TRY(c.cached("UPDATE chat_turns SET folded = 1 WHERE turn_id = ?1"));
        TW_TRY(st.bind(1, t.turn_id));
        TW_TRY(st.run());
    }
    TW_TRY(tx.commit());
    return is_new;
}

Result<FoldOutcome> fold_pass(db::Db& db, const redact::Redactor& redactor, std::int64_t now,
                              std::uint64_t activity_cap, const std::optional<std::string>& filter) {
    RecursiveMutexLock lock(fold_lock());
    FoldOutcome out;
    auto groups = group_turns(TW_TRY(pending_turns(db)));
    std::optional<std::int64_t> latest_chat;
    for (const auto& g : groups)
        if (g.origin == "chat") latest_chat = std::max(latest_chat.value_or(g.turns.back().created_at), g.turns.back().created_at);
    for (const auto& g : groups) {
        const std::int64_t last = g.turns.back().created_at;
        bool fold;
        if (filter)
            fold = g.key == *filter && (g.origin == "nudge" || g.origin == "chat") &&
                   text::iequals_ascii(g.turns.back().role, "assistant");
        else
            fold = g.origin == "nudge" || now - last >= kSettle || (g.origin == "chat" && latest_chat && *latest_chat > last);
        if (!fold) continue;
        const Transcript t = build_transcript(g);
        db::Snapshot snap;
        snap.content = redact::redact_text(redactor, t.text);
        snap.app = "tarnwick";
        snap.window_title = t.title;
        snap.url = t.url;
        snap.domain = "tarnwick";
        snap.snapshot_id = snapshot_key::content_hash_hex(snap.content, snap.app, snap.url);
        snap.captured_at = g.turns.front().created_at;
        snap.last_seen_at = last;
        snap.duration_s = 0;
        snap.schema_v = 62;
        auto written = db.write([&](db::Connection& c) { return write_group(c, g, snap, activity_cap); });
        if (!written) {
            logger().warn("chat fold: transcript write failed: {} thread={}", written.error().to_string(), g.key);
            continue;
        }
        logger().debug("chat fold: conversation folded into transcript snapshot thread={} turns={} snapshot_id={}",
                       g.key, g.turns.size(), snap.snapshot_id);
        out.snapshots.push_back({snap.snapshot_id, snap.content, *written});
        out.turns += g.turns.size();
    }
    auto pruned = db.write([&](db::Connection& c) -> Result<std::int64_t> {
        auto st = TW_TRY(c.cached("DELETE FROM chat_turns WHERE folded = 1 AND created_at < ?1"));
        TW_TRY(st.bind(1, now - kRetention));
        return st.run();
    });
    if (pruned) out.pruned = static_cast<std::uint64_t>(*pruned);
    else logger().warn("chat fold: retention prune failed: {}", pruned.error().to_string());
    return out;
}

}  // namespace

std::unique_lock<RecursiveMutex> hold() { return std::unique_lock(fold_lock()); }

std::string sanitize_thread_id(std::string_view id) {
    if (id.empty()) return "thread";
    std::string out;
    std::size_t i = 0;
    while (i < id.size()) {
        const std::size_t start = i;
        const char32_t cp = text::next_code_point(id, i);
        (void)start;
        const bool keep = cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '-' || cp == '.' || cp == '_' ||
                                        cp == '~');
        out.push_back(keep ? static_cast<char>(cp) : '-');
    }
    if (out.size() > 120) out.resize(120);
    return out;
}

std::string import_source_label(std::string_view id) {
    static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
        {"chatgpt", "ChatGPT"},   {"claude", "Claude"}, {"openclaw", "OpenClaw"}, {"hermes", "Hermes"},
        {"obsidian", "Obsidian"}, {"notion", "Notion"}, {"markdown", "Markdown"}, {"granola", "Granola"}};
    for (const auto& [k, v] : labels)
        if (k == id) return std::string(v);
    return std::string(id);
}

Transcript build_transcript(const ConversationGroup& g) {
    Transcript t;
    const std::int64_t first = g.turns.front().created_at;
    const std::string date = local_text(first, "%Y-%m-%d");
    std::string intro;
    if (g.origin == "nudge") {
        t.title = "Tarnwick nudge \u2014 " + date;
        t.url = "tarnwick://nudge/" + g.key;
        intro = "Tarnwick proactive message. Assistant-authored suggestion, not evidence of user acceptance or completion.";
    } else if (g.origin == "inline") {
        std::string label = g.key;
        if (label.size() >= 7 && label.starts_with("inline-")) label.erase(0, 7);
        const auto dash = label.rfind('-');
        if (dash != std::string::npos && dash != 0 &&
            label.find_first_not_of("0123456789", dash + 1) == std::string::npos)
            label.resize(dash);
        t.title = "Inline session \u2014 " + label;
        t.url = "tarnwick://inline/" + g.key;
        intro = "Tarnwick inline rewrite session";
    } else if (g.origin == "import") {
        std::string rest = g.key;
        if (rest.size() >= 7 && rest.starts_with("import-")) rest.erase(0, 7);
        std::string source = "import";
        const auto dash = rest.find('-');
        if (dash != std::string::npos && dash != 0 && dash + 1 < rest.size()) {
            source = rest.substr(0, dash);
            rest = rest.substr(dash + 1);
        }
        std::optional<std::string> name;
        if (const auto dd = rest.find("--"); dd != std::string::npos) {
            std::string n = rest.substr(dd + 2);
            for (auto& ch : n)
                if (ch == '-') ch = ' ';
            if (!text::trim_ws(n).empty()) name = n;
        }
        const std::string label = import_source_label(source);
        t.title = "Imported \u2014 " + label + " \u2014 " + name.value_or(date);
        t.url = "tarnwick://import/" + source + "/" + rest;
        intro = "Imported " + label + " conversation";
    } else {
        t.title = "Chat \u2014 " + date;
        t.url = "tarnwick://chat/" + g.key;
        intro = "Tarnwick chat conversation";
    }
    t.text = intro + " \u2014 " + date + "\n";
    for (const auto& turn : g.turns)
        t.text += "[" + local_text(turn.created_at, "%H:%M") + "] " + role_label(turn.role) + ": " + turn.content + "\n";
    return t;
}

Result<FoldOutcome> fold_pending(db::Db& db, const redact::Redactor& redactor, std::int64_t now,
                                 std::uint64_t activity_cap) {
    return fold_pass(db, redactor, now, activity_cap, std::nullopt);
}

Result<FoldOutcome> fold_thread(db::Db& db, const redact::Redactor& redactor, std::int64_t now,
                                std::uint64_t activity_cap, std::string_view thread_id) {
    const std::string_view t = text::trim_ws(thread_id);
    if (t.empty()) return fail("thread_id must be non-empty");
    return fold_pass(db, redactor, now, activity_cap, sanitize_thread_id(t));
}

boost::asio::awaitable<void> run_task(std::shared_ptr<db::Db> db, std::shared_ptr<state::AppState> app,
                                      BlockingPool& pool, std::uint64_t activity_cap, OnFolded on_folded) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    logger().info("Chat-fold scheduler started");
    // Ticks missed while a pass ran are delivered at once, one after another.
    auto next = std::chrono::steady_clock::now();
    while (true) {
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        next += std::chrono::seconds(300);
        auto redactor = app->redactor();
        const std::int64_t now = unix_now();
        auto pass = [db, redactor, now, activity_cap] { return fold_pending(*db, *redactor, now, activity_cap); };
        Result<FoldOutcome> out;
        try {
            out = co_await run_blocking(pool, pass);
        } catch (const std::exception& e) {
            logger().warn("chat fold: pass threw an exception: {}", e.what());
            continue;
        }
        if (!out) {
            logger().warn("chat fold: pass failed: {}", out.error().to_string());
            continue;
        }
        if (!out->snapshots.empty() || out->pruned > 0)
            logger().info("chat fold: pass complete threads={} turns={} pruned={}", out->snapshots.size(), out->turns,
                          out->pruned);
        if (on_folded)
            for (const auto& s : out->snapshots) on_folded(s);
    }
}

boost::asio::awaitable<void> nudge_transcript_fold_task(std::shared_ptr<db::Db> db,
                                                        std::shared_ptr<state::AppState> app, BlockingPool& pool,
                                                        std::uint64_t activity_cap, std::string thread_id,
                                                        OnFolded on_folded) {
    static const log::Logger server_log = log::get("tarnwick_d::mcp::server");
    auto redactor = app->redactor();
    const std::int64_t now = unix_now();
    auto pass = [db, redactor, now, activity_cap, thread_id] {
        return fold_thread(*db, *redactor, now, activity_cap, thread_id);
    };
    Result<FoldOutcome> out;
    try {
        out = co_await run_blocking(pool, pass);
    } catch (const std::exception& e) {
        server_log.warn("nudge transcript fold task failed: {}", e.what());
        co_return;
    }
    if (!out) {
        server_log.warn("nudge transcript fold deferred: {}", out.error().to_string());
        co_return;
    }
    if (on_folded)
        for (const auto& s : out->snapshots) on_folded(s);
}

}  // namespace tarnwick::chat_fold
