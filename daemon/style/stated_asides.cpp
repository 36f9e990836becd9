#include "daemon/style/stated_asides.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/send_text.h"
#include "daemon/db/db.h"
#include "daemon/style/stated_classify.h"
#include "daemon/style/stated_words.h"

namespace tarnwick::style {
namespace {

const log::Logger& stated_asides_log() {
    static const auto l = log::get("tarnwick_d::stated_rules");
    return l;
}

constexpr std::string_view kProductWord = "tarnwick";
constexpr std::array<std::string_view, 5> kAddressForms = {"tarnwick:", "tarnwick,", "@tarnwick", "hey tarnwick",
                                                           "hej tarnwick"};
constexpr std::size_t kShortestAside = 12;
constexpr std::array<std::string_view, 11> kOpeners = {"don't", "do not", "stop",   "never",  "always", "use ",
                                                       "skip ",  "avoid ", "keep ", "write ", "no "};
constexpr std::array<std::string_view, 22> kPersistenceMarkers = {
    "next time",  "from now on",   "going forward",    "in the future",
    "kom ih\xC3\xA5g", "n\xC3\xA4sta g\xC3\xA5ng", "fr\xC3\xA5n och med nu", "i forts\xC3\xA4ttningen",
    "h\xC3\xA4" "danefter", "fram\xC3\xB6ver", "always ",          "never ",
    "stop ",      "no more ",      "don't ever",       "please remember",
    "remember to", "remember that", "quit ",           "sluta ",
    "alltid ",    "aldrig "};

bool starts_with_folded(std::string_view line, std::string_view form) {
    if (line.size() < form.size()) return false;
    return text::iequals_ascii(line.substr(0, form.size()), form);
}

// The aside of one trimmed line, if the line is one.
std::optional<std::string> aside_of_line(std::string_view line) {
    const auto form =
        std::find_if(kAddressForms.begin(), kAddressForms.end(), [&](auto f) { return starts_with_folded(line, f); });
    if (form == kAddressForms.end()) return std::nullopt;
    std::string_view rest = line.substr(form->size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',' || rest.front() == ':')) rest.remove_prefix(1);
    rest = text::trim_ws(rest);
    if (rest.size() < kShortestAside) return std::nullopt;
    const std::string lower = text::to_lower(rest);
    const bool opens = std::any_of(kOpeners.begin(), kOpeners.end(), [&](auto o) { return lower.starts_with(o); });
    const bool marked = opens || std::any_of(kPersistenceMarkers.begin(), kPersistenceMarkers.end(),
                                             [&](auto m) { return lower.find(m) != std::string::npos; });
    if (!marked) return std::nullopt;
    return std::string(rest);
}

}  // namespace

std::optional<std::string> find_typed_aside(std::string_view text) {
    if (text::to_lower(text).find(kProductWord) == std::string::npos) return std::nullopt;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto aside = aside_of_line(text::trim_ws(line))) return aside;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

void scan_typed_asides(StatedRuntime& rt, const ClassifierSettings& cs, const std::vector<ObservedField>& fields) {
    for (const auto& f : fields) {
        if (!f.text) continue;
        auto aside = find_typed_aside(*f.text);
        if (!aside) continue;
        const std::string origin_id = text_origin_id(*aside);
        Result<bool> seen = false;
        try {
            seen = rt.db->write(
                [&](db::Connection& c) { return stated_origin_exists(c, kTypedAside, origin_id); });
        } catch (...) {
            continue;  // tried again on the next scan while still observed
        }
        if (!seen || *seen) continue;
        stated_asides_log().info("stated rules: tarnwick-addressed aside found in compose field app={}", f.app);
        classify_instruction(rt, cs, send_text::surface_key(f.app, f.domain.value_or("")), *aside,
                             std::string(kTypedAside), origin_id, 1, std::nullopt);
    }
}

}  // namespace tarnwick::style
