#include "daemon/chronicle/fold.h"

// g++ 12 reports Asio's coroutine frame allocator as mismatched once a
// coroutine is inlined; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/blocking.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "daemon/chronicle/logs.h"
#include "daemon/chronicle/passes.h"
#include "daemon/chronicle/wiki.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/chat_turns.h"
#include "daemon/db/pool.h"
#include "daemon/db/readers.h"
#include "daemon/db/wiki.h"

namespace tarnwick::chronicle {

Result<std::vector<ChatTurn>> list_unfolded_chat_turns(db::Connection& c, std::int64_t now) {
    return db::unconsumed_user_chat_turns(c, now, 20);
}

Result<std::optional<ParkedTurns>> park_failed_chat_turns(db::Connection& c, const std::vector<std::int64_t>& ids,
                                                          std::string_view reason, std::int64_t now, bool refused) {
    const std::string cut(text::truncate_chars(reason, 200));
    const std::int64_t until = refused ? now + 2'592'000 : now + 86'400;
    ParkedTurns parked{{}, until};
    auto tx = TW_TRY(db::Transaction::begin(c));
    for (std::int64_t id : ids) {
        std::optional<std::int64_t> count;
        {
            auto st = TW_TRY(c.cached(
                "UPDATE chat_turns SET wiki_fold_failures = wiki_fold_failures + 1 WHERE turn_id = ?1 "
                "RETURNING wiki_fold_failures"));
            TW_TRY(st.bind_all(id));
            if (TW_TRY(st.step())) count = TW_TRY(st.int64(0));
            TW_TRY(st.reset());
        }
        if (!count) continue;
        if (!refused && *count < 3) continue;
        auto park = TW_TRY(c.cached(
            "UPDATE chat_turns SET wiki_fold_parked_until = ?1, wiki_fold_park_reason = ?2 WHERE turn_id = ?3"));
        TW_TRY(park.bind_all(until, cut, id));
        TW_TRY(park.run());
        parked.ids.push_back(id);
    }
    TW_TRY(tx.commit());
    if (parked.ids.empty()) return std::optional<ParkedTurns>();
    return std::optional<ParkedTurns>(std::move(parked));
}

Result<void> commit_chat_turn_fold(db::Connection& c, const std::vector<wiki::WikiMention>& mentions,
                                   const std::vector<std::pair<std::string, std::string>>& flags,
                                   std::string_view period_key, std::int64_t now,
                                   const std::vector<std::int64_t>& ids) {
    for (const auto& m : mentions) (void)wiki::record_mention(c, m, now);
    for (const auto& [kind, text] : flags)
        (void)db::record_commitment_flag(c, kind, text, std::nullopt, period_key, now);
    for (std::int64_t id : ids) {
        auto st = TW_TRY(c.cached("UPDATE chat_turns SET consumed = 1 WHERE turn_id = ?1"));
        TW_TRY(st.bind_all(id));
        TW_TRY(st.run());
    }
    return {};
}

boost::asio::awaitable<Result<void>> fold_chat_turns_into_wiki(const Context& ctx) {
    const std::int64_t now = ctx.now_unix();
    auto list = [&]() { return ctx.db->scan([&](db::Connection& c) { return list_unfolded_chat_turns(c, now); }); };
    Result<std::vector<ChatTurn>> batch;
    try {
        batch = co_await run_blocking(*ctx.blocking, list);
    } catch (const std::exception& e) {
        co_return fail(std::string("blocking task failed: ") + e.what());
    }
    if (!batch) co_return fail(batch.error());
    if (batch->empty()) co_return Result<void>{};
    std::vector<std::int64_t> ids;
    std::vector<std::string> contents;
    for (auto& t : *batch) {
        ids.push_back(t.turn_id);
        contents.push_back(std::move(t.content));
    }
    std::vector<std::string> known;
    auto pages = [&]() {
        return ctx.db->scan([](db::Connection& c) { return db::list_wiki_pages(c, std::nullopt, 200); });
    };
    try {
        if (auto p = co_await run_blocking(*ctx.blocking, pages))
            for (const auto& page : *p) known.push_back(page.title);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
    }
    auto ask = [&]() { return extract_wiki(*ctx.model, ctx.zone, {}, {}, known, contents); };
    Result<WikiExtraction> x;
    try {
        x = co_await run_blocking(*ctx.blocking, ask);
    } catch (const std::exception& e) {
        x = fail(std::string("blocking task failed: ") + e.what());
    }
    const auto& l = logs::chronicle();
    if (!x) {
        const Error& e = x.error();
        if (llm::is_account_or_quota_error(e)) co_return fail(e);
        const bool refused = llm::is_content_filter_error(e);
        const char* kind = refused ? "Moderation" : "Other";
        const std::string reason = llm::error_chain_text(e);
        auto park = [&]() {
            return ctx.db->write([&](db::Connection& c) { return park_failed_chat_turns(c, ids, reason, now, refused); });
        };
        Result<std::optional<ParkedTurns>> parked;
        try {
            parked = co_await run_blocking(*ctx.blocking, park);
        } catch (const std::exception& ex) {
            co_return fail(std::string("blocking task failed: ") + ex.what());
        }
        if (!parked) co_return fail(parked.error());
        if (!*parked) {
            l.warn("Chat-turn wiki extraction failed: {} turns={} failure={}", e.message(), ids.size(), kind);
        } else {
            l.warn("Chat turns parked out of the wiki fold; later turns fold meanwhile: {} turns={} parked={} "
                   "first_turn={} last_turn={} until={} failure={}",
                   e.message(), ids.size(), (*parked)->ids.size(), (*parked)->ids.front(), (*parked)->ids.back(),
                   (*parked)->until, kind);
        }
        co_return Result<void>{};
    }
    std::vector<wiki::WikiMention> mentions;
    for (const auto& ent : x->entities)
        if (auto m = normalize_extracted_entity(ent)) mentions.push_back(std::move(*m));
    std::vector<std::pair<std::string, std::string>> flags;
    for (const auto& f : x->flags)
        if (auto r = normalize_extracted_flag(f)) flags.emplace_back(r->kind, r->text);
    const std::string key = "chat-" + format_hour_key(ctx.zone, now);
    auto commit = [&]() {
        return ctx.db->write(
            [&](db::Connection& c) { return commit_chat_turn_fold(c, mentions, flags, key, now, ids); });
    };
    try {
        (void)co_await run_blocking(*ctx.blocking, commit);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
    }
    co_return Result<void>{};
}

}  // namespace tarnwick::chronicle
