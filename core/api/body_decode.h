// Decoding a JSON request body into a route's argument record.
//
// Each route describes its record as a list of fields (name, wire type,
// presence). A body may be an object keyed by field name or an array giving
// the fields in declaration order. Unknown keys are skipped (but must be
// well-formed), a key given twice fails, and every failure names what went
// wrong and where ("missing field `name` (line 1, column 2)"), in the
// product's own words, which the desktop program and the bridge show to
// users.
//
// The result is a JSON object holding every field of the record: the value
// sent, null for an absent optional field, or the field's default.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::api::wire {

// `usize` is an unsigned 64-bit count, named "a count of 0 or more" in
// messages; every kind is named in words ("a whole number of 0 or more").
enum class Kind { string, boolean, u8, u16, u32, u64, usize, i8, i16, i32, i64, f64, array, map, record, enumeration, any };

enum class Presence {
    required,            // missing key fails; null fails
    optional,            // missing or null gives null; left off a positional body fails
    defaulted,           // missing or left off gives the default; null fails
    optional_defaulted,  // missing, null or left off gives null
};

struct RecordSpec;

struct Type {
    Kind kind = Kind::any;
    std::shared_ptr<const Type> element;        // array and map values
    std::shared_ptr<const RecordSpec> record;   // nested record
    std::vector<std::string> variants;          // enumeration tags
    // Null is a value of the type too (in replies, for the elements of
    // arrays and maps; a field's own null is its presence).
    bool nullable = false;
};

struct Field {
    std::string name;
    Type type;
    Presence presence = Presence::required;
    nlohmann::json default_value;  // for defaulted fields
};

struct RecordSpec {
    std::string name;  // written as "record <name>"
    std::vector<Field> fields;
};

Type string_t();
Type bool_t();
Type u8_t();
Type u16_t();
Type u32_t();
Type u64_t();
Type usize_t();
Type i32_t();
Type i64_t();
Type f64_t();
Type any_t();
Type array_of(Type element);
Type map_of(Type value);
Type record_t(RecordSpec spec);
Type enum_of(std::vector<std::string> variants);
Type or_null(Type t);

Field required(std::string name, Type t);
Field optional(std::string name, Type t);
Field defaulted(std::string name, Type t, nlohmann::json default_value);
Field optional_defaulted(std::string name, Type t);

// What a key that no field of a record names does: skipped (a newer
// sender's), or refused ("unknown field `x`, expected one of ..."), which a
// misspelt key gets under test and in debug builds.
enum class UnknownKeys { skip, refuse };
// Refused under test (the programs' end-to-end mode, TARNWICK_E2E) and in
// every debug build; skipped otherwise.
UnknownKeys unknown_keys_policy();

// The body as the record; the error message carries its position.
// The `_into` forms report through `message` instead of a Result.
bool decode_record_into(std::string_view body, const RecordSpec& spec, nlohmann::json& out, std::string& message,
                        UnknownKeys unknown = UnknownKeys::skip);
bool decode_value_into(std::string_view body, const Type& type, nlohmann::json& out, std::string& message,
                       UnknownKeys unknown = UnknownKeys::skip);
Result<nlohmann::json> decode_record(std::string_view body, const RecordSpec& spec,
                                     UnknownKeys unknown = UnknownKeys::skip);
// The body as any wire type (for bodies that are a list, such as a batch).
Result<nlohmann::json> decode_value(std::string_view body, const Type& type, UnknownKeys unknown = UnknownKeys::skip);

// What a value of the type is called in messages: "a string", "a whole
// number of 0 or more", "record Req".
std::string expected_text(const Type& t);

// Whether a JSON value conforms to a wire type, for replies (the value is
// only read): every value of its declared type (null only where a field is
// optional or the type nullable) and every required field present;
// `strict` (what the daemon writes) also refuses keys a record does not
// name, which a reader takes (a newer daemon's). A record may be given in
// its positional form (an array of its fields in order). The message names
// the place: "`nodes[2].slug`: expected a string, found null".
bool conform_into(const Type& type, nlohmann::json& value, bool strict, std::string& message);

}  // namespace tarnwick::api::wire
