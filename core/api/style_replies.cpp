// The reply records of the style and example routes and of the rewrite
// records the desktop program sends after each rewrite.
#include "core/api/body_decode.h"
#include "core/api/rewrite_replies.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

namespace {

Type style_note_t() {
    return record_t({"StyleNote",
                     {required("bullet", string_t()), required("kind", string_t()), required("note_id", i64_t()),
                      optional_defaulted("origin", string_t()), required("source", string_t()),
                      optional_defaulted("spec", string_t()), required("surface", string_t()),
                      required("updated_at", i64_t())}});
}

}  // namespace

const Type& style_notes() {
    static const Type t = record_t({"Reply", {required("notes", array_of(style_note_t()))}});
    return t;
}

const Type& style_rule_edits() {
    // Every rule the user can edit: the active notes, then the disabled
    // edits (a negative note id names an edit).
    static const Type t = record_t(
        {"Reply",
         {required("rules", array_of(record_t({"EditableRule",
                                               {required("edited", bool_t()), required("enabled", bool_t()),
                                                required("note", style_note_t()), required("revision", i64_t())}})))}});
    return t;
}

const Type& stated_rule() {
    // A rule forgotten (how many went) or saved (whether it was new).
    static const Type t = record_t({"Reply",
                                    {optional_defaulted("added", bool_t()), optional_defaulted("forgotten", i64_t()),
                                     required("ok", bool_t())}});
    return t;
}

const Type& inline_examples() {
    static const RecordSpec example{"InlineExample",
                                    {required("created_at", i64_t()), required("example_id", i64_t()),
                                     required("label", string_t()), required("surface", string_t()),
                                     required("text", string_t())}};
    static const Type t = record_t({"Reply", {required("examples", array_of(record_t(example)))}});
    return t;
}

const Type& examples_saved() {
    static const RecordSpec saved{"SavedExample",
                                  {required("chars", u64_t()), required("example_id", i64_t()), required("head", string_t()),
                                   required("label", string_t())}};
    // Saved: the surface, the examples kept and the room left; forgotten:
    // how many went and the surface (null when one example was named).
    static const Type t = record_t({"Reply",
                                    {optional_defaulted("active_on_surface", u64_t()), optional_defaulted("count", u64_t()),
                                     optional_defaulted("forgotten", i64_t()), optional_defaulted("max_per_surface", u64_t()),
                                     required("ok", bool_t()), optional_defaulted("saved", array_of(record_t(saved))),
                                     optional("surface", string_t())}});
    return t;
}

const Type& output_recorded() {
    static const Type t = record_t(record_spec_of<OutputRecordedReply>("Reply"));
    return t;
}

const Type& feedback_forgotten() {
    static const Type t = record_t(record_spec_of<FeedbackForgottenReply>("Reply"));
    return t;
}

}  // namespace tarnwick::api::replies
