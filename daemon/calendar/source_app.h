// Which captured windows can hold things that need the user's attention:
// mail, calendar, meeting-notes and task tools (by application name, web
// host or window title), with scheduling/booking pages left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/db/snapshot.h"

namespace tarnwick::calendar {

// The parts of an absolute URL this module looks at.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without user info and port
    std::string path;    // from after the host up to "?" or "#"
};
// Nothing when `url` is not an absolute URL (no scheme).
std::optional<UrlParts> parse_url(std::string_view url);

bool is_booking_link(std::optional<std::string_view> url);
// A source excerpt of a calendar: its "app" names a calendar application, or
// its "url" is on a calendar host or Outlook's calendar. Anything else,
// including a value of the wrong shape, is not.
bool is_calendar_surface(const nlohmann::json& entry);
bool classify_source_app(std::string_view app, std::optional<std::string_view> url, std::string_view title);

// Notion Calendar's web hosts, the current one and the older one.
inline constexpr std::string_view kNotionCalendarHost = "calendar.notion.so";
inline constexpr std::string_view kNotionCalendarOldHost = "calendar.cron.com";

// The gate the snapshot store uses to fill the attention queue: accepted
// sources are queued, except calendar screens without an open event dialog,
// which the calendar sync handles on its own.
db::AttentionGate attention_gate();

}  // namespace tarnwick::calendar
