#include "daemon/style/rule_check.h"

#include <array>
#include <cstdint>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_read.h"

#include "core/writing/style_learn.h"

namespace tarnwick::style {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 6> kCheckNames = {"no_newlines", "ban_phrase",   "max_sentences",
                                                         "no_greeting", "no_signoff", "no_emoji"};

std::string json_string(std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string_view check_name(const Spec& spec) { return kCheckNames[spec.index()]; }

std::string spec_to_json(const Spec& spec) {
    std::string out = "{\"check\":";
    out += json_string(check_name(spec));
    if (const auto* ban = std::get_if<BanPhrase>(&spec)) {
        out += ",\"phrase\":";
        out += json_string(ban->phrase);
    } else if (const auto* max = std::get_if<MaxSentences>(&spec)) {
        out += ",\"max\":";
        out += std::to_string(max->max);
    }
    out += "}";
    return out;
}

Result<Spec> deserialize_spec(std::string_view text) {
    auto parsed = json_read::parse_checked(text, {"check", "phrase", "max"});
    if (!parsed) return fail(parsed.error().message() + ", expected record Spec named by its `check`");
    const json& j = *parsed;
    if (!j.is_object()) return fail("invalid type: " + json_read::describe(j) + ", expected record Spec named by its `check`");

    auto check = j.find("check");
    if (check == j.end()) return fail("missing field `check`");
    if (!check->is_string())
        return fail("invalid type: " + json_read::describe(*check) + ", expected a variant name");
    const auto& name = check->get_ref<const std::string&>();

    if (name == "no_newlines") return Spec{NoNewlines{}};
    if (name == "no_greeting") return Spec{NoGreeting{}};
    if (name == "no_signoff") return Spec{NoSignoff{}};
    if (name == "no_emoji") return Spec{NoEmoji{}};
    if (name == "ban_phrase") {
        auto phrase = j.find("phrase");
        if (phrase == j.end()) return fail("missing field `phrase` of the variant BanPhrase of Spec");
        if (!phrase->is_string())
            return fail("invalid type: " + json_read::describe(*phrase) +
                        ", expected a string for the variant BanPhrase of Spec");
        return Spec{BanPhrase{phrase->get<std::string>()}};
    }
    if (name == "max_sentences") {
        auto max = j.find("max");
        if (max == j.end()) return fail("missing field `max` of the variant MaxSentences of Spec");
        // Only whole numbers from 0 up to the unsigned 64-bit limit: a
        // negative count or a fraction is no count of sentences.
        if (!max->is_number_unsigned())
            return fail("invalid value: " + json_read::describe(*max) +
                        ", expected a whole number of 0 or more for the variant MaxSentences of Spec");
        return Spec{MaxSentences{max->get<std::uint64_t>()}};
    }
    std::string expected;
    for (auto n : kCheckNames) {
        if (!expected.empty()) expected += ", ";
        expected += "`" + std::string(n) + "`";
    }
    return fail("unknown variant `" + name + "`, expected one of " + expected);
}

bool parse_spec_json(std::string_view spec_text, std::string_view rule) {
    auto spec = deserialize_spec(spec_text);
    if (!spec) return true;
    return style_learn::spec_fits_text(*spec, rule);
}

}  // namespace tarnwick::style
