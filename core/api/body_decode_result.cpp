#include "core/api/body_decode.h"

namespace tarnwick::api::wire {

Result<nlohmann::json> decode_value(std::string_view body, const Type& type, UnknownKeys unknown) {
    nlohmann::json out;
    std::string message;
    if (decode_value_into(body, type, out, message, unknown)) return out;
    return fail(std::move(message), "invalid_body");
}

Result<nlohmann::json> decode_record(std::string_view body, const RecordSpec& spec, UnknownKeys unknown) {
    nlohmann::json out;
    std::string message;
    if (decode_record_into(body, spec, out, message, unknown)) return out;
    return fail(std::move(message), "invalid_body");
}

}  // namespace tarnwick::api::wire
