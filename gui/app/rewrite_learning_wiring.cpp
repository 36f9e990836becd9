// The rewrite's learning half: a finished series learned from, and the
// series an earlier run left open recovered.
#include <stop_token>
#include "gui/app/context.h"
#include "core/llm/llm.h"
#include "core/writing/style_checks.h"
#include "gui/client/factory.h"
#include "gui/client/health.h"
#include "gui/client/mcp_client.h"
#include "gui/client/records.h"
#include "gui/rewrite/learn_input.h"
#include "gui/rewrite/learner.h"
#include "gui/rewrite/model_side.h"
#include "gui/rewrite/recovery.h"
#include "gui/rewrite/recovery_loop.h"
#include "gui/settings/source.h"

namespace tarnwick::gui {

namespace {

// Runs the style learner on a finished series to its end.
void learn_from_series(const SharedServices& sv, const RewriteState& rewriting, const rewrite::PersistedSuccession& s) {
    if (s.attempts.empty()) return;
    auto in = rewrite::learn_input(sv.settings_source->load(), rewriting.model_side->llm_cache(), *sv.daemons);
    if (!in) return;
    log::get("tarnwick_lib::inline")
        .info("inline succession-learn: learning from {} attempt(s), surface={}", s.attempts.size(), s.rule_label);
    rewriting.learner->learn_style(rewrite::series_lesson(std::move(*in), s));
}

}  // namespace

// The learning half of the rewrite: a finished series of two or more
// attempts is recorded as an exchange and learned from; at start-up a
// series an earlier run left open is recovered.
void wire_rewrite_learning(SharedServices& sv, RewriteState& rewriting) {
    const auto ilog = log::get("tarnwick_lib::inline");
    rewriting.learner = std::make_unique<rewrite::StyleLearner>(sv.workers);
    rewriting.model_side->successions().set_on_finished([&sv, &rewriting](rewrite::PersistedSuccession s) {
        if (s.attempts.size() < 2) {
            log::get("tarnwick_lib::inline").debug("inline succession: <2 attempts — no durable style signal, skipping learner");
            return;
        }
        sv.workers.spawn("inline succession learn", [&sv, &rewriting, s = std::move(s)] {
            if (auto c = sv.daemons->get()) {
                const auto turns = rewrite::transcript_turns(s);
                if (!turns.empty())
                    if (auto r = client::record_inline_exchange(*c, turns, rewrite::transcript_thread_id(s)); !r)
                        log::get("tarnwick_lib::inline").debug("inline succession transcript: record failed: {}", r.error().message);
            }
            learn_from_series(sv, rewriting, s);
        });
    });

    // The spool an earlier run left goes aside; its corrections come back
    // now, the series themselves a little later.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    (void)rewrite::snapshot_spool(sv.data_folder, now_ms);
    rewriting.model_side->successions().restore_corrections(
        rewrite::recovered_corrections(rewrite::list_succession_recovery_files(sv.data_folder)));
    // The daemon may still be on its way (an earlier daemon can hold the
    // port for a while after a crash), so files it could not take are tried
    // again for a few minutes before they wait for the next start.
    sv.workers.spawn("inline succession recovery", [&sv, &rewriting](std::stop_token stop) {
        rewrite::RecoveryDeps d;
        d.daemon = [daemons = sv.daemons]() -> std::optional<client::McpClient> {
            auto c = daemons->get();
            return c ? std::optional(*c) : std::nullopt;
        };
        d.start_learner = [&sv, &rewriting](rewrite::PersistedSuccession s) {
            sv.workers.spawn("inline succession learn", [&sv, &rewriting, s = std::move(s)] { learn_from_series(sv, rewriting, s); });
        };
        const auto ready = [&d] {
            auto c = d.daemon();
            return c && client::fetch_health(*c).kind == client::DaemonHealth::Kind::Ready;
        };
        rewrite::run_succession_recovery(sv.data_folder, d, ready, stop);
    });
    ilog.debug("inline succession: learning ready");
}

}  // namespace tarnwick::gui
