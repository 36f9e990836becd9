#include "daemon/import/job.h"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "core/api/import_replies.h"

namespace tarnwick::import {

namespace {

const log::Logger& job_log() {
    static const log::Logger l = log::get("tarnwick_d::import");
    return l;
}

}  // namespace

nlohmann::json status_json(const ImportStatus& s) {
    api::ImportStatusReply out{.dry_run = s.dry_run,
                               .error = s.error,
                               .finished_at = s.finished_at,
                               .granola_installed = false,
                               .progress = s.progress,
                               .source = s.source,
                               .started_at = s.started_at,
                               .state = s.state};
    if (s.report) {
        const auto& r = *s.report;
        out.report = api::ImportReportRow{.conversations = r.conversations,
                                          .documents = r.documents,
                                          .dry_run = r.dry_run,
                                          .skipped = r.skipped,
                                          .snapshots_existing = r.snapshots_existing,
                                          .snapshots_new = r.snapshots_new,
                                          .source = r.source,
                                          .transcripts = r.transcripts,
                                          .turns = r.turns};
    }
    return api::record_to_json(out);
}

bool StatusBoard::begin(ImportSourceKind kind, bool dry_run, std::int64_t now) {
    MutexLock lock(mu_);
    if (status_ && status_->state == "running") return false;
    ImportStatus s;
    s.started_at = now;
    s.state = "running";
    s.progress = "starting…";
    s.source = std::string(source_name(kind));
    s.dry_run = dry_run;
    status_ = std::move(s);
    return true;
}

ImportStatus StatusBoard::status() const {
    MutexLock lock(mu_);
    ImportStatus s = status_.value_or(ImportStatus{});
    s.granola_installed = false;
    return s;
}

void StatusBoard::set_progress(std::string text) {
    MutexLock lock(mu_);
    if (status_) status_->progress = std::move(text);
}

void StatusBoard::mark_failed(std::string message, std::int64_t now) {
    MutexLock lock(mu_);
    if (!status_) return;
    status_->state = "failed";
    status_->finished_at = now;
    status_->error = std::move(message);
}

void StatusBoard::mark_done(ImportReport report, std::int64_t now) {
    MutexLock lock(mu_);
    if (!status_) return;
    status_->state = "done";
    status_->finished_at = now;
    status_->progress = "done";
    status_->report = std::move(report);
    status_->error.reset();
}

void run_job(StatusBoard& board, JobInput input) {
    const std::string source(source_name(input.kind));
    try {
        const std::int64_t started_at = unix_now();
        board.set_progress("reading " + display_path(input.path) + "…");
        input.deps.progress = [&board](std::string text) { board.set_progress(std::move(text)); };
        auto report = import_source(input.path, input.kind, input.dry_run, started_at, std::move(input.deps));
        if (!report) {
            const auto& e = report.error();
            if (e.is("commit")) {
                job_log().warn("import: ingest failed: {} source={}", e.message(), source);
                board.mark_failed("import failed: " + e.message(), unix_now());
            } else {
                job_log().warn("import: parse failed: {} source={}", e.message(), source);
                board.mark_failed("could not read the export: " + e.message(), unix_now());
            }
            return;
        }
        const auto& r = *report;
        job_log().info(
            "import: complete source={} conversations={} turns={} documents={} snapshots_new={} snapshots_existing={} "
            "dry_run={}",
            source, r.conversations, r.turns, r.documents, r.snapshots_new, r.snapshots_existing, r.dry_run);
        board.mark_done(std::move(*report), unix_now());
    } catch (const std::exception& e) {
        job_log().warn("import: worker threw an exception: {} source={}", e.what(), source);
        board.mark_failed(std::string("import crashed: ") + e.what(), unix_now());
    } catch (...) {
        job_log().warn("import: worker threw an exception: unknown exception source={}", source);
        board.mark_failed("import crashed: unknown panic", unix_now());
    }
}

}  // namespace tarnwick::import
