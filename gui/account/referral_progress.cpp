#include "gui/account/referral_progress.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "core/account/auth.h"
#include "gui/shell/referrals.h"

namespace tarnwick::gui::account::referrals {

namespace shell_referrals = tarnwick::gui::referrals;
using nlohmann::json;

namespace {

const auto& referral_progress_log() {
    static const auto l = log::get("tarnwick_lib::referrals");
    return l;
}

std::optional<std::uint64_t> referral_count(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

const json* member(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

const json* at_pointer(const json& o, const char* pointer) {
    const json::json_pointer p(pointer);
    return o.contains(p) ? &o.at(p) : nullptr;
}

std::string still_to_go(std::uint64_t activated, std::uint64_t goal) {
    const auto more = goal - activated;
    return more == 1 ? "just one more to go" : fmt::format("{} more to go", more);
}

// Records the numbers a reply showed; true when the record changed.
bool remember(shell_referrals::ReferralRecord& r, std::optional<std::uint64_t> activated,
              std::optional<std::uint64_t> joined, bool reward) {
    const auto before = r;
    if (activated) r.last_known_activated = activated;
    if (joined) r.last_known_joined = joined;
    if (reward) r.reward_notified = true;
    return r.last_known_activated != before.last_known_activated ||
           r.last_known_joined != before.last_known_joined || r.reward_notified != before.reward_notified;
}

}  // namespace

ReferralStatus read_status(const json& reply) {
    ReferralStatus s;
    if (!reply.is_object()) return s;
    if (const json* credits = member(reply, "credits"))
        s.activated = referral_count(credits);
    else
        s.activated = referral_count(member(reply, "activated"));
    s.joined = referral_count(member(reply, "joined"));
    const json* reward = member(reply, "reward");
    s.reward = reward != nullptr && !reward->is_null();
    if (auto goal = referral_count(member(reply, "goal"))) s.goal = *goal == 0 ? 1 : *goal;
    if (auto n = referral_count(at_pointer(reply, "/activation/min_uses"))) s.min_uses = *n;
    if (auto n = referral_count(at_pointer(reply, "/activation/min_days"))) s.min_days = *n;
    return s;
}

std::expected<json, std::string> program_status(const ServiceDeps& service, const std::filesystem::path& app_data) {
    auto reply = call(service, "GET", "/referrals/status", std::nullopt);
    if (!reply) return reply;
    const auto s = read_status(*reply);
    auto record = shell_referrals::load_record(app_data);
    if (remember(record, s.activated, s.joined, s.reward)) shell_referrals::persist_record(app_data, record);
    return reply;
}

void register_referral_status_command(CommandTable& table, ServiceDeps service,
                                      std::function<std::filesystem::path()> app_data) {
    register_command(table, "referral_program_status",
                     [service = std::move(service), app_data = std::move(app_data)](const json&, CommandContext&)
                         -> Result<json> {
                         auto r = program_status(service, app_data ? app_data() : std::filesystem::path());
                         if (!r) return fail(std::move(r.error()));
                         return std::move(*r);
                     });
}

std::optional<ProgressNudge> progress_nudge(const ReferralStatus& s, std::uint64_t gained_activations,
                                            std::uint64_t gained_joins, bool announce_reward) {
    if (announce_reward) {
        return ProgressNudge{
            "that's five! your Tarnwick merch package is unlocked. open Refer a friend in Settings to see it.",
            json{{"kind", "reward"}}};
    }
    if (gained_activations == 0) {
        if (gained_joins == 0) return std::nullopt;
        std::string text =
            gained_joins == 1
                ? fmt::format("one of your invited friends just joined Tarnwick! once they've used it {} times across "
                              "{} days, that's a merch credit for you.",
                              s.min_uses, s.min_days)
                : fmt::format("{} of your invited friends just joined Tarnwick! once they've used it {} times across "
                              "{} days, each one is a merch credit for you.",
                              gained_joins, s.min_uses, s.min_days);
        return ProgressNudge{std::move(text),
                             json{{"kind", "joined"},
                                  {"joined", s.joined ? json(*s.joined) : json(nullptr)},
                                  {"gained", gained_joins}}};
    }
    const auto activated = s.activated.value_or(0);
    if (activated >= s.goal) return std::nullopt;
    std::string text =
        gained_activations == 1
            ? fmt::format("one of your invited friends is now up and running with Tarnwick. that's {} of {} merch "
                          "credits, {}!",
                          activated, s.goal, still_to_go(activated, s.goal))
            : fmt::format("{} new merch credits! you're at {} of {}, {}!", gained_activations, activated, s.goal,
                          still_to_go(activated, s.goal));
    return ProgressNudge{std::move(text),
                         json{{"kind", "progress"}, {"credits", activated}, {"gained", gained_activations}}};
}

bool nudges_enabled(const std::function<Result<config::Config>()>& settings,
                    const std::function<client::ClientResult<client::McpClient>(std::uint16_t)>& build_client) {
    auto cfg = settings();
    if (!cfg) return true;
    auto c = build_client(cfg->mcp_port);
    if (!c) return cfg->nudges_enabled;
    auto on = client::fetch_nudges_enabled(*c);
    return on ? *on : cfg->nudges_enabled;
}

void run_progress_pass(const ProgressDeps& d) {
    if (d.claim_held_invite) d.claim_held_invite();
    if (!d.onboarding_finished || !d.onboarding_finished()) return;
    const auto settings = d.service.auth_settings ? d.service.auth_settings() : auth::AuthSettings::current();
    if (!auth::load_session(settings.session_file)) return;

    auto reply = call(d.service, "GET", "/referrals/status", std::nullopt);
    if (!reply) {
        referral_progress_log().debug("referral progress check skipped: {}", reply.error());
        return;
    }
    auto s = read_status(*reply);
    const std::uint64_t activated = s.activated.value_or(0);
    s.activated = activated;

    const auto app_data = d.app_data ? d.app_data() : std::filesystem::path();
    auto record = shell_referrals::load_record(app_data);
    const bool baseline = record.last_known_activated.has_value();
    const std::uint64_t gained_activations =
        baseline && *record.last_known_activated < activated ? activated - *record.last_known_activated : 0;
    const std::uint64_t gained_joins = s.joined && record.last_known_joined && *record.last_known_joined < *s.joined
                                           ? *s.joined - *record.last_known_joined
                                           : 0;
    const bool announce_reward = s.reward && !record.reward_notified;
    if (remember(record, activated, s.joined, s.reward)) shell_referrals::persist_record(app_data, record);

    // The first look only sets the baseline.
    if (!baseline) return;
    if (gained_activations == 0 && gained_joins == 0 && !announce_reward) return;
    // With nudges off the change stays recorded and is never shown.
    if (d.nudges_enabled && !d.nudges_enabled()) return;
    auto nudge = progress_nudge(s, gained_activations, gained_joins, announce_reward);
    if (!nudge) return;
    if (d.show_message) d.show_message(nudge->text);
    if (d.capture) d.capture("referral_progress_nudge", nudge->properties);
}

void start_progress_loop(Workers& workers, ProgressDeps deps) {
    workers.spawn("referral progress", [deps = std::move(deps)](std::stop_token st) {
        if (!sleep_unless_stopped(st, kProgressFirstDelay)) return;
        do {
            try {
                run_progress_pass(deps);
            } catch (const std::exception& e) {
                referral_progress_log().warn("referral progress check failed: {}", e.what());
            }
        } while (sleep_unless_stopped(st, kProgressInterval));
    });
}

}  // namespace tarnwick::gui::account::referrals
