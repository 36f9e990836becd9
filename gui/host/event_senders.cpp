#include "gui/host/event_senders.h"

#include <nlohmann/json.hpp>

namespace tarnwick::gui {

Result<EventSenders> EventSenders::parse(std::string_view routes_json) {
    auto j = nlohmann::json::parse(routes_json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("the front-end's route list is not a JSON object");
    auto senders = j.find("senders");
    if (senders == j.end() || !senders->is_object()) return fail("the front-end's route list names no event senders");
    EventSenders out;
    for (const auto& [event, labels] : senders->items()) {
        if (!labels.is_array()) return fail("the senders of " + event + " are not a list of windows");
        auto& set = out.senders_[event];
        for (const auto& l : labels) {
            if (!l.is_string()) return fail("the senders of " + event + " hold a window that is not a label");
            set.insert(l.get<std::string>());
        }
    }
    return out;
}

bool EventSenders::allows(std::string_view label, std::string_view event) const {
    auto it = senders_.find(event);
    return it != senders_.end() && it->second.find(label) != it->second.end();
}

}  // namespace tarnwick::gui
