#include "daemon/db/chronicle_entry.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json_list.h"

namespace tarnwick::chronicle {

namespace {

constexpr std::array<const char*, 6> kNames = {"hour", "day", "week", "month", "year", "decade"};

}  // namespace

const char* level_name(ChronicleLevel l) { return kNames[static_cast<std::size_t>(l)]; }

std::optional<ChronicleLevel> period_level_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (name == kNames[i]) return static_cast<ChronicleLevel>(i);
    return std::nullopt;
}

Result<ChronicleEntry> map_chronicle_row(const db::Statement& r) {
    ChronicleEntry e;
    e.chronicle_id = TW_TRY(r.text(0));
    const std::string level = TW_TRY(r.text(1));
    auto l = period_level_from_name(level);
    if (!l) return fail("chronicle row has an unknown level: " + level, "conversion");
    e.level = *l;
    e.period_key = TW_TRY(r.text(2));
    e.summary_text = TW_TRY(r.text(3));
    e.snapshot_ids = json_text_list(TW_TRY(r.text(4)));
    e.child_ids = json_text_list(TW_TRY(r.text(5)));
    e.token_count = TW_TRY(r.opt_int64(6));
    e.generated_at = TW_TRY(r.int64(7));
    e.model_used = TW_TRY(r.opt_text(8));
    e.is_dirty = TW_TRY(r.int64(9)) != 0;
    return e;
}

Result<std::optional<ChronicleEntry>> get_chronicle_entry(db::Connection& c, ChronicleLevel level,
                                                          std::string_view period_key) {
    auto st = TW_TRY(c.cached(
        "SELECT chronicle_id, level, period_key, summary_text, snapshot_ids, child_ids, token_count, generated_at, "
        "model_used, is_dirty FROM chronicle WHERE level = ?1 AND period_key = ?2"));
    TW_TRY(st.bind_all(level_name(level), period_key));
    if (!TW_TRY(st.step())) return std::optional<ChronicleEntry>();
    return std::optional<ChronicleEntry>(TW_TRY(map_chronicle_row(st)));
}

}  // namespace tarnwick::chronicle
