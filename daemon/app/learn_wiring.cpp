#include "daemon/app/learn_wiring.h"

#include "base/unicode.h"
#include "daemon/body/dictionary.h"
#include "daemon/capture/field_obs.h"
#include "daemon/capture/process.h"
#include "daemon/db/db.h"
#include "daemon/feedback/state.h"
#include "daemon/style/stated_task.h"
#include "daemon/send/scheduler.h"

namespace tarnwick::app {

namespace {

std::vector<send::Observation> capture_observations(std::int64_t now) {
    std::vector<send::Observation> out;
    for (auto& o : capture::snapshot_field_observations(now)) {
        send::Observation s;
        s.app = std::move(o.app);
        s.title = std::move(o.title);
        s.snapshot_id = std::move(o.snapshot_id);
        s.domain = std::move(o.site);
        s.compose_complete = o.compose_text && text::char_count(*o.compose_text) < 4000;
        s.compose_text = std::move(o.compose_text);
        s.field = std::move(o.thread);
        if (o.shared_text) s.page_text = std::move(o.shared_text);
        s.first_seen = o.first_seen;
        s.last_seen = o.last_seen;
        out.push_back(std::move(s));
    }
    return out;
}

class Learner final : public capture::BodyLearner {
public:
    capture::BodyResult body_for_text(db::Db& db, std::string_view app, const std::optional<std::string>& site,
                                      std::string_view title, std::string_view text) override {
        auto d = body::body_for_text(*shared_body_state(), db, app, site, title, text);
        return {std::move(d.body), d.body_v};
    }
};

}  // namespace

std::shared_ptr<body::BodyState> shared_body_state() {
    static const auto state = std::make_shared<body::BodyState>();
    return state;
}

std::shared_ptr<capture::BodyLearner> body_learner() { return std::make_shared<Learner>(); }

std::shared_ptr<send::SendContext> shared_send_context() {
    static const std::shared_ptr<send::SendContext> ctx = [] {
        auto c = std::make_shared<send::SendContext>();
        c->observations = capture_observations;
        c->body_for = [](db::Db& db, const std::string& app, const std::optional<std::string>& domain,
                         const std::string& title, const std::string& text) {
            return body::body_for_text(*shared_body_state(), db, app, domain, title, text).body;
        };
        return c;
    }();
    return ctx;
}

std::shared_ptr<feedback::FeedbackState> shared_feedback_state() {
    static const auto state = std::make_shared<feedback::FeedbackState>();
    return state;
}

std::shared_ptr<style::StatedService> shared_stated_service() {
    static const auto service = std::make_shared<style::StatedService>();
    return service;
}

}  // namespace tarnwick::app
