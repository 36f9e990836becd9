#include "daemon/style/language_cleanup.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/text/send_text.h"

namespace tarnwick::style {
namespace {

struct Change {
    std::uint64_t rule = 0;
    std::string rewritten;
};

Result<std::vector<Change>> read_reply(std::string_view text) {
    const auto v = TW_TRY(json_read::parse_strict(text));
    static const json_read::Member top[] = {{"changes", true}};
    auto m = TW_TRY(json_read::members(v, {"record LanguageCleanupReply", "record LanguageCleanupReply with 1 element",
                                           "fewer elements in array"},
                                       top));
    std::vector<Change> out;
    for (const auto* c : TW_TRY(json_read::read_seq(*m[0]))) {
        static const json_read::Member fields[] = {{"rule", true}, {"rewritten", true}};
        auto f = TW_TRY(json_read::members(*c, {"record LanguageChange", "record LanguageChange with 2 elements",
                                                "fewer elements in array", json_read::Strings::Named},
                                           fields));
        Change ch;
        ch.rule = TW_TRY(json_read::read_u64(*f[0]));
        if (!f[1]->is_string()) return fail(json_read::invalid_type(*f[1], "a string", json_read::Strings::Named));
        ch.rewritten = f[1]->get<std::string>();
        out.push_back(std::move(ch));
    }
    return out;
}

}  // namespace

Result<std::vector<LanguageFix>> parse_language_cleanup_reply(std::string_view reply,
                                                              const std::vector<std::string>& rules) {
    const auto text = text::trim_ws(llm::strip_code_fences(reply));
    auto changes = read_reply(text);
    if (!changes) return fail("language cleanup reply is not the asked JSON: " + changes.error().message());
    std::vector<LanguageFix> fixes(rules.size());
    for (auto& c : *changes) {
        if (c.rule == 0 || c.rule > rules.size())
            return fail(fmt::format("language cleanup named rule {} of {}", c.rule, rules.size()));
        LanguageFix& fix = fixes[c.rule - 1];
        const auto now = text::trim_ws(c.rewritten);
        if (now.empty())
            fix = {LanguageFix::Kind::retire, {}};
        else if (send_text::normalize_words(now) == send_text::normalize_words(rules[c.rule - 1]))  // same words
            fix = {LanguageFix::Kind::keep, {}};
        else
            fix = {LanguageFix::Kind::rewrite, std::string(now)};
    }
    return fixes;
}

}  // namespace tarnwick::style
