#include "daemon/nudges/generator.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/activity.h"
#include "daemon/db/pool.h"
#include "daemon/nudges/delivery.h"
#include "daemon/nudges/local_time.h"
#include "daemon/nudges/tour.h"

namespace tarnwick::nudges {

namespace {

using generator::AgentInput;
using generator::NudgeOutcome;

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::nudges");
    return l;
}

nlohmann::json parse_or_null(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

std::string text_key(const nlohmann::json& meta, const char* key) {
    if (!meta.is_object()) return {};
    auto it = meta.find(key);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t int_key(const nlohmann::json& meta, const char* key, std::int64_t fallback) {
    if (!meta.is_object()) return fallback;
    auto it = meta.find(key);
    if (it == meta.end()) return fallback;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? fallback : static_cast<std::int64_t>(u);
    }
    return fallback;
}

std::string read_identity(const std::filesystem::path& path) {
    if (path.empty()) return {};
    auto text = try_read_file(path);
    return text && text::is_valid_utf8(*text) ? std::move(*text) : std::string();
}

bool is_item_kind(std::string_view kind) {
    return kind == "meeting_prep" || kind == "work_checkin" || kind == "commitment_followup" ||
           kind == "promise_followup";
}

// The meta patch's evidence checks: the bundles with their text removed.
nlohmann::json evidence_checks(const nlohmann::json& bundles) {
    if (!bundles.is_array()) return nullptr;
    nlohmann::json out = bundles;
    for (auto& b : out) {
        if (!b.is_object()) continue;
        if (b.contains("claim") && b["claim"].is_object()) {
            b["claim"]["state"] = nullptr;
            b["claim"]["statement"] = "";
        }
        if (b.contains("sources") && b["sources"].is_array())
            for (auto& s : b["sources"])
                if (s.is_object()) {
                    s["passages"] = nlohmann::json::array();
                    s["window_title"] = "";
                    s["app"] = "";
                    s["url"] = "";
                }
    }
    return out;
}

void collect_snapshot_ids(const nlohmann::json& v, std::set<std::string>& out) {
    if (v.is_array()) {
        for (const auto& e : v) collect_snapshot_ids(e, out);
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "source_snapshot_ids" && it->is_array()) {
                for (const auto& e : *it)
                    if (e.is_string()) out.insert(e.get<std::string>());
            } else if ((it.key() == "snapshot_id" || it.key() == "source_snapshot_id") && it->is_string()) {
                out.insert(it->get<std::string>());
            }
            collect_snapshot_ids(*it, out);
        }
    }
}

bool int_one(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    return it != j.end() && (it->is_number_integer() || it->is_number_unsigned()) && it->get<std::int64_t>() == 1;
}

nlohmann::json version_record(const Pipeline& p, const nlohmann::json& v) {
    if (p.services.version_record) return p.services.version_record(v);
    return nlohmann::json{{"attention_selection", nlohmann::json::array()},
                          {"source_snapshot_ids", nlohmann::json::array()},
                          {"work_versions", nlohmann::json::array()},
                          {"event_versions", nlohmann::json::array()}};
}

}  // namespace

std::int64_t Pipeline::now() const {
    auto t = clock ? clock->now() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<std::string> recent_activity_text(const Pipeline& p, std::int64_t since, std::int64_t limit) {
    auto events = TW_TRY(p.db->scan([&](db::Connection& c) { return db::recent_activity_events(c, since, limit, false); }));
    std::string out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (i) out += "\n\n";
        out += "[" + e.app + " - " + e.window_title;
        if (e.domain && !text::trim_ws(*e.domain).empty()) out += " - " + *e.domain;
        out += "]\n";
        out += text::truncate_bytes(e.content_excerpt, 500);
    }
    return std::string(text::truncate_chars(out, 4000));
}

Result<std::string> nudge_context(const Pipeline& p, const NudgeRow& row, std::int64_t now) {
    const std::string& kind = row.kind;
    auto lenient_meta = [&] {
        auto j = parse_or_null(row.meta_json);
        return j.is_object() ? j : nlohmann::json::object();
    };
    auto with_activity = [&](std::string block, std::int64_t since, std::int64_t limit) -> Result<std::string> {
        auto activity = TW_TRY(recent_activity_text(p, since, limit));
        if (!activity.empty()) block += "\n\nRECENT ACTIVITY\n" + activity;
        return block;
    };
    if (kind == "morning_brief" || kind == "evening_wrap")
        return p.db->scan(
            [&](db::Connection& c) { return brief_work_items(p.services, c, kind, row.scheduled_for); });
    if (kind == "work_checkin") {
        if (!p.services.work_checkin_context) return fail("check-in no longer relevant");
        return p.services.work_checkin_context(*p.db, row);
    }
    if (kind == "promise_followup")
        return p.db->scan([&](db::Connection& c) { return followup_context(p.services, c, row, now); });
    if (kind == "scheduled_rule") {
        auto meta = lenient_meta();
        std::string block = fmt::format(
            "USER-CREATED SCHEDULED RULE\nrule_id: {}\nschedule_kind: {}\nlabel: {}\nprompt: {}\n\nDELIVERY "
            "REQUIREMENT\nMake the first clause identify this as the user's scheduled reminder/check-in. For "
            "recurring check-ins, prefer a compact opener like \"scheduled check-in:\" before the actual answer.",
            text_key(meta, "rule_id"), text_key(meta, "schedule_kind"), text::trim_ws(row.title),
            text::trim_ws(row.body));
        return with_activity(std::move(block), now - 7200, 12);
    }
    if (kind == "surface_discovery") {
        auto meta = lenient_meta();
        const std::string app = text_key(meta, "app"), domain = text_key(meta, "domain");
        std::string block = fmt::format("SURFACE\napp: {}\ndomain: {}\nvisits_in_last_{}_days: {}", app, domain,
                                        int_key(meta, "lookback_days", 7), int_key(meta, "visit_count", 0));
        auto excerpts = TW_TRY(
            p.db->scan([&](db::Connection& c) { return db::surface_excerpts(c, app, domain, now - 604800); }));
        if (!excerpts.empty()) {
            block += "\n\nRECENT EXCERPTS (what the user has been doing here)\n";
            for (const auto& e : excerpts) block += "---\n" + std::string(text::truncate_bytes(e, 500)) + "\n";
        }
        return block;
    }
    if (kind == "feature_discovery") {
        auto meta = lenient_meta();
        const FeatureEntry* f = feature_entry(text_key(meta, "feature_slug"));
        std::string block = fmt::format(
            "FEATURE TO INTRODUCE\nname: {}\nwhat it does: {}\n\nThe user has NEVER used this feature. The "
            "notification carries a \"Watch the tutorial\" button that opens a short in-app video about it "
            "\xE2\x80\x94 don't explain where to find the video or the feature's settings, just make the offer "
            "inviting and mention the tutorial is one tap away.",
            f ? f->name : "this feature", f ? f->description : "");
        return with_activity(std::move(block), now - 1800, 8);
    }
    if (kind == "contextual_nudge") {
        auto meta = lenient_meta();
        std::string block = fmt::format(
            "CURRENT CONTEXT\napp: {}\nwindow_title: {}\ndomain: {}\nurl: {}\nfocused_role: {}\nfocused_name: {}",
            text_key(meta, "app"), text_key(meta, "window_title"), text_key(meta, "domain"), text_key(meta, "url"),
            text_key(meta, "focused_role"), text::truncate_bytes(text_key(meta, "focused_name"), 700));
        return with_activity(std::move(block), now - 1800, 8);
    }
    if (kind == "meeting_prep" || kind == "commitment_followup") {
        auto meta = nlohmann::json::parse(row.meta_json, nullptr, false);
        if (meta.is_discarded()) return fail("nudge meta_json is not JSON", "parse");
        const std::string item = text_key(meta, "item_id");
        const bool test = meta.is_object() && meta.contains("test") && meta["test"].is_boolean() &&
                          meta["test"].get<bool>();
        if (!p.services.meeting_brief) return fail("Meeting changed during preparation");
        return p.services.meeting_brief(*p.db, item, test, now);
    }
    return std::string();
}

Result<void> settle_outcome(const Pipeline& p, const NudgeRow& row, const NudgeOutcome& o) {
    const std::int64_t now = p.now();
    if (o.send) {
        bool changed = TW_TRY(p.db->write(
            [&](db::Connection& c) { return mark_ready(c, row.nudge_id, o.title, o.body, o.deep_link, now); }));
        if (changed)
            logger().info("nudges: nudge ready nudge_id={} kind={}", row.nudge_id, row.kind);
        else
            logger().debug("nudges: nudge ready ignored because row was already settled nudge_id={} kind={}",
                           row.nudge_id, row.kind);
    } else {
        bool changed =
            TW_TRY(p.db->write([&](db::Connection& c) { return mark_skipped(c, row.nudge_id, o.reason, now); }));
        if (changed)
            logger().info("nudges: nudge skipped nudge_id={} kind={} reason={}", row.nudge_id, row.kind, o.reason);
        else
            logger().debug("nudges: nudge skip ignored because row was already settled nudge_id={} kind={} reason={}",
                           row.nudge_id, row.kind, o.reason);
    }
    return {};
}

Result<void> generate_pending(const Pipeline& p, const generator::Agent& agent, std::int64_t now,
                              std::vector<NudgeRow> rows) {
    const std::string identity = read_identity(p.settings ? p.settings->identity_path : std::filesystem::path());
    const std::int64_t recent_seen = TW_TRY(p.db->scan([&](db::Connection& c) { return count_seen_last_24h(c, now); }));
    for (auto& row : rows) {
        const nlohmann::json meta = parse_or_null(row.meta_json);
        if (!in_delivery_window(row.kind, row.scheduled_for, meta, now)) {
            TW_TRY(settle_outcome(p, row, NudgeOutcome::Skip("delivery_window_passed")));
            continue;
        }
        if (!TW_TRY(p.db->write([&](db::Connection& c) { return claim_due(c, row.nudge_id, now); }))) {
            logger().debug("nudges: pending row already claimed or settled nudge_id={} kind={}", row.nudge_id,
                           row.kind);
            continue;
        }
        if (row.kind == "feature_tour" || row.kind == "referral_invite" || row.kind == "feature_release") {
            TW_TRY(settle_outcome(p, row, NudgeOutcome::Send(row.title, row.body, row.deep_link)));
            continue;
        }
        std::string context;
        if (auto ctx = nudge_context(p, row, now)) {
            context = std::move(*ctx);
        } else if (is_item_kind(row.kind)) {
            const std::string& msg = ctx.error().message();
            const bool no_substance = msg.size() >= 12 && msg.compare(0, 12, "no_substance") == 0;
            TW_TRY(settle_outcome(p, row,
                                  NudgeOutcome::Skip(no_substance
                                                         ? "no_substance"
                                                         : "The item is no longer upcoming or its evidence is "
                                                           "unavailable")));
            continue;
        }
        if (generator::is_executive_kind(row.kind)) {
            auto selection =
                TW_TRY(p.db->scan([&](db::Connection& c) { return checkin_work_items(p.services, c, now); }));
            // A context that is not a JSON object (or null) is carried as the
            // plan's signal, so the plan can take the members added below.
            nlohmann::json plan = nlohmann::json::parse(context, nullptr, false);
            if (plan.is_discarded() || (!plan.is_object() && !plan.is_null()))
                plan = nlohmann::json{{"signal", context}};
            if (row.kind != "morning_brief" && row.kind != "evening_wrap" && !int_one(plan, "selection_version")) {
                if (plan.is_null()) plan = nlohmann::json::object();
                plan["executive_work"] = selection;
            }
            nlohmann::json patch = version_record(p, int_one(plan, "selection_version") ? plan : selection);
            if (!patch.is_object()) patch = nlohmann::json::object();
            if (plan.is_object() && plan.contains("work_context") && int_one(plan["work_context"], "selection_version")) {
                auto extra = version_record(p, plan["work_context"]);
                if (patch.contains("work_versions") && patch["work_versions"].is_array() && extra.is_object() &&
                    extra.contains("work_versions") && extra["work_versions"].is_array())
                    for (auto& v : extra["work_versions"]) patch["work_versions"].push_back(v);
            }
            plan = TW_TRY(p.db->scan(
                [&](db::Connection& c) { return attach_evidence_bundles(p.services, c, std::move(plan), now); }));
            if (auto reviewed = generator::review_plan_evidence(agent, p.services, plan, identity); !reviewed) {
                logger().warn("nudges: evidence review failed for {} ({})", row.kind, reviewed.error().message());
                TW_TRY(settle_outcome(p, row, NudgeOutcome::Skip("evidence_review_failed")));
                continue;
            }
            patch["evidence_checks"] = evidence_checks(plan.value("evidence_bundles", nlohmann::json(nullptr)));
            patch["evidence_assessments"] = plan.value("evidence_assessments", nlohmann::json(nullptr));
            if (int_one(plan, "selection_version"))
                patch["attention_selection"] = plan.value("selected", nlohmann::json(nullptr));
            std::set<std::string> ids;
            collect_snapshot_ids(plan, ids);
            patch["source_snapshot_ids"] = nlohmann::json(std::vector<std::string>(ids.begin(), ids.end()));
            context = plan.dump();
            TW_TRY(p.db->write([&](db::Connection& c) { return patch_meta(c, row.nudge_id, patch); }));
        }
        std::optional<std::string> guidance;
        if (row.kind == "morning_brief" || row.kind == "evening_wrap") {
            config::Config cfg = p.settings ? *p.settings : config::Config::defaults();
            if (p.load_settings) {
                if (auto fresh = p.load_settings()) cfg = std::move(*fresh);
            }
            const std::string& g = row.kind == "morning_brief" ? cfg.morning_brief_prompt : cfg.evening_wrap_prompt;
            if (!text::trim_ws(g).empty()) guidance = g;
        }
        AgentInput in{row.kind, row.title, row.body, identity, context, row.meta_json, row.deep_link, guidance,
                      now, recent_seen};
        std::optional<NudgeOutcome> forced;
        if (generator::force_send_requested(row.meta_json)) forced = generator::forced_test_nudge(in, "agent_error");
        auto outcome = generator::run_agent(agent, in);
        NudgeOutcome settled = NudgeOutcome::Skip("agent_error");
        if (outcome) {
            settled = std::move(*outcome);
        } else {
            logger().warn("nudges: agent failed for {} ({})", row.kind, outcome.error().message());
            if (forced)
                settled = *forced;
            else if (text::trim_ws(row.body).empty() || generator::is_executive_kind(row.kind))
                settled = NudgeOutcome::Skip("agent_error");
            else
                settled = NudgeOutcome::Send(row.title, row.body, row.deep_link);
        }
        // A reminder the user scheduled is never dropped by the writer: when
        // the model fails or declines, the user's own label and prompt are
        // shown instead.
        if (row.kind == "scheduled_rule" && !settled.send && !text::trim_ws(row.body).empty()) {
            logger().info("nudges: scheduled reminder sent as written ({}) nudge_id={}", settled.reason, row.nudge_id);
            settled = NudgeOutcome::Send(row.title, row.body, row.deep_link);
        }
        TW_TRY(settle_outcome(p, row, settled));
    }
    return {};
}

Result<void> process_due(const Pipeline& p, const generator::Agent& agent) {
    const std::int64_t now = p.now();
    auto rows = TW_TRY(p.db->scan([&](db::Connection& c) { return list_due(c, now); }));
    if (rows.empty()) return {};
    return generate_pending(p, agent, now, std::move(rows));
}

}  // namespace tarnwick::nudges
