// Small builders for tool argument schemas, shared by the read-only memory
// tools and the rest of the catalogue. Only the keywords given are set, so a
// parameter without a description carries no "description" key at all.
#pragma once

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/assistant/tools.h"

namespace tarnwick::tools::schema {

using nlohmann::json;

struct Prop {
    const char* name;
    json schema;
};

inline json typed(const char* type) { return json{{"type", type}}; }
// A value of `type` that may also be null.
inline json nullable(const char* type) { return json{{"type", json::array({type, "null"})}}; }

inline json described(const char* type, const char* description) {
    json p = typed(type);
    p["description"] = description;
    return p;
}

inline json with(json p, const char* key, json value) {
    p[key] = std::move(value);
    return p;
}

inline json enum_of(std::initializer_list<const char*> values) {
    json a = json::array();
    for (const char* v : values) a.push_back(v);
    return a;
}

enum class Required { absent, listed };

inline ToolDefinition make(const char* name, const char* description, std::initializer_list<Prop> props,
                           Required required, std::initializer_list<const char*> required_names = {}) {
    json properties = json::object();
    for (const Prop& p : props) properties[p.name] = p.schema;
    json s = json::object();
    s["type"] = "object";
    s["properties"] = std::move(properties);
    if (required == Required::listed) {
        json r = json::array();
        for (const char* n : required_names) r.push_back(n);
        s["required"] = std::move(r);
    }
    return ToolDefinition{name, description, std::move(s)};
}

}  // namespace tarnwick::tools::schema
