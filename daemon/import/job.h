// The one background import job and its status, which GET /import/status
// reports. At most one job runs at a time; the status lives in memory only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "daemon/import/commit.h"

namespace tarnwick::import {

struct ImportStatus {
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    std::string state = "idle";  // "idle" only before the first job
    std::string progress;
    std::optional<std::string> source;
    std::optional<ImportReport> report;
    std::optional<std::string> error;
    bool dry_run = false;
    bool granola_installed = false;
};

nlohmann::json status_json(const ImportStatus& s);

class StatusBoard {
public:
    // Claims the one import slot: false (and nothing changed) while a job runs.
    bool begin(ImportSourceKind kind, bool dry_run, std::int64_t now);
    ImportStatus status() const;
    void set_progress(std::string text);
    void mark_failed(std::string message, std::int64_t now);
    void mark_done(ImportReport report, std::int64_t now);

private:
    mutable Mutex mu_;
    std::optional<ImportStatus> status_ GUARDED_BY(mu_);
};

struct JobInput {
    std::filesystem::path path;
    ImportSourceKind kind = ImportSourceKind::markdown;
    bool dry_run = false;
    CommitDeps deps;  // `progress` is set by the job
};

// The job body: reads and commits, writing every outcome to the board and
// the log. Never throws.
void run_job(StatusBoard& board, JobInput input);

}  // namespace tarnwick::import
