#include "daemon/attention/task.h"

#include <array>
#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/text/programs.h"
#include "core/text/webmail.h"
#include "daemon/attention/known_items.h"
#include "daemon/attention/prompt.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"

namespace asio = boost::asio;

namespace tarnwick::attention {

namespace {

const log::Logger& task_log() {
    static const log::Logger l = log::get("tarnwick_d::attention");
    return l;
}

std::int64_t now_of(const TaskOptions& o) {
    return o.now ? o.now() : static_cast<std::int64_t>(std::time(nullptr));
}

std::string host_of(std::optional<std::string_view> url) {
    if (!url) return {};
    auto s = *url;
    auto scheme = s.find("://");
    if (scheme == std::string_view::npos) return {};
    s.remove_prefix(scheme + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    if (auto colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(0, colon);
    return text::to_lower_ascii(s);
}

}  // namespace

bool is_mail_surface(std::string_view app, std::optional<std::string_view> url, std::string_view title) {
    static constexpr std::array<std::string_view, 13> kWords = {
        "mail", "outlook", "superhuman", "spark", "thunderbird", "betterbird", "airmail",
        "front", "missive", "kiwi", "proton", "scape", "slashy"};
    const std::string name = text::to_lower(app);
    for (auto w : kWords)
        if (name.find(w) != std::string::npos) return true;
    // This desktop's mail programs whose names hold none of the words
    // (evolution, geary, org.gnome.Geary).
    if (text::is_mail_program(app)) return true;
    const std::string host = host_of(url);
    if (host.find("mail") != std::string::npos) return true;
    if (host.size() >= 8 && host.starts_with("outlook.") && url->find("/mail") != std::string_view::npos) return true;
    if (webmail::is_generic_webmail_title(title)) return true;
    return text::to_lower(title).ends_with(" - gmail");
}

int booking_phrase_count(std::string_view text) {
    static constexpr std::array<std::string_view, 9> kPhrases = {
        "scheduled with notion calendar", "schemalagt med notion-kalender", "pick a date and time",
        "välj ett datum och en tid",      "select a date & time",           "select a date and time",
        "powered by calendly",            "book an appointment",            "boka en tid"};
    const std::string lower = text::to_lower(text);
    int n = 0;
    for (auto p : kPhrases)
        if (lower.find(p) != std::string::npos) ++n;
    return n;
}

Result<void> run_pass(const TaskOptions& o, const llm::LlmProvider& provider) {
    db::Db& db = *o.db;
    const auto batch = TW_TRY(db.scan([](db::Connection& c) { return pending_snapshots(c); }));
    for (const auto& snap : batch) {
        if (o.pause && now_of(o) < o.pause->get()) return {};
        if (o.state && o.state->is_blacklisted(snap.app, snap.window_title, snap.url, snap.domain)) continue;
        std::optional<std::string_view> url;
        if (snap.url) url = *snap.url;
        auto mark = [&] {
            return db.write([&](db::Connection& c) { return mark_processed(c, snap.snapshot_id, now_of(o)); });
        };
        if (o.is_booking_page && o.is_booking_page(url)) {
            TW_TRY(mark());
            continue;
        }
        if (!is_mail_surface(snap.app, url, snap.window_title) && booking_phrase_count(snap.content) >= 2) {
            TW_TRY(mark());
            continue;
        }
        if (o.gate.calendar_view) {
            auto dialog = o.gate.calendar_view(snap.app, url, snap.window_title, snap.content);
            if (dialog && !*dialog) {
                TW_TRY(mark());
                continue;
            }
        }
        const auto me = identity::read_user_names_and_emails_at(o.identity_path);
        const std::string known =
            TW_TRY(db.scan([&](db::Connection& c) { return known_items(c, snap.content, now_of(o), me); }));
        std::string identity = try_read_file(o.identity_path).value_or("");
        identity = std::string(text::truncate_chars(identity, 2000));
        const BuiltPrompt built =
            build_prompt(snap.app, snap.window_title, snap.content, snap.captured_at, identity, known);
        if (!TW_TRY(db.write([&](db::Connection& c) { return claim_attempt(c, snap.snapshot_id, now_of(o)); })))
            return {};
        const auto reply = TW_TRY(llm::complete(provider, o.model, built.prompt, kReplyTokens));
        Result<std::vector<CheckedObservation>> checked = std::unexpected(Error());
        if (auto decoded = decode_reply(reply.text)) {
            checked = resolve_observation_refs(std::move(*decoded), built.pieces);
        } else {
            checked = std::unexpected(std::move(decoded).error());
        }
        if (!checked) {
            task_log().debug("attention: invalid extraction: {}", checked.error().message());
            continue;
        }
        // The user may have excluded the source while the model was busy.
        if (o.state && o.state->is_blacklisted(snap.app, snap.window_title, snap.url, snap.domain)) continue;
        const SourceSnapshot source{snap.snapshot_id, snap.content, snap.app, snap.url, snap.captured_at};
        TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
            return store_observations(c, source, *checked, now_of(o), me, o.store);
        }));
    }
    return {};
}

asio::awaitable<Result<void>> extraction_loop(TaskOptions o, std::optional<llm::LlmProvider> provider,
                                              BlockingPool* blocking) {
    if (!provider) co_return Result<void>{};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(o.first_delay);
    co_await timer.async_wait(asio::use_awaitable);
    bool bootstrapped = false;
    auto next = std::chrono::steady_clock::now();
    const TaskOptions* opts = &o;  // the jobs capture plain pointers (see maintenance.cpp)
    const llm::LlmProvider* p = &*provider;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += o.period;  // missed ticks fire back to back
        if (o.onboarding_active && o.onboarding_active()) continue;
        if (o.pause && now_of(o) < o.pause->get()) continue;
        if (!bootstrapped) {
            auto r = co_await run_blocking(*blocking, [opts] {
                return opts->db->write([opts](db::Connection& c) {
                    return bootstrap_recent_captures(c, opts->gate.is_source);
                });
            });
            if (r)
                bootstrapped = true;
            else
                task_log().warn("attention: recent-capture bootstrap failed: {}", r.error().message());
        }
        auto pass = co_await run_blocking(*blocking, [opts, p] { return run_pass(*opts, *p); });
        if (!pass) {
            if (o.pause && llm::is_account_or_quota_error(pass.error())) o.pause->raise_to(now_of(o) + kRefusalPauseS);
            task_log().warn("attention: extraction failed: {}", pass.error().message());
        }
        if (o.upkeep) {
            auto r = co_await run_blocking(*blocking, [opts] { return opts->upkeep(); });
            if (!r) task_log().warn("tasks: upkeep failed: {}", r.error().message());
        }
        if (o.promise_review) {
            auto r = co_await run_blocking(*blocking, [opts, p] { return opts->promise_review(*p); });
            if (!r) {
                if (o.pause && llm::is_account_or_quota_error(r.error())) o.pause->raise_to(now_of(o) + kRefusalPauseS);
                task_log().warn("promises: review failed: {}", r.error().message());
            }
        }
    }
}

}  // namespace tarnwick::attention
