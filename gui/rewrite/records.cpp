#include "gui/rewrite/records.h"

#include <algorithm>

namespace tarnwick::gui::rewrite {

std::string_view target_kind_name(TargetKind k) {
    switch (k) {
        case TargetKind::selection: return "Selection";
        case TargetKind::paragraph: return "Paragraph";
        case TargetKind::insert: return "Insert";
        case TargetKind::prompt: return "Prompt";
        case TargetKind::whole: return "Whole";
        case TargetKind::draft: return "Draft";
    }
    return "Whole";
}

bool has_mark(const client::PhaseTimer& timer, std::string_view name) {
    return std::any_of(timer.marks.begin(), timer.marks.end(), [&](const auto& m) { return m.first == name; });
}

void mark_once(client::PhaseTimer& timer, std::string_view name) {
    if (has_mark(timer, name)) return;
    auto elapsed = std::chrono::steady_clock::now() - timer.start;
    if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
    timer.marks.emplace_back(std::string(name), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

}  // namespace tarnwick::gui::rewrite
