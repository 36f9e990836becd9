#include "daemon/db/meta.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include "base/unicode.h"

namespace tarnwick::db {

namespace {
std::optional<std::int64_t> parse_i64(std::string_view t) {
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

Result<void> meta_set_i64(Connection& c, std::string_view key, std::int64_t value) {
    auto st = TW_TRY(c.prepare("INSERT INTO meta (key, value) VALUES (?1, ?2)\nON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    TW_TRY(st.bind_all(key, std::to_string(value)));
    TW_TRY(st.run());
    return {};
}

Result<std::optional<std::int64_t>> meta_get_i64(Connection& c, std::string_view key) {
    auto st = TW_TRY(c.prepare("SELECT value FROM meta WHERE key = ?1"));
    TW_TRY(st.bind(1, key));
    if (!TW_TRY(st.step())) return std::optional<std::int64_t>();
    std::string v = TW_TRY(st.text(0));
    return parse_i64(text::trim_ws(v));
}

Result<bool> take_background_budget(Connection& c, std::string_view kind, std::int64_t now, std::int64_t limit) {
    auto tx = TW_TRY(Transaction::begin(c));
    std::string key = "background_budget_" + std::string(kind);
    std::int64_t today = floor_div(now, 86400);
    std::int64_t count = 0;
    {
        auto st = TW_TRY(c.prepare("SELECT value FROM meta WHERE key=?1"));
        TW_TRY(st.bind(1, key));
        if (TW_TRY(st.step())) {
            std::string v = TW_TRY(st.text(0));
            auto colon = v.find(':');
            if (colon != std::string::npos) {
                auto day = parse_i64(std::string_view(v).substr(0, colon));
                auto n = parse_i64(std::string_view(v).substr(colon + 1));
                if (day && n && *day == today) count = *n;
            }
        }
    }
    if (count >= limit) return false;  // tx rolls back
    auto st = TW_TRY(c.prepare("INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    TW_TRY(st.bind_all(key, std::to_string(today) + ":" + std::to_string(count + 1)));
    TW_TRY(st.run());
    TW_TRY(tx.commit());
    return true;
}

Result<std::vector<GenerationTime>> memory_generation_times(
    Connection& c, const std::vector<std::pair<MemoryArtefact, std::filesystem::path>>& artefacts) {
    std::vector<GenerationTime> out;
    for (const auto& [kind, path] : artefacts) {
        GenerationTime g{kind, false, 0};
        std::error_code ec;
        auto mtime = std::filesystem::last_write_time(path, ec);
        if (!ec) {
            auto sys = std::chrono::file_clock::to_sys(mtime);
            auto since = sys.time_since_epoch();
            if (since > std::chrono::system_clock::duration::zero()) {
                const char* key = kind == MemoryArtefact::digest ? "digest_generated_at" : "identity_generated_at";
                auto stored = TW_TRY(meta_get_i64(c, key));
                g.generated = true;
                g.at = stored ? *stored : std::chrono::duration_cast<std::chrono::seconds>(since).count();
            }
        }
        out.push_back(g);
    }
    return out;
}

}  // namespace tarnwick::db
