#include "daemon/commands/reset.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace fs = std::filesystem;

namespace tarnwick::reset {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d");
    return l;
}

fs::path with_extension(fs::path p, std::string_view ext) {
    p.replace_extension(ext);
    return p;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    return fs::path(p.string() + std::string(suffix));
}

// Removes one entry without following links: a real folder with all it
// holds, anything else as one entry. Nothing when it does not exist.
Result<bool> remove_entry(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return false;
        return fail(fmt::format("failed to remove {}: {}", p.string(), ec.message()));
    }
    if (st.type() == fs::file_type::not_found) return false;
    if (st.type() == fs::file_type::directory)
        fs::remove_all(p, ec);
    else
        fs::remove(p, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return false;
        return fail(fmt::format("failed to remove {}: {}", p.string(), ec.message()));
    }
    return true;
}

}  // namespace

Result<std::size_t> wipe_state(const WipePaths& paths) {
    const auto& db = paths.db_path;
    const auto& identity = paths.identity_path;
    std::optional<fs::path> db_dir, data_dir;
    if (db.has_parent_path()) db_dir = db.parent_path();
    if (identity.has_parent_path()) data_dir = identity.parent_path();

    std::vector<fs::path> targets = {
        db,
        with_suffix(db, "-wal"),
        with_suffix(db, "-shm"),
        with_extension(db, "hnsw.v3"),
        with_extension(db, "ax-noop.json"),
        identity,
    };
    if (data_dir) targets.push_back(*data_dir / "digest.txt");
    targets.push_back(paths.data_dir / ".seed-consent");
    targets.push_back(with_extension(db, "hnsw"));
    targets.push_back(with_extension(db, "hnsw.v2"));
    if (db_dir) {
        targets.push_back(*db_dir / ".db-clean");
        targets.push_back(*db_dir / "backups");
    }
    if (data_dir) targets.push_back(*data_dir / "digest-history");
    if (db_dir) targets.push_back(*db_dir / "chats");
    targets.push_back(data_dir.value_or(fs::path(".")) / "work_patterns_gate_at");
    if (data_dir) {
        targets.push_back(*data_dir / ".comm_style_sampled");
        targets.push_back(*data_dir / ".comm_style_first_seen");
    }
    // The wiki backfill marker sits beside the identity file; without a
    // folder there is no marker (the backfill does not run then either).
    if (data_dir) targets.push_back(*data_dir / ".wiki-backfill");

    std::size_t removed = 0;
    for (const auto& t : targets) {
        auto r = remove_entry(t);
        if (!r) return fail(std::move(r).error());
        if (*r) {
            ++removed;
            logger().info("reset: removed path={}", t.string());
        }
    }

    if (data_dir) {
        std::error_code ec;
        for (fs::directory_iterator it(*data_dir, ec), end; !ec && it != end; it.increment(ec)) {
            auto name = it->path().filename().string();
            if (!name.starts_with("pending-succession")) continue;
            std::error_code rec;
            fs::remove(it->path(), rec);
            if (rec && rec != std::errc::no_such_file_or_directory)
                return fail(fmt::format("failed to remove {}: {}", it->path().string(), rec.message()));
            if (!rec) {
                ++removed;
                logger().info("reset: removed file={}", it->path().string());
            }
        }
    }

    if (db_dir) {
        // Quarantine copies of a damaged database: folders "corrupt-<secs>".
        std::error_code ec;
        for (fs::directory_iterator it(*db_dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with("corrupt-")) {
                std::error_code rec;
                fs::remove_all(it->path(), rec);
            }
        }
        std::error_code rec;
        if (fs::remove(*db_dir / ".db-recovering", rec))
            ++removed;
        else if (rec && rec != std::errc::no_such_file_or_directory)
            logger().warn("reset: could not remove .db-recovering marker: {}", rec.message());
    }

    logger().info("reset: done removed={}", removed);
    return removed;
}

Result<std::size_t> empty_log_files(const fs::path& log_dir) {
    std::size_t n = 0;
    if (log_dir.empty()) return n;
    std::error_code ec;
    for (auto it = fs::directory_iterator(log_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->path().filename().string().starts_with("tarnwick.log.")) continue;
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        fs::resize_file(it->path(), 0, fe);
        if (fe) return fail(fmt::format("failed to empty {}: {}", it->path().string(), fe.message()));
        ++n;
    }
    return n;
}

}  // namespace tarnwick::reset
