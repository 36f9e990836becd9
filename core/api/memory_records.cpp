// The request records of the routes that write the user's memory: chat
// turns, the identity file, imports, the wiki page editor, and the test
// routes that seed pages and list snapshots. Field order is the order of
// each record's positional form. The records with a type of their own
// (core/api/memory_requests.h) are made from its field list
// (record_spec_of); the test routes' have none, and are declared here.
#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/memory_requests.h"
#include "core/api/routes.h"

namespace tarnwick::api::records {

using namespace wire;

const RecordSpec& chat_record() {
    static const RecordSpec s = record_spec_of<ChatRecordRequest>("Req");
    return s;
}

const RecordSpec& chat_flush() {
    static const RecordSpec s = record_spec_of<ChatFlushRequest>("Req");
    return s;
}

const RecordSpec& identity_set_name() {
    static const RecordSpec s = record_spec_of<IdentitySetNameRequest>("Req");
    return s;
}

const RecordSpec& identity_append() {
    static const RecordSpec s = record_spec_of<IdentityAppendRequest>("Req");
    return s;
}

const RecordSpec& import_source() {
    static const RecordSpec s = record_spec_of<ImportRequest>("Req");
    return s;
}

const RecordSpec& wiki_save() {
    static const RecordSpec s = record_spec_of<WikiSaveRequest>("WikiSave");
    return s;
}

const RecordSpec& e2e_seed_wiki() {
    static const RecordSpec fact{"SeedFact", {required("text", string_t()), optional_defaulted("as_of", string_t())}};
    // A page without a type is a person page.
    static const RecordSpec page{"SeedPage",
                                 {required("title", string_t()), defaulted("page_type", string_t(), "person"),
                                  defaulted("aliases", array_of(string_t()), nlohmann::json::array()),
                                  defaulted("summary", string_t(), ""), defaulted("body", string_t(), ""),
                                  defaulted("facts", array_of(record_t(fact)), nlohmann::json::array())}};
    static const RecordSpec s{"Req", {defaulted("pages", array_of(record_t(page)), nlohmann::json::array())}};
    return s;
}

const RecordSpec& e2e_snapshots() {
    static const RecordSpec s{"Req",
                              {required("app", string_t()), required("since", i64_t()), optional_defaulted("limit", usize_t())}};
    return s;
}

}  // namespace tarnwick::api::records
