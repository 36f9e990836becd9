#include "gui/rewrite/pad_counts.h"

#include <string>

namespace tarnwick::gui::rewrite {

PadCounts pad_counts(Successions& successions, const client::FocusedField& field, std::string_view current_text,
                     std::int64_t now_unix) {
    PadCounts counts;
    const std::string block = successions.corrections_block(field, std::nullopt, now_unix);
    for (std::string_view rest = block; !rest.empty();) {
        const auto nl = rest.find('\n');
        if (rest.substr(0, nl).starts_with("- \"")) ++counts.corrections;
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    counts.prior_attempts = static_cast<int>(successions.prior_attempts_for_field(field, current_text).size());
    return counts;
}

}  // namespace tarnwick::gui::rewrite
