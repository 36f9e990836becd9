#include "daemon/work/work_attention.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <set>

#include <date/date.h>
#include <date/tz.h>

#include "base/unicode.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/sqlite.h"
#include "core/text/match_text.h"
#include "daemon/work/text_match.h"

namespace tarnwick::work_attention {

using nlohmann::json;

namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kThreeHours = 10800;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kTwoDays = 172800;
constexpr std::int64_t kThreeDays = 259200;
constexpr std::int64_t kWeek = 604800;
constexpr std::int64_t kMinInstant = -62135596800 + kDay;
constexpr std::int64_t kMaxInstant = 253402300799 - kDay;

struct Local {
    date::local_days day;
    std::int64_t second_of_day = 0;
};

std::optional<Local> local_of(std::int64_t t, const date::time_zone& zone) {
    if (t < kMinInstant || t > kMaxInstant) return std::nullopt;
    try {
        const auto sys = date::sys_seconds{std::chrono::seconds{t}};
        const auto local = date::local_seconds{sys.time_since_epoch() + zone.get_info(sys).offset};
        const auto day = date::floor<date::days>(local);
        return Local{day, (local - day).count()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> int_of(const json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return it->get<std::int64_t>();
}

const std::string* text_of(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_true(const json& o, const char* key) {
    if (!o.is_object()) return false;
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

const json& member_or_null(const json& o, const char* key) {
    static const json null_value;
    if (!o.is_object()) return null_value;
    auto it = o.find(key);
    return it == o.end() ? null_value : *it;
}

bool in(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

struct Candidate {
    json entry;
    json record;
    bool is_work = true;
    unsigned rank = 0;
    std::int64_t order = 0;
};

Candidate make(const std::string& id, const char* kind, const std::string& reason, std::string text, std::string key,
               std::int64_t expires, const json& record, bool work, unsigned rank, std::int64_t order) {
    Candidate c;
    c.entry = json{{"id", id}, {"kind", kind}, {"reason", reason}, {"text", std::move(text)}, {"key", std::move(key)},
                   {"expires_at", expires}};
    c.record = record;
    c.is_work = work;
    c.rank = rank;
    c.order = order;
    return c;
}

// Whether a stamp holds this key and is younger than `window` seconds.
bool shown_within(const json& stamp, std::int64_t now, std::int64_t window, const std::string* key) {
    const auto at = int_of(stamp, "at");
    if (!at || *at <= now - window) return false;
    if (!key) return true;
    const std::string* k = text_of(stamp, "key");
    return k && *k == *key;
}

std::optional<Candidate> work_candidate(const json& item, std::string_view mode, std::int64_t now,
                                        const date::time_zone& zone) {
    const std::string* id = text_of(item, "id");
    const std::string* raw_title = text_of(item, "title");
    if (!id || id->empty() || !raw_title || is_true(item, "deferred")) return std::nullopt;
    const std::string title(text::trim_ws(*raw_title));
    if (title.empty()) return std::nullopt;

    const auto confirmed = int_of(item, "confirmed_at");
    const bool recent = confirmed && in(*confirmed, now - kWeek, now);
    const bool user_made = text_of(item, "source_kind") && *text_of(item, "source_kind") == "user";
    const json& source = member_or_null(item, "source");
    const bool backed = text_of(source, "snapshot_id") != nullptr;
    const std::string* url = text_of(source, "url");
    const bool addressable = url && !url->starts_with("file:") && text::source_url_key(*url).has_value();
    const json& settings = member_or_null(item, "settings");
    const auto priority = int_of(settings, "priority");
    const bool high = priority && *priority >= 2;
    const auto due = int_of(item, "due_at");
    const std::int64_t last_state = int_of(item, "last_state_at").value_or(0);
    std::string name = title;
    if (const std::string* owner = text_of(settings, "owner"); owner && !text::trim_ws(*owner).empty())
        name = *owner + ": " + title;
    const std::int64_t order = due.value_or(std::numeric_limits<std::int64_t>::max());
    const std::string* status = text_of(item, "status");
    if (!status) return std::nullopt;

    std::string reason, line;
    std::int64_t expires = now + kHour;
    unsigned rank = 0;
    if (*status == "done") {
        if (mode != "evening_wrap" || !confirmed || *confirmed > now) return std::nullopt;
        const auto a = local_of(*confirmed, zone), b = local_of(now, zone);
        if (!a || !b || a->day != b->day) return std::nullopt;
        reason = "closed";
        line = "Marked done: " + name + ".";
    } else if (*status == "open") {
        const bool question_worthy = backed || user_made;
        if (due && *due >= now - kWeek && (*due <= now + kThreeDays || mode == "todo")) {
            if (!(backed || user_made || recent)) return std::nullopt;
            const std::string phrase = time_phrase(*due, now, zone);
            if (*due <= now + kThreeHours) {
                reason = "deadline_near";
                rank = 0;
                expires = *due > now ? *due : now + kHour;
            } else {
                reason = *due <= now + kDay ? "deadline_today" : "deadline_soon";
                rank = 2;
                expires = *due;
            }
            line = recent ? name + " — " + (*due < now ? "deadline was" : "due") + " " + phrase + "."
                          : name + " — recorded deadline " + phrase + ". Check whether this still needs action.";
        } else if (high && (recent || question_worthy)) {
            reason = "priority";
            rank = 3;
            line = recent ? "Priority: " + name + "." : "Status check: " + name + ". Is this still needed?";
        } else if (recent && in(last_state, now - kDay, now)) {
            reason = "changed";
            rank = 4;
            line = "Tracked work: " + name + ".";
        } else {
            const bool qualifies = is_true(item, "meeting_relevant")
                                       ? question_worthy && last_state <= now
                                       : addressable && in(last_state, now - kWeek, now) && question_worthy;
            if (!qualifies) return std::nullopt;
            reason = "status_check";
            rank = 8;
            line = "Status check: " + name + ". Is this still needed?";
        }
    } else {
        return std::nullopt;
    }
    const std::string key = *id + ":" + member_or_null(item, "revision").dump() + ":" + reason;
    if (mode != "on_demand" && mode != "todo") {
        const json& stamp = member_or_null(item, "last_shown");
        const bool status_check = reason == "status_check";
        if (shown_within(stamp, now, status_check ? kWeek : kDay, &key)) return std::nullopt;
        if (status_check && shown_within(stamp, now, kWeek, nullptr)) return std::nullopt;
    }
    return make(*id, "work", reason, std::move(line), key, expires, item, true, rank, order);
}

std::string two_digits(std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

std::string time_phrase(std::int64_t t, std::int64_t now, const date::time_zone& zone) {
    static constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto a = local_of(t, zone), b = local_of(now, zone);
    if (!a || !b) return {};
    std::string out;
    if (a->day == b->day) {
        out = "today";
    } else {
        const date::year_month_day ymd{a->day};
        const date::weekday wd{a->day};
        out = std::string(kWeekdays[wd.c_encoding()]) + ", " + kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " +
              std::to_string(static_cast<unsigned>(ymd.day()));
    }
    if (a->second_of_day == 86340) return out;
    const std::int64_t hour = a->second_of_day / 3600, minute = a->second_of_day / 60 % 60;
    const std::int64_t h12 = hour % 12 == 0 ? 12 : hour % 12;
    return out + " at " + std::to_string(h12) + ":" + two_digits(minute) + (hour < 12 ? " AM" : " PM");
}

bool is_appointment_schedule(std::string_view text, std::string_view participants) {
    return text::to_lower(text).find("appointment schedule:") != std::string::npos &&
           text::trim_ws(participants).empty();
}

bool is_meeting_relevant(std::string_view meeting_id, const std::vector<std::string>& keywords, const json& item) {
    static const std::set<std::string, std::less<>> kStop = {"with",    "prep",    "call",     "review",
                                                             "meeting", "product", "tarnwick", "feedback"};
    if (const json& p = member_or_null(item, "promise"); p.is_object())
        if (const std::string* m = text_of(p, "meeting_id"); m && *m == meeting_id) return true;
    std::vector<std::string> fields;
    for (const char* k : {"title", "person", "project"})
        if (const std::string* v = text_of(item, k)) fields.push_back(text::to_lower(*v));
    for (const auto& kw : keywords) {
        if (kStop.contains(kw)) continue;
        for (const auto& f : fields)
            if (f.find(kw) != std::string::npos) return true;
    }
    return false;
}

bool schedule_order(const json& a, const json& b) {
    const std::string* sa = text_of(a, "status");
    const std::string* sb = text_of(b, "status");
    const bool aa = sa && *sa == "active", ab = sb && *sb == "active";
    if (aa != ab) return aa;
    const std::string* ia = text_of(a, "id");
    const std::string* ib = text_of(b, "id");
    if (!ia || !ib) return !ia && ib;
    return *ia < *ib;
}

json select(const json& packet, std::string_view mode, std::int64_t now, std::size_t limit, const date::time_zone& zone) {
    std::vector<Candidate> candidates;
    const json& work = member_or_null(packet, "work");
    if (work.is_array())
        for (const auto& item : work)
            if (auto c = work_candidate(item, mode, now, zone)) candidates.push_back(std::move(*c));

    const json& schedule = member_or_null(packet, "dated_schedule");
    if (mode != "todo" && schedule.is_array()) {
        std::vector<const json*> events;
        for (const auto& e : schedule) events.push_back(&e);
        std::stable_sort(events.begin(), events.end(), [](const json* a, const json* b) { return schedule_order(*a, *b); });
        std::set<std::string> seen;
        for (const json* ep : events) {
            const json& e = *ep;
            const auto start = int_of(e, "starts_at");
            const std::string* id = text_of(e, "id");
            const std::string* title = text_of(e, "title");
            if (!start || !id || !title || *start <= now || *start > now + kTwoDays) continue;
            const std::string* status = text_of(e, "status");
            if (!status || (*status != "tentative" && *status != "active")) continue;
            const std::string* quote = text_of(e, "quote");
            const std::string* people = text_of(e, "participants");
            if (is_appointment_schedule(quote ? *quote : "", people ? *people : "") ||
                text::to_lower(*title).find("(appointment schedule)") != std::string::npos)
                continue;
            const std::string identity = db::event_title_key(*title) + ":" + std::to_string(*start);
            if (!seen.insert(identity).second) continue;
            const std::string key = "event:" + identity + ":" + json(*status).dump();
            if (mode != "on_demand" && shown_within(member_or_null(e, "last_shown"), now, kDay, &key)) continue;
            std::string line = *title + " — " + time_phrase(*start, now, zone) +
                               (*status == "tentative" ? " (tentative)" : "") + ".";
            candidates.push_back(make(*id, "event", "upcoming", std::move(line), key, *start, e, false,
                                      *start <= now + kThreeHours ? 1u : 5u, *start));
        }
    }

    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.order != b.order) return a.order < b.order;
        return a.entry["id"].get_ref<const std::string&>() < b.entry["id"].get_ref<const std::string&>();
    });
    json selected = json::array(), works = json::array(), events = json::array();
    bool status_check_taken = false;
    std::size_t picked = 0;
    for (auto& c : candidates) {
        if (picked >= limit) break;
        if (c.entry["reason"] == "status_check") {
            if (status_check_taken) continue;
            status_check_taken = true;
        }
        (c.is_work ? works : events).push_back(std::move(c.record));
        selected.push_back(std::move(c.entry));
        ++picked;
    }
    json out;
    out["selection_version"] = 1;
    out["kind"] = std::string(mode);
    out["clock"] = now;
    out["local_now"] = executive::local_rfc3339(now, zone);
    out["grounding"] = executive::kGrounding;
    out["selected"] = std::move(selected);
    out["work"] = std::move(works);
    out["dated_schedule"] = std::move(events);
    out["coverage"] = kCoverage;
    return out;
}

Result<json> load_with_last_shown(db::Connection& c, const executive::WorkServices& services, std::int64_t now,
                                  std::string_view kind, std::size_t limit, const date::time_zone& zone) {
    json packet = TW_TRY(executive::build_packet(c, services, "", now, 100, zone));
    auto st = TW_TRY(c.cached("SELECT value FROM meta WHERE key=?1"));
    for (const char* list : {"work", "dated_schedule"}) {
        json& arr = packet[list];
        if (!arr.is_array()) continue;
        for (auto& item : arr) {
            const std::string* id = text_of(item, "id");
            TW_TRY(st.reset());
            TW_TRY(st.bind(1, "work_attention:" + (id ? *id : std::string())));
            if (!TW_TRY(st.step())) continue;
            json stamp = json::parse(TW_TRY(st.text(0)), nullptr, false);
            if (!stamp.is_discarded() && item.is_object()) item["last_shown"] = std::move(stamp);
        }
    }
    TW_TRY(st.reset());
    return select(packet, kind, now, limit, zone);
}

Result<json> load_with_last_shown(db::Connection& c, const executive::WorkServices& services, std::int64_t now,
                                  std::string_view kind, std::size_t limit) {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::current_zone();
    } catch (const std::exception& e) {
        return fail(std::string("cannot find the local time zone: ") + e.what());
    }
    return load_with_last_shown(c, services, now, kind, limit, *zone);
}

Result<void> record_shown(db::Connection& c, const json& meta, std::string_view text, std::int64_t at) {
    const json& entries = member_or_null(meta, "attention_selection");
    if (!entries.is_array()) return {};
    auto st = TW_TRY(c.cached(
        "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    for (const auto& e : entries) {
        const std::string* line = text_of(e, "text");
        const std::string* id = text_of(e, "id");
        if (!line || !id || text.find(*line) == std::string_view::npos) continue;
        const json stamp{{"at", at}, {"key", member_or_null(e, "key")}, {"reason", member_or_null(e, "reason")}};
        TW_TRY(st.reset());
        TW_TRY(st.bind(1, "work_attention:" + *id));
        TW_TRY(st.bind(2, stamp.dump()));
        TW_TRY(st.run());
    }
    return {};
}

Result<json> checkin_selection(db::Connection& c, const executive::WorkServices& services, std::int64_t now,
                               const date::time_zone& zone) {
    return load_with_last_shown(c, services, now, "work_checkin", 6, zone);
}

Result<bool> plan_checkin_nudge(db::Connection& c, const json& selection, const CheckinStore& store, std::int64_t now,
                                std::string_view kind, bool promise_only) {
    const std::int64_t day = now >= 0 ? now / 86400 : -((-now + 86399) / 86400);
    const json& selected = member_or_null(selection, "selected");
    const json& work = member_or_null(selection, "work");
    const json* entry = nullptr;
    const json* item = nullptr;
    std::string dedupe_key;
    if (selected.is_array()) {
        for (const auto& e : selected) {
            const std::string* k = text_of(e, "kind");
            if (!k || *k != "work") continue;
            const json* found = nullptr;
            if (work.is_array())
                for (const auto& w : work)
                    if (member_or_null(w, "id") == member_or_null(e, "id")) {
                        found = &w;
                        break;
                    }
            if (!found) continue;
            const std::string* source = text_of(*found, "source_kind");
            if (promise_only && !(source && *source == "promise")) continue;
            const std::string* key = text_of(e, "key");
            std::string candidate = "executive:" + (key ? *key : std::string()) + ":" + std::to_string(day);
            if (TW_TRY(store.exists_with_dedupe_key(c, candidate))) continue;
            entry = &e;
            item = found;
            dedupe_key = std::move(candidate);
            break;
        }
    }
    if (!entry) return false;

    json packet = selection;
    packet["selected"] = json::array({*entry});
    packet["work"] = json::array({*item});
    packet["dated_schedule"] = json::array();
    json meta = executive::packet_state(packet);
    meta["reason"] = "executive_work";
    meta["executive_packet"] = packet;
    if (const std::string* source = text_of(*item, "source_kind"); source && *source == "promise") {
        const json& promise = member_or_null(*item, "promise");
        meta["loop_id"] = member_or_null(*item, "id");
        meta["revision"] = member_or_null(promise, "revision");
        if (const std::string* meeting = text_of(promise, "meeting_id"))
            if (auto start = TW_TRY(store.active_meeting_start(c, *meeting))) {
                meta["meeting_id"] = *meeting;
                meta["meeting_start"] = *start;
            }
    }
    std::int64_t expires = now + kHour;
    if (auto at = int_of(*entry, "expires_at"); at && *at < expires) expires = *at;
    meta["expires_at"] = expires;

    CheckinNudge n;
    n.nudge_id = store.new_id();
    n.kind = std::string(kind);
    n.dedupe_key = std::move(dedupe_key);
    n.scheduled_for = now;
    n.created_at = now;
    n.title = "Work check-in";
    n.deep_link = "chat";
    n.status = "pending";
    n.meta_json = meta.dump();
    return store.enqueue(c, n);
}

std::vector<std::string> selection_bullets(const json* entries) {
    std::vector<std::string> out;
    if (!entries || !entries->is_array()) return out;
    for (const auto& e : *entries)
        if (const std::string* t = text_of(e, "text")) out.push_back("\u2022 " + *t);
    return out;
}

}  // namespace tarnwick::work_attention
