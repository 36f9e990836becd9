// The reply records of the wiki routes: a page's saved memory, the graph of
// the memory view, and the seeded test pages.
#include "core/api/body_decode.h"
#include "core/api/wiki_replies.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

namespace {

Type strings() { return array_of(string_t()); }

}  // namespace

const Type& wiki_memory() {
    static const RecordSpec version{"Version",
                                    {required("body", string_t()), required("corrections", string_t()),
                                     required("id", i64_t()), required("saved_at", i64_t()), required("summary", string_t())}};
    static const RecordSpec page{"Page",
                                 {required("aliases", strings()), required("body", string_t()),
                                  required("first_seen", i64_t()), required("is_dirty", bool_t()),
                                  required("last_seen", i64_t()), required("links", strings()),
                                  required("mention_count", i64_t()), optional("model_used", string_t()),
                                  required("page_type", string_t()), required("slug", string_t()),
                                  required("snapshot_ids", strings()), required("summary", string_t()),
                                  required("title", string_t()), required("updated_at", i64_t())}};
    // A captured snapshot the page cites.
    static const RecordSpec source{"Source",
                                   {required("app", string_t()), optional("body", string_t()), required("body_v", i64_t()),
                                    required("captured_at", i64_t()), required("content", string_t()),
                                    optional("domain", string_t()), optional("duration_s", f64_t()),
                                    optional("focused_name", string_t()), optional("focused_path", string_t()),
                                    optional("focused_role", string_t()), required("last_seen_at", i64_t()),
                                    required("schema_v", i64_t()), required("sighting_count", i64_t()),
                                    required("snapshot_id", string_t()), optional("url", string_t()),
                                    required("window_title", string_t())}};
    static const Type t = record_t({"Reply",
                                    {required("corrections", string_t()), required("draft_body", string_t()),
                                     required("history", array_of(record_t(version))), required("page", record_t(page)),
                                     required("pinned", bool_t()), required("revision", i64_t()),
                                     required("sources", array_of(record_t(source)))}});
    return t;
}

const Type& wiki_graph() {
    // `pos`: x, y and z, a coordinate that is not a finite number as null.
    static const RecordSpec node{"Node",
                                 {required("first_seen", i64_t()), required("last_seen", i64_t()),
                                  // x, y, z; a coordinate that is not a finite number is null
                                  required("mention_count", i64_t()), optional_defaulted("pos", array_of(or_null(f64_t()))),
                                  required("slug", string_t()), required("summary", string_t()),
                                  required("title", string_t()), required("type", string_t())}};
    static const RecordSpec edge{"Edge",
                                 {required("mutual", bool_t()), required("source", string_t()), required("target", string_t())}};
    // [first node, second node, similarity or null, met from both pages]
    static const RecordSpec sim{"SimEdge",
                                {required("a", usize_t()), required("b", usize_t()), optional("similarity", f64_t()),
                                 required("mutual", bool_t())}};
    // off_reason: why semantic search is off (the embedding model's load failure), null while it is on
    static const RecordSpec semantic{"Semantic",
                                     {required("embedded", u64_t()), optional("off_reason", or_null(string_t())),
                                      required("ready", bool_t())}};
    static const Type t = record_t({"Reply",
                                    {required("edges", array_of(record_t(edge))), required("generated_at", i64_t()),
                                     required("nodes", array_of(record_t(node))), required("semantic", record_t(semantic)),
                                     required("sim_edges", array_of(record_t(sim)))}});
    return t;
}

const Type& seeded_wiki() {
    static const Type t = record_t(record_spec_of<SeededWikiReply>("Reply"));
    return t;
}

}  // namespace tarnwick::api::replies
