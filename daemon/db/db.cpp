#include "daemon/db/db.h"

namespace tarnwick::db {

Result<std::shared_ptr<Db>> open_database(const std::filesystem::path& data_dir, const OpenOptions& opts) {
    auto db = TW_TRY(open(data_dir / kDatabaseFileName, opts));
    opts.hooks.report_phase("migrating", "checking the schema", std::nullopt);
    TW_TRY(migrate_logged(*db));
    return db;
}

}  // namespace tarnwick::db
