#include "core/api/body_decode.h"

namespace tarnwick::api::wire {

Result<nlohmann::json> decode_value(std::string_view body, const Type& type) {
    nlohmann::json out;
    std::string message;
    if (decode_value_into(body, type, out, message)) return out;
    return fail(std::move(message), "invalid_body");
}

Result<nlohmann::json> decode_record(std::string_view body, const RecordSpec& spec) {
    nlohmann::json out;
    std::string message;
    if (decode_record_into(body, spec, out, message)) return out;
    return fail(std::move(message), "invalid_body");
}

}  // namespace tarnwick::api::wire
