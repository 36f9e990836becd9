#include "gui/rewrite/prefetch.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/api/rewrite_replies.h"
#include "core/text/untrusted.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

const log::Logger& prefetch_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

std::uint64_t whole_ms(std::chrono::steady_clock::time_point from) {
    const auto d = std::chrono::steady_clock::now() - from;
    return d.count() <= 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Each fetch calls the daemon through its own copy of the client, which
// its slot's stop ends at once (at the deadline, or when the session gives
// the fetches up).
template <class T, class F>
FetchHandle<T> spawn_fetch(Workers& workers, const std::shared_ptr<PrefetchHub>& hub, const char* name,
                           const client::McpClient& client, F fetch) {
    auto slot = std::make_shared<FetchSlot<T>>();
    auto job = [slot, hub, client = client.stoppable(slot->cancel.get_token()), fetch = std::move(fetch)]() mutable {
        const auto start = std::chrono::steady_clock::now();
        std::optional<T> value;
        try {
            value = fetch(client);
        } catch (const std::exception&) {
            value.reset();
        }
        const std::uint64_t ms = value ? value->elapsed_ms : whole_ms(start);
        {
            MutexLock l(hub->m);
            if (!slot->cancel.stop_requested()) {
                slot->value = std::move(value);
                slot->failed = !slot->value;
                slot->ms = ms;
            }
            slot->done = true;
        }
        hub->cv.notify_all();
    };
    if (!workers.spawn(std::string("rewrite-prefetch-") + name, std::function<void()>(std::move(job)))) {
        MutexLock l(hub->m);
        slot->done = true;
        slot->failed = true;
    }
    return slot;
}

std::string json_text(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The record with the time since `start` in it.
template <class R>
R timed(R record, std::chrono::steady_clock::time_point start) {
    record.elapsed_ms = whole_ms(start);
    return record;
}

}  // namespace

IdentityPrefetch prefetch_identity(const client::McpClient& c) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client::fetch_identity(c);
    return timed(IdentityPrefetch{r ? std::move(*r) : std::string()}, start);
}

RecentActivityPrefetch prefetch_recent_activity(const client::McpClient& c) {
    const auto start = std::chrono::steady_clock::now();
    RecentActivityPrefetch out;
    auto r = c.get_json(api::routes::get_recent_activity, {{"minutes", "30"}, {"limit", "12"}, {"include_chat", "1"}});
    if (!r) {
        prefetch_log().debug("inline recent activity prefetch failed: {}", r.error().message);
        return timed(std::move(out), start);
    }
    out.json_chars = count_utf8_chars(json_text(*r));
    out.activity = std::move(*r);
    return timed(std::move(out), start);
}

ChroniclePrefetch chronicle_from_reply(const nlohmann::json& reply) {
    ChroniclePrefetch out;
    out.json_chars = count_utf8_chars(json_text(reply));
    if (!reply.is_array() || reply.empty() || !reply[0].is_object()) return out;
    const auto& e = reply[0];
    auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = e.find(key);
        if (it == e.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto summary = str("summary_text");
    if (!summary || trim_ws(*summary).empty()) return out;
    const std::string level = str("level").value_or("day");
    auto period = str("period_key");
    auto generated = str("generated_at");
    std::string s =
        "## Latest chronicle — compact background memory\nThis is the most recent day-level summary already generated "
        "by Tarnwick. Use it as lightweight background about the user's recent work and priorities; Local context and "
        "Recent activity are more specific for the current rewrite.\n\n";
    s += "Chronicle: " + level;
    if (period && !period->empty()) s += " " + *period;
    if (generated && !generated->empty()) s += " (generated " + *generated + ")";
    // The summary was written by a model from captured text: data.
    s += "\n\n" + untrusted::untrusted_section("chronicle summary", trimmed(*summary)) + "\n";
    out.section_chars = count_utf8_chars(s);
    out.section = std::move(s);
    return out;
}

ChroniclePrefetch prefetch_chronicle(const client::McpClient& c) {
    const auto start = std::chrono::steady_clock::now();
    auto r = c.get_json(api::routes::get_chronicle_recent, {{"level", "day"}, {"limit", "1"}});
    if (!r) {
        prefetch_log().debug("inline chronicle prefetch failed: {}", r.error().message);
        return timed(ChroniclePrefetch{}, start);
    }
    return timed(chronicle_from_reply(*r), start);
}

StyleNotesPrefetch prefetch_style_notes(const client::McpClient& c, const std::string& tier) {
    const auto start = std::chrono::steady_clock::now();
    // A failed tier is dropped without a word: the rewrite goes on without its notes.
    auto r = client::fetch_style_notes(c, tier, std::nullopt);
    return timed(StyleNotesPrefetch{r ? std::move(*r) : std::vector<StyleNote>{}}, start);
}

std::optional<std::string> length_hint_from_reply(const nlohmann::json& reply, std::uint64_t* sample_count) {
    const auto stats = api::record_from_reply<api::LengthStatsReply>(reply);
    if (sample_count) *sample_count = stats.n;
    if (!stats.p25 || !stats.p50 || !stats.p75) return std::nullopt;
    return fmt::format(
        "Typical replies the user sends in this app run ~{}-{} characters (median ~{}) — match that weight; don't "
        "under-write.",
        *stats.p25, *stats.p75, *stats.p50);
}

LengthHintPrefetch prefetch_length_hint(const client::McpClient& c, const std::string& app,
                                        std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    LengthHintPrefetch out;
    if (trim_ws(app).empty()) return timed(std::move(out), start);
    auto r = c.get_json(api::routes::get_inline_rewrite_length_stats, {{"app", app}}, timeout);
    if (!r) {
        if (r.error().transport == client::TransportFailure::Timeout)
            prefetch_log().debug("inline length prior: stats fetch timed out");
        else
            prefetch_log().debug("inline length prior: stats fetch failed: {}", r.error().message);
        return timed(std::move(out), start);
    }
    out.hint = length_hint_from_reply(*r, &out.sample_count);
    return timed(std::move(out), start);
}

ContextPrefetch start_context_prefetch(Workers& workers, const client::McpClient& client) {
    using client::McpClient;
    ContextPrefetch p;
    p.identity = spawn_fetch<IdentityPrefetch>(workers, p.hub, "identity", client,
                                               [](const McpClient& c) { return prefetch_identity(c); });
    p.recent_activity = spawn_fetch<RecentActivityPrefetch>(
        workers, p.hub, "recent_activity", client, [](const McpClient& c) { return prefetch_recent_activity(c); });
    p.chronicle = spawn_fetch<ChroniclePrefetch>(workers, p.hub, "chronicle", client,
                                                 [](const McpClient& c) { return prefetch_chronicle(c); });
    p.learned_style = spawn_fetch<StyleNotesPrefetch>(
        workers, p.hub, "learned_style", client, [](const McpClient& c) { return prefetch_style_notes(c, "learned"); });
    p.observed_style =
        spawn_fetch<StyleNotesPrefetch>(workers, p.hub, "observed_style", client,
                                            [](const McpClient& c) { return prefetch_style_notes(c, "observed"); });
    p.stated_style = spawn_fetch<StyleNotesPrefetch>(
        workers, p.hub, "stated_style", client, [](const McpClient& c) { return prefetch_style_notes(c, "stated"); });
    return p;
}

void start_length_hint(ContextPrefetch& prefetch, Workers& workers, const client::McpClient& client, std::string app,
                       std::chrono::milliseconds timeout) {
    prefetch.length_hint = spawn_fetch<LengthHintPrefetch>(
        workers, prefetch.hub, "length_hint", client,
        [app = std::move(app), timeout](const client::McpClient& c) { return prefetch_length_hint(c, app, timeout); });
}

void abort_prefetch(ContextPrefetch& p) {
    MutexLock l(p.hub->m);
    const auto stop = [](auto& h) {
        if (h && !h->done) h->cancel.request_stop();
    };
    stop(p.identity);
    stop(p.recent_activity);
    stop(p.chronicle);
    stop(p.learned_style);
    stop(p.observed_style);
    stop(p.stated_style);
    stop(p.length_hint);
}

namespace {

// One fetch looked at under the hub's lock: resolved with its value, or
// still pending.
template <class T>
bool resolve(FetchHandle<T>& h, bool deadline_passed, std::optional<T>& value, PrefetchResults::Entry& e) {
    if (!h) {  // never started: nothing to wait for
        return true;
    }
    if (h->done) {
        if (!h->failed && h->value) {
            value = std::move(h->value);
            e.ms = h->ms;
        }
        return true;
    }
    if (deadline_passed) {
        h->cancel.request_stop();
        e.timed_out = true;
        return true;
    }
    return false;
}

}  // namespace

WaitEnd await_prefetch(ContextPrefetch& p, std::chrono::milliseconds budget, std::stop_token cancel,
                       PrefetchResults& out) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const auto wait_start = std::chrono::steady_clock::now();
    out.table = {{"identity"},      {"recent_activity"}, {"chronicle"}, {"learned_style"},
                 {"observed_style"}, {"stated_style"},   {"length_hint"}};
    std::optional<IdentityPrefetch> identity;
    std::optional<StyleNotesPrefetch> learned, observed, stated;
    bool resolved[7] = {};
    MutexLock l(p.hub->m);
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (!resolved[0]) resolved[0] = resolve(p.identity, late, identity, out.table[0]);
        if (!resolved[1]) resolved[1] = resolve(p.recent_activity, late, out.recent_activity, out.table[1]);
        if (!resolved[2]) resolved[2] = resolve(p.chronicle, late, out.chronicle, out.table[2]);
        if (!resolved[3]) resolved[3] = resolve(p.learned_style, late, learned, out.table[3]);
        if (!resolved[4]) resolved[4] = resolve(p.observed_style, late, observed, out.table[4]);
        if (!resolved[5]) resolved[5] = resolve(p.stated_style, late, stated, out.table[5]);
        if (!resolved[6]) resolved[6] = resolve(p.length_hint, late, out.length_hint, out.table[6]);
        if (std::all_of(std::begin(resolved), std::end(resolved), [](bool b) { return b; })) break;
        const auto finished = [](const auto& h) { return h && h->done; };
        const auto news = [&] {
            return (!resolved[0] && finished(p.identity)) || (!resolved[1] && finished(p.recent_activity)) ||
                   (!resolved[2] && finished(p.chronicle)) || (!resolved[3] && finished(p.learned_style)) ||
                   (!resolved[4] && finished(p.observed_style)) || (!resolved[5] && finished(p.stated_style)) ||
                   (!resolved[6] && finished(p.length_hint));
        };
        p.hub->cv.wait_until(p.hub->m, cancel, deadline, news);
        if (cancel.stop_requested()) return WaitEnd::cancelled;
    }
    l.unlock();
    out.identity = identity ? std::move(identity->identity) : std::string();
    out.learned = learned ? std::move(learned->notes) : std::vector<StyleNote>{};
    out.observed = observed ? std::move(observed->notes) : std::vector<StyleNote>{};
    out.stated = stated ? std::move(stated->notes) : std::vector<StyleNote>{};
    out.wait_ms = whole_ms(wait_start);
    return WaitEnd::all_resolved;
}

}  // namespace tarnwick::gui::rewrite
