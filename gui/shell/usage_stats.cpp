#include "gui/shell/usage_stats.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <set>

#include <atomic>
#include <memory>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::usage_stats {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::array<const char*, 10> kMembers = {
    "rewrites_total",  "chats_total",      "mcp_calls_total", "voice_notes_total", "edits_total",
    "first_activity_ms", "last_activity_ms", "active_days",   "first_rewrite_ms",  "last_rewrite_ms"};

std::optional<std::uint64_t> as_count(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Member `i` of the record from `v`; false when `v` is of the wrong kind.
bool set_member(StatsFile& s, std::size_t i, const json& v) {
    auto time = [&](std::optional<std::uint64_t>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        auto n = as_count(v);
        if (!n) return false;
        out = *n;
        return true;
    };
    auto count = [&](std::uint64_t& out) {
        auto n = as_count(v);
        if (!n) return false;
        out = *n;
        return true;
    };
    switch (i) {
        case 0: return count(s.rewrites_total);
        case 1: return count(s.chats_total);
        case 2: return count(s.mcp_calls_total);
        case 3: return count(s.voice_notes_total);
        case 4: return count(s.edits_total);
        case 5: return time(s.first_activity_ms);
        case 6: return time(s.last_activity_ms);
        case 7: {
            if (!v.is_array()) return false;
            s.active_days.clear();
            for (const auto& d : v) {
                if (!d.is_string()) return false;
                s.active_days.push_back(d.get<std::string>());
            }
            return true;
        }
        case 8: return time(s.first_rewrite_ms);
        case 9: return time(s.last_rewrite_ms);
    }
    return false;
}

void add_saturating(std::uint64_t& n, std::uint64_t more) {
    n = n > std::numeric_limits<std::uint64_t>::max() - more ? std::numeric_limits<std::uint64_t>::max() : n + more;
}

// A daemon count: an integer from 0 to the largest signed 64-bit value; 0
// for anything else.
std::uint64_t daemon_count(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? it->get<std::uint64_t>()
                   : 0;
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

struct DayCount {
    std::string d;
    std::uint64_t n = 0, rewrites = 0, chats = 0, edits = 0, voice_notes = 0, mcp_calls = 0;
};

std::optional<std::chrono::sys_days> read_date(const std::string& text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
}

std::string date_text(std::chrono::sys_days day) {
    std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

}  // namespace

fs::path file_path(const fs::path& config_file) {
    const auto parent = config_file.parent_path();
    return parent.empty() ? fs::path("usage_stats.json") : parent / "usage_stats.json";
}

std::optional<StatsFile> parse_stats(std::string_view text) {
    bool duplicate = false;
    std::set<std::string> seen;
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    json j = json::parse(text, watch, false);
    if (j.is_discarded() || duplicate) return std::nullopt;
    StatsFile s;
    if (j.is_object()) {
        for (std::size_t i = 0; i < kMembers.size(); ++i)
            if (auto it = j.find(kMembers[i]); it != j.end() && !set_member(s, i, *it)) return std::nullopt;
        return s;
    }
    if (j.is_array() && j.size() <= kMembers.size()) {
        for (std::size_t i = 0; i < j.size(); ++i)
            if (!set_member(s, i, j[i])) return std::nullopt;
        return s;
    }
    return std::nullopt;
}

std::string serialize_stats(const StatsFile& s) {
    auto opt = [](const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    ordered_json o;
    o["rewrites_total"] = s.rewrites_total;
    o["chats_total"] = s.chats_total;
    o["mcp_calls_total"] = s.mcp_calls_total;
    o["voice_notes_total"] = s.voice_notes_total;
    o["edits_total"] = s.edits_total;
    o["first_activity_ms"] = opt(s.first_activity_ms);
    o["last_activity_ms"] = opt(s.last_activity_ms);
    o["active_days"] = s.active_days;
    o["first_rewrite_ms"] = opt(s.first_rewrite_ms);
    o["last_rewrite_ms"] = opt(s.last_rewrite_ms);
    return o.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string local_date_of(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

UsageCounters::UsageCounters(fs::path file, Clock clock) : file_(std::move(file)), clock_(std::move(clock)) {
    if (!clock_.now) clock_.now = [] { return std::chrono::system_clock::now(); };
    if (!clock_.local_date) clock_.local_date = [now = clock_.now] { return local_date_of(now()); };
}

void UsageCounters::load_locked() {
    if (stats_) return;
    auto text = try_read_file(file_);
    std::optional<StatsFile> read;
    if (text && text::is_valid_utf8(*text)) read = parse_stats(*text);
    stats_ = read.value_or(StatsFile{});
}

void UsageCounters::record(UsageKind kind) {
    {
        MutexLock l(mu_);
        load_locked();
        auto& s = *stats_;
        switch (kind) {
            case UsageKind::Rewrite: add_saturating(s.rewrites_total, 1); break;
            case UsageKind::Chat: add_saturating(s.chats_total, 1); break;
            case UsageKind::VoiceNote: add_saturating(s.voice_notes_total, 1); break;
            case UsageKind::Edit: add_saturating(s.edits_total, 1); break;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
        const std::uint64_t now_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
        if (!s.first_activity_ms) s.first_activity_ms = now_ms;
        s.last_activity_ms = now_ms;
        const auto today = clock_.local_date();
        const bool known = (!s.active_days.empty() && s.active_days.back() == today) ||
                           std::find(s.active_days.begin(), s.active_days.end(), today) != s.active_days.end();
        if (!known) s.active_days.push_back(today);
        // Under the lock, so that a reset is never undone by a write that
        // began before it; a failed write leaves the count in memory.
        (void)write_file_atomic(file_, serialize_stats(s));
    }
}

void UsageCounters::reset() {
    MutexLock l(mu_);
    stats_ = StatsFile{};
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

StatsFile UsageCounters::snapshot() {
    MutexLock l(mu_);
    load_locked();
    return *stats_;
}

ordered_json summary(const StatsFile& local, const std::optional<json>& daemon_reply, const std::string& today) {
    std::uint64_t rewrites = local.rewrites_total, chats = local.chats_total, edits = local.edits_total,
                  voice = local.voice_notes_total, mcp = local.mcp_calls_total;
    std::set<std::string> days(local.active_days.begin(), local.active_days.end());
    std::vector<DayCount> counts;
    std::optional<int> peak;
    const bool reachable = daemon_reply.has_value();
    if (daemon_reply) {
        const json& r = *daemon_reply;
        const json empty = json::object();
        const json& o = r.is_object() ? r : empty;
        // The daemon counts what reached it; a use it has not heard of (its
        // record request failed, or an older daemon) still counts here.
        rewrites = std::max(rewrites, daemon_count(o, "rewrites"));
        chats = std::max(chats, daemon_count(o, "chats"));
        edits = std::max(edits, daemon_count(o, "edits"));
        voice = std::max(voice, daemon_count(o, "voice_notes"));
        mcp = std::max(mcp, daemon_count(o, "mcp_calls"));
        if (auto it = o.find("active_days"); it != o.end() && it->is_array())
            for (const auto& d : *it)
                if (d.is_string()) days.insert(d.get<std::string>());
        if (auto it = o.find("peak_hour"); it != o.end() && (it->is_number_integer() || it->is_number_unsigned())) {
            if (it->is_number_unsigned() ? it->get<std::uint64_t>() <= 23
                                         : it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 23)
                peak = static_cast<int>(it->get<std::int64_t>());
        }
        if (auto it = o.find("day_counts"); it != o.end() && it->is_array()) {
            for (const auto& e : *it) {
                if (!e.is_object()) continue;
                auto d = e.find("d");
                auto n = e.find("n");
                if (d == e.end() || !d->is_string() || n == e.end()) continue;
                DayCount c;
                c.d = d->get<std::string>();
                if (n->is_number_unsigned()) {
                    if (n->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        continue;
                    c.n = n->get<std::uint64_t>();
                } else if (n->is_number_integer()) {
                    c.n = 0;  // negative
                } else {
                    continue;
                }
                c.rewrites = daemon_count(e, "rewrites");
                c.chats = daemon_count(e, "chats");
                c.edits = daemon_count(e, "edits");
                c.voice_notes = daemon_count(e, "voice_notes");
                c.mcp_calls = daemon_count(e, "mcp_calls");
                counts.push_back(std::move(c));
            }
        }
    }
    // `days` is a std::set: distinct texts in ascending byte order.
    const std::vector<std::string> day_list(days.begin(), days.end());
    for (const auto& d : day_list)
        if (std::none_of(counts.begin(), counts.end(), [&](const DayCount& c) { return c.d == d; }))
            counts.push_back(DayCount{d, 1});
    std::stable_sort(counts.begin(), counts.end(), [](const DayCount& a, const DayCount& b) { return a.d < b.d; });

    std::uint64_t total = 0;
    for (auto n : {rewrites, chats, edits, voice, mcp}) add_saturating(total, n);

    std::uint64_t current = 0;
    if (!day_list.empty()) {
        if (auto t = read_date(today)) {
            auto day = days.contains(today) ? *t : *t - std::chrono::days(1);
            while (days.contains(date_text(day))) {
                ++current;
                day -= std::chrono::days(1);
            }
        }
    }
    std::uint64_t longest = 0, run = 0;
    std::optional<std::chrono::sys_days> previous;
    for (const auto& text : day_list) {
        auto d = read_date(text);
        if (!d) continue;
        if (!previous) run = 1;
        else if (*d == *previous + std::chrono::days(1)) ++run;
        else if (*d != *previous) run = 1;
        previous = d;
        longest = std::max(longest, run);
    }

    auto opt = [](const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    ordered_json out;
    out["rewrites_total"] = rewrites;
    out["chats_total"] = chats;
    out["mcp_calls_total"] = mcp;
    out["voice_notes_total"] = voice;
    out["edits_total"] = edits;
    out["total_actions"] = total;
    out["current_streak"] = current;
    out["longest_streak"] = longest;
    out["peak_hour"] = peak ? ordered_json(*peak) : ordered_json(nullptr);
    out["first_activity_ms"] = opt(local.first_activity_ms);
    out["last_activity_ms"] = opt(local.last_activity_ms);
    out["active_days"] = day_list;
    out["day_counts"] = ordered_json::array();
    for (const auto& c : counts)
        out["day_counts"].push_back(ordered_json{{"d", c.d},
                                                 {"n", c.n},
                                                 {"rewrites", c.rewrites},
                                                 {"chats", c.chats},
                                                 {"edits", c.edits},
                                                 {"voice_notes", c.voice_notes},
                                                 {"mcp_calls", c.mcp_calls}});
    out["daemon_reachable"] = reachable;
    return out;
}

void register_usage_stats_command(CommandTable& table, std::shared_ptr<UsageCounters> counters,
                                  std::shared_ptr<const client::DaemonClients> daemons,
                                  std::function<void()> on_unanswered) {
    // Whether the last ask went unanswered: an outage is logged once, and
    // its end once.
    auto unanswered = std::make_shared<std::atomic<bool>>(false);
    register_command(table, "get_usage_stats",
                     [counters = std::move(counters), daemons = std::move(daemons), unanswered,
                      on_unanswered = std::move(on_unanswered)](const json&, CommandContext&) -> Result<json> {
                         const auto local = counters ? counters->snapshot() : StatsFile{};
                         std::optional<json> daemon;
                         std::string why = "no client for the daemon";
                         if (auto c = daemons->get()) {
                             if (auto r = c->get_json(api::routes::get_stats_usage))
                                 daemon = std::move(*r);
                             else
                                 why = r.error().message;
                         }
                         if (!daemon && !unanswered->exchange(true))
                             log::get("tarnwick_lib::usage").warn(
                                 "the daemon does not answer ({}): the dashboard shows no counts until it does", why);
                         else if (daemon && unanswered->exchange(false))
                             log::get("tarnwick_lib::usage").info("the daemon answers again");
                         if (!daemon && on_unanswered) on_unanswered();
                         const auto today = local_date_of(std::chrono::system_clock::now());
                         return json::parse(summary(local, daemon, today).dump());
                     });
}

}  // namespace tarnwick::gui::usage_stats
