#include "daemon/app/learn_wiring.h"

#include "base/unicode.h"
#include "daemon/body/dictionary.h"
#include "daemon/capture/live.h"
#include "daemon/capture/process.h"
#include "daemon/db/db.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "daemon/style/mining.h"
#include "daemon/style/notes.h"
#include "daemon/style/stated_task.h"
#include "daemon/style/mining_task.h"
#include "daemon/send/scheduler.h"

namespace tarnwick::app {

namespace {

std::vector<send::Observation> capture_observations(capture::FieldObservations& fields, std::int64_t now) {
    std::vector<send::Observation> out;
    for (auto& o : fields.snapshot_field_observations(now)) {
        send::Observation s;
        s.app = std::move(o.app);
        s.title = std::move(o.title);
        s.snapshot_id = std::move(o.snapshot);
        s.domain = std::move(o.site);
        s.compose_complete = o.field && text::char_count(*o.field) < 4000;
        s.compose_text = std::move(o.field);
        s.field = std::move(o.field_state);
        if (o.content) s.page_text = std::move(o.content);
        s.first_seen = o.first_ts;
        s.last_seen = o.last_ts;
        out.push_back(std::move(s));
    }
    return out;
}

// The test-mode flush's mining: pairs into the ledger, their rows marked
// mined, minted rules through the stated-rule veto into the learned tier
// (only with a model to veto them), and the surface's learned rules.
Result<std::pair<std::size_t, std::vector<std::string>>> mine_for_flush(db::Db& db, const config::Config* cfg,
                                                                         std::int64_t now,
                                                                         const std::string& surface) {
    auto pairs = TW_TRY(style::extract_edit_pairs(db, now));
    auto minted = TW_TRY(style::update_recurring_edit_ledger(db, pairs, now));
    TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
        for (const auto& p : pairs) {
            auto st = TW_TRY(c.cached("UPDATE inline_outputs SET mined_at = ?1 WHERE output_id = ?2"));
            TW_TRY(st.bind_all(now, p.output_id));
            TW_TRY(st.run());
        }
        return {};
    }));
    if (cfg && cfg->llm_api_key && !minted.empty()) {
        if (auto provider = llm::llm_provider_from_config(*cfg->llm_api_key, *cfg)) {
            auto [model, fallback] = style::classifier_models(cfg->llm_provider, cfg->llm_background_model, cfg->llm_model);
            const style::VetoModel veto{&*provider, model, fallback};
            for (const auto& [s, rules] : minted) style::merge_recurring_rules(db, rules, s, veto, {}, now);
        }
    }
    auto notes = TW_TRY(db.read([&](db::Connection& c) {
        return style::list_active_style_notes(c, std::string_view("learned"), std::string_view(surface));
    }));
    std::vector<std::string> learned;
    for (auto& n : notes) learned.push_back(std::move(n.bullet));
    return std::pair{pairs.size(), std::move(learned)};
}

class Learner final : public capture::BodyLearner {
public:
    explicit Learner(std::shared_ptr<body::BodyState> body) : body_(std::move(body)) {}
    capture::BodyResult body_for_text(db::Db& db, std::string_view app, const std::optional<std::string>& site,
                                      std::string_view title, std::string_view text) override {
        auto d = body::body_for_text(*body_, db, app, site, title, text);
        return {std::move(d.body), d.body_v};
    }

private:
    std::shared_ptr<body::BodyState> body_;
};

}  // namespace

std::shared_ptr<capture::BodyLearner> body_learner(std::shared_ptr<body::BodyState> body) {
    return std::make_shared<Learner>(std::move(body));
}

style::ObservedFields observed_fields(std::shared_ptr<capture::CaptureLive> capture) {
    return [capture](std::int64_t now) {
        std::vector<style::ObservedField> out;
        if (!capture) return out;
        for (auto& o : capture->field_observations.snapshot_field_observations(now))
            out.push_back({std::move(o.app), std::move(o.site), std::move(o.field)});
        return out;
    };
}

std::shared_ptr<send::SendContext> make_send_context(std::shared_ptr<capture::CaptureLive> capture,
                                                     std::shared_ptr<body::BodyState> body,
                                                     std::shared_ptr<style::MiningWake> mining_wake) {
    auto c = std::make_shared<send::SendContext>();
    c->observations = [capture](std::int64_t now) { return capture_observations(capture->field_observations, now); };
    c->mine = mine_for_flush;
    c->on_paired = [mining_wake] { mining_wake->raise(); };
    c->body_for = [body](db::Db& db, const std::string& app, const std::optional<std::string>& domain,
                         const std::string& title, const std::string& text) {
        return body::body_for_text(*body, db, app, domain, title, text).body;
    };
    return c;
}

}  // namespace tarnwick::app
