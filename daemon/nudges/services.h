// What the nudge pipeline needs of other subsystems (attention, work
// evidence and selection, open loops and promises, search), as callbacks
// the wiring fills. A callback left empty means that subsystem is not part
// of this build yet; each use below says what the pipeline does then, and
// it never pretends a check passed that it could not make.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::nudges {

struct NudgeRow;

struct Services {
    // Attention: do the items, loops and to-dos a nudge's meta records
    // (attention_selection, work_versions, event_versions) still stand as
    // recorded? Empty: a nudge that records any of them cannot be confirmed
    // and counts as changed; one that records none is current.
    std::function<Result<bool>(db::Connection&, const nlohmann::json& meta, std::int64_t now)> item_versions_current;
    // Attention: is a work check-in still relevant? Empty: every other kind
    // is; a work check-in cannot be confirmed and is not.
    std::function<Result<bool>(db::Connection&, std::string_view nudge_id, std::int64_t now)> nudge_still_relevant;
    // Meeting brief context of an attention item (JSON text), or an error
    // (one beginning "no_substance" when nothing is known). Empty: the item
    // cannot be prepared.
    std::function<Result<std::string>(db::Db&, std::string_view item_id, bool test, std::int64_t now)> meeting_brief;

    // Work selection: the work-attention packet for a surface and a time
    // with at most `limit` items. Empty: no tracked work (an empty packet).
    std::function<Result<nlohmann::json>(db::Connection&, std::int64_t now, std::string_view kind, int limit)>
        load_with_last_shown;
    // The version record of a plan or selection. Empty: an empty record.
    std::function<nlohmann::json(const nlohmann::json&)> version_record;
    // Records work items a delivered text mentioned as shown. Empty: none.
    std::function<Result<void>(db::Connection&, const nlohmann::json& meta, std::string_view text, std::int64_t at)>
        mark_shown;
    // Evidence bundles (JSON array) for the claims of a plan. Empty: none.
    std::function<Result<nlohmann::json>(db::Connection&, const nlohmann::json& plan, std::int64_t now)>
        gather_bundles;
    // The assessment request for bundles, the strict check of a reply (the
    // assessments as a JSON array, or the first violation as the error), and
    // the pruning of a plan by assessments keyed by claim id. Empty while
    // bundles can exist makes the review fail (the nudge is skipped).
    std::function<std::string(const nlohmann::json& bundles, std::string_view identity)> build_assessment_request;
    std::function<Result<nlohmann::json>(const nlohmann::json& bundles, std::string_view reply)>
        validate_assessment_response;
    std::function<void(nlohmann::json& plan, const nlohmann::json& by_id)> apply_assessments;

    // Open loops: the open promise of `loop_id` at promise `revision`, clipped
    // for prompts, as its to-do JSON array text; none when no open loop holds
    // that promise now. Empty: no promise can be confirmed.
    std::function<Result<std::optional<std::string>>(db::Connection&, std::string_view loop_id, std::int64_t revision)>
        open_promise_todo_json;
    // Work check-ins: the check-in context (JSON text) or the refusal.
    // Empty: the check-in cannot be written.
    std::function<Result<std::string>(db::Db&, const NudgeRow&)> work_checkin_context;
};

}  // namespace tarnwick::nudges
