#include "core/privacy/withhold.h"

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/unicode.h"

namespace tarnwick::withhold {

std::string instruction_digest(std::string_view text) { return "sha256:" + sha256_hex(text); }

std::string withheld_marker(std::string_view text) {
    const std::size_t chars = tarnwick::text::char_count(text);
    return std::string(kMarkerPrefix) + instruction_digest(text) + " chars=" + std::to_string(chars) + "]";
}

std::optional<std::string_view> withheld_digest(std::string_view text) {
    if (!text.starts_with(kMarkerPrefix)) return std::nullopt;
    std::string_view rest = text.substr(kMarkerPrefix.size());
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view tag = rest.substr(0, space);
    if (tag.size() < 7 || !tag.starts_with("sha256:")) return std::nullopt;
    return tag;
}

namespace {

bool is_instruction_message(const nlohmann::json& m) {
    if (!m.is_object()) return false;
    if (auto r = m.find("role"); r != m.end() && r->is_string() && r->get_ref<const std::string&>() == "system")
        return true;
    auto f = m.find("instructions");
    return f != m.end() && f->is_boolean() && f->get<bool>();
}

}  // namespace

WithheldInstructions withhold_instructions(nlohmann::json& messages) {
    WithheldInstructions out;
    if (!messages.is_array()) return out;
    for (auto& m : messages) {
        if (!is_instruction_message(m)) continue;
        auto c = m.find("content");
        if (c == m.end() || !c->is_string()) continue;
        std::string text = c->get<std::string>();
        if (withheld_digest(text)) continue;
        out[instruction_digest(text)] = text;
        *c = withheld_marker(text);
    }
    return out;
}

}  // namespace tarnwick::withhold
