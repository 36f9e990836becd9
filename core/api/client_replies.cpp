// The reply records of the routes the assistants' bridge and the desktop
// program's own features report to: MCP clients and their registration,
// chat turns, imports and the identity document. A reply with a type of its
// own (core/api/client_replies.h) is made from its field list
// (record_spec_of); those with no type, or with an enumeration, are declared
// here.
#include "core/api/body_decode.h"
#include "core/api/client_replies.h"
#include "core/api/workflow_replies.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

const Type& client_hello() {
    static const Type t = record_t(record_spec_of<ClientHelloReply>("Reply"));
    return t;
}

const Type& mcp_registration() {
    static const Type t = record_t(record_spec_of<McpRegistrationReply>("Reply"));
    return t;
}

const Type& mcp_clients() {
    static const Type t = record_t(record_spec_of<McpClientsReply>("Reply"));
    return t;
}

const Type& mcp_clients_seen() {
    static const Type t = record_t(record_spec_of<McpClientsSeenReply>("Reply"));
    return t;
}

const Type& chat_flushed() {
    static const Type t = record_t(
        {"Reply", {required("ok", bool_t()), required("threads", u64_t()), required("turns", u64_t())}});
    return t;
}

const Type& import_started() {
    // Started: dry_run, ok true, source and its display name; refused: ok
    // false and the error.
    static const Type t = record_t({"Reply",
                                    {optional_defaulted("dry_run", bool_t()), optional_defaulted("error", string_t()),
                                     required("ok", bool_t()), optional_defaulted("source", string_t()),
                                     optional_defaulted("source_display", string_t())}});
    return t;
}

const Type& import_status() {
    static const RecordSpec report{"ImportReport",
                                   {required("conversations", u64_t()), required("documents", u64_t()),
                                    required("dry_run", bool_t()), required("skipped", u64_t()),
                                    required("snapshots_existing", u64_t()), required("snapshots_new", u64_t()),
                                    required("source", string_t()), required("transcripts", u64_t()),
                                    required("turns", u64_t())}};
    static const Type t = record_t({"ImportStatus",
                                    {required("dry_run", bool_t()), optional("error", string_t()),
                                     optional("finished_at", i64_t()), required("granola_installed", bool_t()),
                                     required("progress", string_t()), optional("report", record_t(report)),
                                     optional("source", string_t()), optional("started_at", i64_t()),
                                     required("state", enum_of({"idle", "running", "done", "failed"}))}});
    return t;
}

const Type& mcp_activity() {
    // The latest use of the memory by an MCP client; all null before any.
    static const Type t = record_t(record_spec_of<McpActivityReply>("Reply"));
    return t;
}

const Type& identity() {
    static const Type t = record_t(record_spec_of<IdentityReply>("Reply"));
    return t;
}

const Type& ax_trusted() {
    static const Type t = record_t(record_spec_of<AxTrustedReply>("Reply"));
    return t;
}

const Type& accessibility_permission() {
    static const Type t = record_t(record_spec_of<AccessibilityPermissionReply>("Reply"));
    return t;
}

const Type& frontmost_title() {
    static const Type t = record_t(record_spec_of<FrontmostTitleReply>("Reply"));
    return t;
}

const Type& recording_started() {
    static const Type t = record_t(record_spec_of<RecordingStartedReply>("Reply"));
    return t;
}

const Type& recording_stopped() {
    // Stopped: the span; not recording: ok false and why.
    static const Type t = record_t({"Reply",
                                    {optional_defaulted("duration_s", i64_t()), optional_defaulted("ended_at", i64_t()),
                                     required("ok", bool_t()), optional_defaulted("reason", string_t()),
                                     optional_defaulted("started_at", i64_t())}});
    return t;
}

}  // namespace tarnwick::api::replies
