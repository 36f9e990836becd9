// Which windows' pages may send each event between windows. The front-end's
// event table (frontend/src/lib/events.js) names the senders of every event;
// its build writes them, as window labels, into `_app/routes.json`. The host
// refuses an event from any other window: a page may not speak for the
// program (a confirmation question, an opened chat that sends at once) or for
// another page.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::gui {

class EventSenders {
public:
    // The "senders" member of `_app/routes.json`: {event: [labels]}.
    static Result<EventSenders> parse(std::string_view routes_json);

    // Whether the page of the window `label` may send `event`; never for an
    // event the table does not have or that only the program sends.
    bool allows(std::string_view label, std::string_view event) const;

private:
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> senders_;
};

}  // namespace tarnwick::gui
