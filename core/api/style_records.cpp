// The request records of the style routes: saving and deleting a rule of
// the settings page, stating or forgetting a rule, the user's examples and
// replacing a tier of notes. Field order is the order of each record's
// positional form.
#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::records {

namespace {

using namespace wire;

Field blank(const char* name) { return defaulted(name, string_t(), ""); }

}  // namespace

const RecordSpec& style_save() {
    static const RecordSpec s{"StyleSave",
                              {required("note_id", i64_t()), required("revision", i64_t()), optional("expected", any_t()),
                               required("bullet", string_t()), required("surface", string_t()), required("enabled", bool_t()),
                               defaulted("promote", bool_t(), false)}};
    return s;
}

const RecordSpec& style_delete() {
    static const RecordSpec s{"StyleDelete",
                              {required("note_id", i64_t()), required("revision", i64_t()), optional("expected", any_t())}};
    return s;
}

const RecordSpec& style_stated() {
    static const RecordSpec s{"Req",
                              {blank("action"), blank("surface"), required("bullet", string_t()), blank("kind"),
                               optional_defaulted("check", string_t()), optional_defaulted("arg", string_t()),
                               blank("origin_id")}};
    return s;
}

const RecordSpec& inline_examples() {
    static const RecordSpec s{"Req",
                              {blank("action"), blank("surface"), blank("label"),
                               defaulted("examples", array_of(string_t()), nlohmann::json::array()),
                               optional_defaulted("example_id", i64_t())}};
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
