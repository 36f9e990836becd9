// The request records of the style routes: saving and deleting a rule of
// the settings page, stating or forgetting a rule, the user's examples and
// replacing a tier of notes. Field order is the order of each record's
// positional form. Each is made from its type's field list
// (core/api/style_requests.h, record_spec_of), except the replacement's,
// whose notes are records of a name of their own.
#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/routes.h"
#include "core/api/style_requests.h"

namespace tarnwick::api::records {

using namespace wire;

const RecordSpec& style_save() {
    static const RecordSpec s = record_spec_of<StyleSaveRequest>("StyleSave");
    return s;
}

const RecordSpec& style_delete() {
    static const RecordSpec s = record_spec_of<StyleDeleteRequest>("StyleDelete");
    return s;
}

const RecordSpec& style_stated() {
    static const RecordSpec s = record_spec_of<StyleStatedRequest>("Req");
    return s;
}

const RecordSpec& inline_examples() {
    static const RecordSpec s = record_spec_of<InlineExamplesRequest>("Req");
    return s;
}

const RecordSpec& style_replace() {
    static const RecordSpec note{"NoteIn",
                                 {required("surface", string_t()), required("bullet", string_t()),
                                  optional_defaulted("updated_at", i64_t())}};
    static const RecordSpec s{"Req",
                              {required("source", string_t()), optional_defaulted("surface", string_t()),
                               required("notes", array_of(record_t(note)))}};
    return s;
}

}  // namespace tarnwick::api::records
