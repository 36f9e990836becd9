#include "daemon/search/dates.h"

#include <date/tz.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text/char_props.h"
#include "core/text/deadline.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::search {

// Long terms lose their first and last word, which a quote often cuts or
// inflects.
std::string fts_term_phrase(std::string_view term) {
    auto words = text::alnum_runs(term);
    if (words.size() >= 4) words = std::vector<std::string_view>(words.begin() + 1, words.end() - 1);
    if (words.size() > 8) words.resize(8);
    std::string p = "\"";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) p += ' ';
        p += words[i];
    }
    return p + "\"";
}

Result<std::optional<std::int64_t>> fts_dates_for_term(db::Connection& c, std::string_view snapshot_id,
                                                       std::string_view term) {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::current_zone();
    } catch (const std::exception& e) {
        return fail(std::string("cannot find the local time zone: ") + e.what(), "time_zone");
    }
    return fts_dates_for_term(c, snapshot_id, term, *zone);
}

Result<std::optional<std::int64_t>> fts_dates_for_term(db::Connection& c, std::string_view snapshot_id,
                                                       std::string_view term, const date::time_zone& zone) {
    using Out = std::optional<std::int64_t>;
    std::int64_t captured_at = 0;
    std::string app, domain;
    {
        auto st = TW_TRY(c.prepare("SELECT captured_at, app, COALESCE(domain,'') FROM snapshots WHERE snapshot_id=?1"));
        TW_TRY(st.bind(1, snapshot_id));
        if (!TW_TRY(st.step())) return Out();
        captured_at = TW_TRY(st.int64(0));
        app = TW_TRY(st.text(1));
        domain = TW_TRY(st.text(2));
    }

    std::int64_t reference = captured_at;
    if (!text::alnum_runs(term).empty()) {
        auto st = TW_TRY(c.cached(
            "SELECT s.captured_at, s.content FROM snapshots_fts JOIN snapshots s ON s.rowid=snapshots_fts.rowid "
            "WHERE snapshots_fts MATCH ?1 AND CASE WHEN ?2 != '' THEN COALESCE(s.domain,'') = ?2 ELSE s.app = ?3 END "
            "ORDER BY s.captured_at LIMIT ?4"));
        TW_TRY(st.bind_all(fts_term_phrase(term), domain, app, std::int64_t{200}));
        while (TW_TRY(st.step())) {
            const auto content = TW_TRY(st.opt_text(1));
            if (!content || content->find(term) == std::string::npos) continue;
            reference = std::min(TW_TRY(st.int64(0)), captured_at);
            break;
        }
    }

    // Capture times outside the calendar's four-digit years name no local day.
    constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
    if (reference < -kLastSecond || reference > kLastSecond) return Out();
    using namespace std::chrono;
    const auto local = zone.to_local(sys_seconds{seconds{reference}});
    const auto local_day = floor<days>(local);
    const deadline::LocalDateTime ref{year_month_day{sys_days{local_day.time_since_epoch()}},
                                      duration_cast<microseconds>(local - local_day)};
    const auto found = deadline::parse_deadline(term, ref);
    if (!found) return Out();

    const date::local_seconds due{local_days{found->date}.time_since_epoch() +
                                  duration_cast<seconds>(found->time.value_or(hours{23} + minutes{59}))};
    const auto info = zone.get_info(due);
    switch (info.result) {
        case date::local_info::unique: return Out((due - info.first.offset).time_since_epoch().count());
        case date::local_info::ambiguous:
            return Out(std::min(due - info.first.offset, due - info.second.offset).time_since_epoch().count());
        default: return Out();  // a local time the clocks skip
    }
}

}  // namespace tarnwick::search
