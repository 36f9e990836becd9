// The end of a rewrite's trace record: written as the daemon takes it (the
// 23 members in record order), cut down to its identity when it grows past
// the size the daemon accepts, and posted to the daemon in the background.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/workers.h"
#include "gui/client/mcp_client.h"
#include "gui/rewrite/records.h"

namespace tarnwick::gui::rewrite {

// The largest record posted whole, in bytes of compact JSON.
inline constexpr std::size_t kTraceRecordLimit = 2'097'152;

// The record's compact JSON text, members in record order, absent optional
// values as null.
std::string trace_record_text(const RewriteRecord& r);

// Empties the record down to its identity and outcome: no requests, texts,
// memory snapshot, address, title or metrics, `capture_truncated` set.
void trim_trace_record(RewriteRecord& r);

// What a finished session captures: nothing without a signed-in owner, in
// end-to-end test mode, or for a window the capture excludes; else the
// record's text, trimmed first when it is over the limit.
std::optional<std::string> trace_capture_text(RewriteRecord record, bool e2e_mode, bool capture_excluded);

// Posts the text to the daemon's rewrite feedback on a thread of `workers`;
// nobody waits for it, a failure is one debug line.
void post_trace_record(Workers& workers, client::McpClient client, std::string text);

}  // namespace tarnwick::gui::rewrite
