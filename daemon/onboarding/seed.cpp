#include "daemon/onboarding/seed.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "core/privacy/private_window.h"
#include "core/privacy/redact.h"
#include "daemon/db/db.h"

namespace tarnwick::onboarding {

namespace fs = std::filesystem;

std::string local_day(std::int64_t ts) {
    if (ts < -62135596800LL || ts > 253402300799LL) return {};
    const std::time_t t = static_cast<std::time_t>(ts);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

db::Snapshot seed_snapshot() {
    db::Snapshot s;
    s.sighting_count = 1;
    s.schema_v = 1;
    s.body_v = 0;
    return s;
}

Result<std::uint64_t> write_seed_batch(db::Db& db, const ScreeningContext& ctx, std::vector<db::Snapshot> snapshots,
                                       SeedWarning warning) {
    return db.write([&](db::Connection& c) -> Result<std::uint64_t> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        std::uint64_t stored = 0;
        for (auto& s : snapshots) {
            // The capture blacklist and the redaction apply as to captured
            // text; the id was computed from the text as read.
            if (private_window::is_excluded(ctx.rules, s.app, s.window_title, s.url, s.domain)) continue;
            if (ctx.redactor && ctx.redactor->enabled()) {
                s.content = redact::redact_text(*ctx.redactor, s.content);
                s.window_title = redact::redact_text(*ctx.redactor, s.window_title);
                if (s.url) s.url = redact::redact_url(*ctx.redactor, *s.url);
            }
            auto r = db::snapshot::upsert(c, s, ctx.attention_gate);
            if (!r) {
                log::get(warning.target).warn(fmt::runtime(warning.message), r.error().message());
                continue;
            }
            ++stored;
        }
        TW_TRY(tx.commit());
        return stored;
    });
}

void remove_sqlite_copy(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(fs::path(path.string() + "-shm"), ec);
    fs::remove(fs::path(path.string() + "-wal"), ec);
}

Result<void> copy_sqlite_with_companions(const fs::path& source, const fs::path& dest) {
    remove_sqlite_copy(dest);
    std::error_code ec;
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error(ec.message()).context("Cannot copy " + source.string()));
    for (const char* suffix : {"-shm", "-wal"}) {
        const fs::path from(source.string() + suffix);
        if (fs::exists(from, ec)) fs::copy_file(from, fs::path(dest.string() + suffix), fs::copy_options::overwrite_existing, ec);
    }
    return {};
}

std::optional<std::tuple<std::string, std::string, std::int64_t>> rows_next_text_text_int(db::Statement& st) {
    for (;;) {
        auto step = st.step();
        if (!step || !*step) {
            (void)st.reset();
            return std::nullopt;
        }
        auto a = st.text(0);
        auto b = st.text(1);
        auto n = st.int64(2);
        if (a && b && n) return std::tuple{std::move(*a), std::move(*b), *n};
    }
}

}  // namespace tarnwick::onboarding
