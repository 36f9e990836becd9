#include "daemon/style/strict_json.h"

#include <set>
#include <string>

namespace tarnwick::style {

using nlohmann::json;

Result<json> parse_json_value(std::string_view text, std::initializer_list<std::string_view> members) {
    std::string duplicate;
    std::set<std::string> top_keys;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && duplicate.empty()) {
            auto key = parsed.get<std::string>();
            bool known = false;
            for (auto m : members) known = known || m == key;
            if (known && !top_keys.insert(key).second) duplicate = std::move(key);
        }
        return true;
    };
    json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (j.is_discarded()) return fail("invalid JSON");
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return j;
}

std::string describe_json(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace tarnwick::style
