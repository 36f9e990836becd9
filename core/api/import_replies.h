// Reply records of the import routes (an import started or refused, its
// status) as C++ types the daemon writes and the desktop program reads
// through one field list (core/api/typed_record.h);
// replies::import_started() and replies::import_status() in
// client_replies.cpp are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// POST /import: started (ok, the source and its name, whether a dry run),
// or refused (ok false and why).
struct ImportStartedReply {
    std::optional<bool> dry_run;
    std::optional<std::string> error;
    bool ok = false;
    std::optional<std::string> source;
    std::optional<std::string> source_display;
    bool operator==(const ImportStartedReply&) const = default;
};
constexpr auto record_fields(const ImportStartedReply*) {
    using R = ImportStartedReply;
    return std::tuple{field_left_out_when_empty("dry_run", &R::dry_run), field_left_out_when_empty("error", &R::error),
                      field("ok", &R::ok), field_left_out_when_empty("source", &R::source),
                      field_left_out_when_empty("source_display", &R::source_display)};
}

// What an import found and wrote.
struct ImportReportRow {
    std::uint64_t conversations = 0;
    std::uint64_t documents = 0;
    bool dry_run = false;
    std::uint64_t skipped = 0;
    std::uint64_t snapshots_existing = 0;
    std::uint64_t snapshots_new = 0;
    std::string source;
    std::uint64_t transcripts = 0;
    std::uint64_t turns = 0;
    bool operator==(const ImportReportRow&) const = default;
};
constexpr auto record_fields(const ImportReportRow*) {
    using R = ImportReportRow;
    return std::tuple{field("conversations", &R::conversations),
                      field("documents", &R::documents),
                      field("dry_run", &R::dry_run),
                      field("skipped", &R::skipped),
                      field("snapshots_existing", &R::snapshots_existing),
                      field("snapshots_new", &R::snapshots_new),
                      field("source", &R::source),
                      field("transcripts", &R::transcripts),
                      field("turns", &R::turns)};
}

// GET /import/status: "idle" before the first import, then "running",
// "done" or "failed".
struct ImportStatusReply {
    bool dry_run = false;
    std::optional<std::string> error;
    std::optional<std::int64_t> finished_at;
    bool granola_installed = false;
    std::string progress;
    std::optional<ImportReportRow> report;
    std::optional<std::string> source;
    std::optional<std::int64_t> started_at;
    std::string state;
    bool operator==(const ImportStatusReply&) const = default;
};
constexpr auto record_fields(const ImportStatusReply*) {
    using R = ImportStatusReply;
    return std::tuple{field("dry_run", &R::dry_run),
                      field("error", &R::error),
                      field("finished_at", &R::finished_at),
                      field("granola_installed", &R::granola_installed),
                      field("progress", &R::progress),
                      field("report", &R::report),
                      field("source", &R::source),
                      field("started_at", &R::started_at),
                      field("state", &R::state)};
}

}  // namespace tarnwick::api
