#include "daemon/calendar/view.h"

#include "base/unicode.h"
#include "daemon/calendar/notion.h"
#include "daemon/calendar/source_app.h"

namespace tarnwick::calendar {

namespace {

bool is_notion_calendar(std::string_view app, std::optional<std::string_view> address) {
    if (text::to_lower_ascii(app) == "notion calendar") return true;
    if (!address) return false;
    auto url = parse_url(*address);
    return url && (url->host == kNotionCalendarHost || url->host == kNotionCalendarOldHost);
}

}  // namespace

std::optional<CalendarView> parse_calendar_view(std::string_view app, std::optional<std::string_view> address,
                                                std::string_view title, std::string_view content) {
    if (auto google = read_google_calendar_page(app, address, title, content)) return google;
    if (!is_notion_calendar(app, address)) return std::nullopt;
    return read_notion_calendar_screen(content);
}

}  // namespace tarnwick::calendar
