#include "daemon/nudges/tour.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/api/rule_replies.h"
#include "daemon/db/stats.h"
#include "daemon/nudges/local_time.h"
#include "daemon/nudges/store.h"

namespace tarnwick::nudges {

namespace {

constexpr std::array<FeatureEntry, 5> kCatalogue = {{
    {"aquarium-tutorial", "The aquarium", "",
     "The aquarium is the chat panel at the top of the screen. The user can ask it about anything they were just "
     "reading, writing, or deciding \xE2\x80\x94 it answers from what Tarnwick has seen on their screen, so they "
     "never have to reconstruct the trail. A good offer names something from their recent activity the chat could "
     "answer or pull together right now.",
     std::nullopt, UsageMeasure::user_chat_turns},
    {"inline-rewrite-tutorial", "Inline rewrite", "",
     "Tapping the tarnwick click (the configurable Tarnwick key) inside any text field has Tarnwick write or "
     "rewrite the text in place, using screen context and the user's own tone. A good offer is about a concrete "
     "draft, reply, or message they plausibly write: cleaning it up, finishing it, matching tone. Never name a "
     "specific physical key \xE2\x80\x94 users can rebind it.",
     std::nullopt, UsageMeasure::inline_rewrites_beyond_edits},
    {"edit-mode-tutorial", "Edit mode", "",
     "Holding the tarnwick click (instead of tapping) opens a small command bar over the text field the user is in "
     "\xE2\x80\x94 they type an instruction like 'make this shorter' or 'translate to english' and Tarnwick applies "
     "it to the field or their selection. A good offer is a concrete transformation on text they'd actually have "
     "in front of them.",
     std::nullopt, UsageMeasure::edits},
    {"voice-tutorial", "Voice dictation", "",
     "Hold the dictation shortcut, talk, release \xE2\x80\x94 clean, punctuated text lands wherever the cursor is, "
     "in any app. It has to be enabled in Settings first. A good offer targets moments where typing is the "
     "bottleneck: long messages, rough notes, thinking out loud into a doc.",
     std::nullopt, UsageMeasure::voice_notes},
    {"mcp-tutorial", "MCP", "",
     "Tarnwick runs a local MCP server, so Claude, ChatGPT, and other assistants can query the user's Tarnwick "
     "memory directly \xE2\x80\x94 what they read, decided, worked on. Setup lives in the Dashboard's MCP page. A "
     "good offer is for someone who already uses an AI assistant: their assistant could answer with their real "
     "context instead of starting cold.",
     std::nullopt, UsageMeasure::mcp_calls},
}};

std::optional<std::string> opt_text(const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace

Result<std::optional<std::int64_t>> feature_tour_since(db::Connection& c) {
    auto v = TW_TRY(meta_get(c, kTourSinceKey));
    if (!v) return std::optional<std::int64_t>{};
    return parse_i64_strict(*v);
}

Result<std::vector<DeliveredStep>> delivered_tour_steps(db::Connection& c, bool include_test) {
    auto st = TW_TRY(c.cached(
        "SELECT json_extract(meta_json, '$.tour_step') AS step, COALESCE(seen_at, sent_at, created_at) AS "
        "delivered_at FROM nudges WHERE kind = 'feature_tour' AND status != 'skipped' AND "
        "COALESCE(json_extract(meta_json, '$.skip_reason'), '') != 'stale_undelivered' AND json_extract(meta_json, "
        "'$.tour_step') IS NOT NULL AND (?1 OR COALESCE(json_extract(meta_json, '$.test'), 0) != 1) ORDER BY "
        "delivered_at ASC"));
    TW_TRY(st.bind(1, std::int64_t{include_test ? 1 : 0}));
    std::vector<DeliveredStep> out;
    while (TW_TRY(st.step())) {
        DeliveredStep d;
        d.step = TW_TRY(st.text(0));
        d.delivered_at = TW_TRY(st.int64(1));
        out.push_back(std::move(d));
    }
    return out;
}

Result<std::optional<NextStep>> next_tour_step(db::Connection& c) {
    auto since = TW_TRY(feature_tour_since(c));
    if (!since) return std::optional<NextStep>{};
    auto delivered = TW_TRY(delivered_tour_steps(c, false));
    NextStep n{*since, nullptr};
    for (const auto& step : feature_tour()) {
        bool taken = std::any_of(delivered.begin(), delivered.end(), [&](const auto& d) { return d.step == step.id; });
        if (!taken) {
            n.step = &step;
            break;
        }
    }
    return std::optional<NextStep>(n);
}

std::int64_t tour_step_due_at(std::int64_t armed_at, std::uint32_t day) {
    auto d = local_date(armed_at);
    if (!d) return armed_at;
    std::int64_t t = local_timestamp(add_days(*d, static_cast<int>(day) - 1), 10, 30);
    if (day == 1) t = std::max(t, armed_at + 7200);
    if (local_hour(t) >= 21) {
        if (auto td = local_date(t)) return local_timestamp(add_days(*td, 1), 10, 30);
    }
    return t;
}

Result<bool> tour_nudge_created_since(db::Connection& c, std::int64_t since) {
    auto st = TW_TRY(c.cached(
        "SELECT COUNT(*) FROM nudges WHERE kind = 'feature_tour' AND created_at >= ?1 AND status != 'skipped' AND "
        "COALESCE(json_extract(meta_json, '$.test'), 0) != 1"));
    TW_TRY(st.bind(1, since));
    TW_TRY(st.step());
    return TW_TRY(st.int64(0)) > 0;
}

Result<TourStepReadiness> tour_step_readiness(db::Connection& c, std::int64_t now) {
    TourStepReadiness r;
    auto next = TW_TRY(next_tour_step(c));
    if (!next) {
        r.reason = "not_armed";
        return r;
    }
    if (!next->step) {
        r.reason = "complete";
        return r;
    }
    const std::int64_t due = tour_step_due_at(next->armed_at, next->step->day);
    auto today = local_date(now);
    auto due_date = local_date(due);
    if (today && due_date && *today < *due_date) {
        r.reason = "not_due_yet";
        return r;
    }
    if (local_hour(now) > 20) {
        r.reason = "past_evening_cutoff";
        return r;
    }
    const std::int64_t midnight = today ? local_timestamp(*today, 0, 0) : 0;
    if (TW_TRY(tour_nudge_created_since(c, midnight))) {
        r.reason = "already_active_today";
        return r;
    }
    r.step = next->step;
    r.at = std::max(today ? local_timestamp(*today, 10, 30) : now, due);
    return r;
}

Result<nlohmann::json> feature_tour_state(db::Connection& c, std::int64_t now) {
    auto since = TW_TRY(feature_tour_since(c));
    auto listed = TW_TRY(delivered_tour_steps(c, false));
    auto with_test = TW_TRY(delivered_tour_steps(c, true));
    auto next = TW_TRY(next_tour_step(c));
    api::FeatureTourReply out{.armed_at = since,
                              .complete = since.has_value() && next && !next->step,
                              .glow_seconds = kGlowSeconds};
    if (!with_test.empty()) {
        const DeliveredStep* last = &with_test.front();
        for (const auto& d : with_test)
            if (d.delivered_at >= last->delivered_at) last = &d;
        const std::int64_t age = now >= last->delivered_at ? now - last->delivered_at : 0;
        if (age <= kGlowSeconds - 1) {
            for (const auto& step : feature_tour())
                if (step.id == last->step)
                    out.current = api::TourCurrentStep{.day = step.day,
                                                       .id = std::string(step.id),
                                                       .page = std::string(step.page),
                                                       .title = std::string(step.title),
                                                       .tutorial = opt_text(step.tutorial),
                                                       .delivered_at = last->delivered_at,
                                                       .glow_until = last->delivered_at + kGlowSeconds};
        }
    }
    for (const auto& step : feature_tour()) {
        api::TourStepRow s{.day = step.day,
                           .id = std::string(step.id),
                           .page = std::string(step.page),
                           .title = std::string(step.title),
                           .tutorial = opt_text(step.tutorial)};
        auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& d) { return d.step == step.id; });
        if (it != listed.end()) s.delivered_at = it->delivered_at;
        if (since) s.due_at = tour_step_due_at(*since, step.day);
        if (it != listed.end())
            s.status = "delivered";
        else if (next && next->step && next->step->id == step.id)
            s.status = "next";
        else
            s.status = "upcoming";
        out.steps.push_back(std::move(s));
    }
    return api::record_to_json(out);
}

Result<ArmResult> arm_feature_tour(db::Connection& c, std::int64_t now) {
    if (auto since = TW_TRY(feature_tour_since(c))) return ArmResult{*since, false};
    TW_TRY(meta_put(c, kTourSinceKey, std::to_string(now)));
    return ArmResult{now, true};
}

std::span<const FeatureEntry> feature_catalogue() { return kCatalogue; }

const FeatureEntry* feature_entry(std::string_view id) {
    for (const auto& e : kCatalogue)
        if (e.id == id) return &e;
    return nullptr;
}

Result<std::int64_t> feature_usage(db::Connection& c, const FeatureEntry& e) {
    switch (e.usage) {
        case UsageMeasure::user_chat_turns:
            return c.query_int("SELECT COUNT(*) FROM chat_turns WHERE role = 'user'");
        case UsageMeasure::inline_rewrites_beyond_edits: {
            auto total = TW_TRY(db::rewrite_use_total(c));
            auto edits = TW_TRY(db::usage_counter_total(c, "edit"));
            return std::max<std::int64_t>(0, total - edits);
        }
        case UsageMeasure::edits:
            return db::usage_counter_total(c, "edit");
        case UsageMeasure::voice_notes:
            return db::usage_counter_total(c, "voice_note");
        case UsageMeasure::mcp_calls:
            return db::usage_counter_total(c, "mcp_call");
    }
    return 0;
}

}  // namespace tarnwick::nudges
