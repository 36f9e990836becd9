#include "daemon/attention/brief_plan.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "daemon/db/attention_items.h"

namespace tarnwick::attention {

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::attention");
    return l;
}

// Words that make an entry a meeting, searched in the padded title.
constexpr std::array<std::string_view, 30> kMeetingMarkers = {
    "<>",        " x ",        "1:1",        "1-1",          " with ",     " w/ ",      " interview", " intervju",
    " call",     " samtal",    " sync",      " standup",     " stand-up",  " meeting",  " möte",      " demo",
    " review",   " kickoff",   " kick-off",  " intro",       " catch-up",  " catch up", " check-in",  " avstämning",
    " roundtable", " panel",   " workshop",  " onboarding",  " pitch",     " office hours"};

// Words of entries that fill a calendar without being meetings.
constexpr std::array<std::string_view, 48> kSoloWords = {
    " focus ",   " deep work ", " lunch ",      " gym ",        " run ",      " kör ",      " löpning ",
    " träning ", " workout ",   " commute ",    " pendling ",   " travel ",   " flight ",   " flyg ",
    " ooo ",     " out of office ", " vacation ", " semester ", " holiday ",  " busy ",     " hold ",
    " block ",   " blocked ",   " no meetings ", " reminder ",  " påminnelse ", " pay ",    " send ",
    " skicka ",  " tea @",      " tea @ ",      " coffee ",     " break ",    " paus ",     " sleep ",
    " dinner ",  " middag ",    " birthday ",   " födelsedag ", "-timme ",    " hour ",     " admin ",
    " emails ",  " inbox ",     " writing ",    " reading ",    " study ",    " plugg "};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// The same test on the meta document's members in every statement: a row
// whose meta text is not JSON is read as having none of them, so one bad row
// cannot stop the planning of every other.
constexpr const char* kStaleBriefs =
    "UPDATE nudges SET status='dismissed'\n"
    "WHERE kind IN ('meeting_prep','commitment_followup') AND status IN ('pending','processing','ready')\n"
    "AND (CASE WHEN json_valid(meta_json) THEN\n"
    "  CAST(json_extract(meta_json,'$.starts_at') AS INTEGER)<=?1\n"
    "  OR NOT EXISTS (SELECT 1 FROM attention_items a WHERE a.item_id=json_extract(nudges.meta_json,'$.item_id')\n"
    "    AND a.status='active' AND a.starts_at=CAST(json_extract(nudges.meta_json,'$.starts_at') AS INTEGER))\n"
    "  ELSE 1 END)";

constexpr const char* kBriefsOff =
    "UPDATE nudges SET status='dismissed'\n"
    "WHERE kind='meeting_prep' AND status IN ('pending','processing','ready')\n"
    "AND (CASE WHEN json_valid(meta_json) THEN json_extract(meta_json,'$.test') END) IS NOT 1";

constexpr const char* kUpcoming =
    "SELECT item_id,title,starts_at,kind,participants,recurrence,event_kind,zone_source,zone_offset_s\n"
    "FROM attention_items WHERE kind='event' AND status='active'\n"
    "AND NOT (instr(lower(evidence),'appointment schedule:')>0 AND trim(participants)='')\n"
    "AND starts_at>?1 AND starts_at<=?1+900 AND observed_at>?1-86400 ORDER BY starts_at LIMIT 12";

#define TW_META(col, key) "(CASE WHEN json_valid(" col ") THEN json_extract(" col ",'$." key "') END)"
constexpr const char* kBriefedAtStart =
    "SELECT a.title,a.participants FROM nudges n\n"
    "JOIN attention_items a ON a.item_id=" TW_META("n.meta_json", "item_id") "\n"
    "WHERE n.kind='meeting_prep' AND n.status NOT IN ('skipped','dismissed')\n"
    "AND " TW_META("n.meta_json", "test") " IS NOT 1\n"
    "AND CAST(" TW_META("n.meta_json", "starts_at") " AS INTEGER)=?1";
#undef TW_META

Result<std::vector<MeetingBriefCandidate>> upcoming(db::Connection& c, std::int64_t now) {
    auto st = TW_TRY(c.cached(kUpcoming));
    TW_TRY(st.bind_all(now));
    std::vector<MeetingBriefCandidate> out;
    while (TW_TRY(st.step())) {
        MeetingBriefCandidate m;
        m.item_id = TW_TRY(st.text(0));
        m.title = TW_TRY(st.text(1));
        m.starts_at = TW_TRY(st.int64(2));
        m.kind = TW_TRY(st.text(3));
        m.participants = TW_TRY(st.text(4));
        m.recurrence = TW_TRY(st.text(5));
        m.event_kind = TW_TRY(st.text(6));
        m.zone_source = TW_TRY(st.text(7));
        m.zone_offset_s = TW_TRY(st.opt_int64(8));
        out.push_back(std::move(m));
    }
    return out;
}

Result<bool> already_briefed(db::Connection& c, const MeetingBriefCandidate& m, const identity::UserIdentity& me) {
    auto st = TW_TRY(c.cached(kBriefedAtStart));
    TW_TRY(st.bind_all(m.starts_at));
    while (TW_TRY(st.step())) {
        const auto title = TW_TRY(st.text(0));
        const auto participants = TW_TRY(st.text(1));
        if (db::is_same_event(title, participants, m.title, m.participants, me)) return true;
    }
    return false;
}

}  // namespace

Result<std::optional<std::string>> brief_refusal(const MeetingBriefCandidate& m, const identity::UserIdentity& me,
                                                 const PlanServices& services,
                                                 const std::function<Result<ObservedCadence>()>& observed) {
    using Reason = std::optional<std::string>;
    if (!services.zone_warning) return Reason("the time zone cannot be checked");
    if (auto caveat = services.zone_warning(m.zone_source, m.zone_offset_s, m.starts_at)) return Reason(*caveat);
    if (m.recurrence == "weekdays" || m.recurrence == "daily") return Reason("recurs daily");
    if (m.event_kind == "personal") {
        if (!m.recurrence.empty()) return Reason("recurring personal event");
        if (TW_TRY(observed()) != ObservedCadence::none) return Reason("recurring personal event");
    }
    if (m.event_kind == "focus_block" || m.event_kind == "task_reminder") return Reason("not a meeting");
    if (m.event_kind == "meeting") return Reason();
    const bool solo = db::all_self(me, m.participants);
    if (solo && text::trim_ws(m.title).ends_with('?')) return Reason("tentative solo entry");
    if (!solo) return Reason();
    const std::string padded = " " + text::to_lower(m.title) + " ";
    if (contains_any(padded, kMeetingMarkers)) return Reason();
    const auto cadence = TW_TRY(observed());
    if (cadence == ObservedCadence::daily) return Reason("recurs daily (observed)");
    if (contains_any(padded, kSoloWords) || !m.recurrence.empty() || cadence == ObservedCadence::weekly)
        return Reason("solo block");
    return Reason();
}

Result<void> plan_meeting_briefs(db::Connection& c, std::int64_t now, const identity::UserIdentity& me,
                                 bool briefs_enabled, const PlanServices& services) {
    {
        auto st = TW_TRY(c.cached(kStaleBriefs));
        TW_TRY(st.bind_all(now));
        TW_TRY(st.run());
    }
    if (!briefs_enabled) {
        auto st = TW_TRY(c.cached(kBriefsOff));
        TW_TRY(st.run());
        return {};
    }
    if (!services.enqueue) return fail("the nudge store is not available");
    int attempts = 0;
    for (const auto& m : TW_TRY(upcoming(c, now))) {
        if (attempts >= 3) break;
        const auto refusal = TW_TRY(brief_refusal(m, me, services, [&] { return observed_cadence(c, m.title, m.starts_at); }));
        if (refusal) {
            logger().info("attention: no meeting brief for this entry title={} reason={}", m.title, *refusal);
            continue;
        }
        if (TW_TRY(already_briefed(c, m, me))) {
            logger().info("attention: brief already scheduled for this meeting at this time title={}", m.title);
            continue;
        }
        ++attempts;
        PlannedNudge n;
        n.nudge_id = TW_TRY(new_uuid_v4());
        n.kind = "meeting_prep";
        n.dedupe_key = "meeting_prep:" + m.item_id + ":" + std::to_string(m.starts_at);
        n.title = "Before " + m.title;
        n.body = "Observed upcoming item: " + m.title + ". Check the source for any changes.";
        n.deep_link = "chat";
        n.scheduled_for = n.created_at = now;
        n.meta_json = nlohmann::json{{"item_id", m.item_id}, {"starts_at", m.starts_at}}.dump();
        TW_TRY(services.enqueue(c, n));
    }
    return {};
}

}  // namespace tarnwick::attention
