#include <map>
#include <set>

#include "base/unicode.h"
#include "daemon/calendar/grammar.h"
#include "daemon/calendar/source_app.h"
#include "daemon/calendar/view.h"

namespace tarnwick::calendar {

namespace {

struct Column {
    std::optional<std::string> name;
    Date date;
    std::uint64_t announced = 0;
    bool all_day = false;
    std::map<std::string, std::optional<std::string>> labels;
    bool mismatch = false;
};

struct Candidate {
    std::string text;
    EventLabel label;
};

bool recognised(std::optional<std::string_view> address, std::string_view title, std::string_view content) {
    if (address)
        if (auto url = parse_url(*address); url && url->host == kGoogleCalendarHost) return true;
    return title.find("Google Calendar") != std::string_view::npos ||
           title.find(" - Calendar - ") != std::string_view::npos ||
           content.find("Switch to Calendar") != std::string_view::npos;
}

// The content's lines cut at " | " where a new label starts after it.
std::vector<std::string_view> cut_labels(std::string_view content) {
    const auto& start = calendar_grammar().label_start;
    std::vector<std::string_view> labels;
    auto push = [&](std::string_view piece) {
        piece = text::trim_ws(piece);
        if (!piece.empty()) labels.push_back(piece);
    };
    for (std::size_t pos = 0; pos <= content.size();) {
        auto nl = content.find('\n', pos);
        std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        std::size_t piece_start = 0;
        for (auto sep = line.find(" | "); sep != std::string_view::npos; sep = line.find(" | ", sep + 1)) {
            if (start.search(line.substr(sep + 3))) {
                push(line.substr(piece_start, sep - piece_start));
                piece_start = sep + 3;
            }
        }
        push(line.substr(piece_start));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return labels;
}

std::uint64_t announced_count(std::string_view n) {
    if (n == "No") return 0;
    return read_unsigned(n).value_or(0);
}

bool fits(const EventWhen& when, Date d) {
    if (const auto* t = std::get_if<Timed>(&when)) {
        const auto start = date::floor<date::days>(t->start);
        const auto end = date::floor<date::days>(t->end);
        return start == d || (start < d && end >= d);
    }
    if (const auto* a = std::get_if<AllDay>(&when)) return a->first <= d && d <= a->last;
    return false;
}

}  // namespace

std::optional<CalendarView> read_google_calendar_page(std::string_view app, std::optional<std::string_view> address,
                                                      std::string_view title, std::string_view content) {
    if (!recognised(address, title, content)) return std::nullopt;
    const auto& g = calendar_grammar();
    const auto labels = cut_labels(content);

    std::vector<Column> columns;
    std::vector<Candidate> candidates;
    std::optional<Date> anchor, view_day;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t open = kNone;  // index of the open column
    for (auto label : labels) {
        if (auto m = g.range_header.search(label)) {
            anchor.reset();
            view_day.reset();
            open = kNone;
            const auto& re = g.range_header;
            auto year = read_signed(named_group(re, *m, label, "year").value_or(""));
            auto month = month_number(named_group(re, *m, label, "month").value_or(""));
            auto day_text = named_group(re, *m, label, "day");
            std::optional<std::uint64_t> day = day_text ? read_unsigned(*day_text) : std::optional<std::uint64_t>(1);
            if (year && day) anchor = make_date(*year, month, *day);
            if (anchor && named_group(re, *m, label, "one_day")) view_day = anchor;
            continue;
        }
        if (auto m = g.day_header.search(label)) {
            const auto& re = g.day_header;
            auto month = month_number(named_group(re, *m, label, "month").value_or(""));
            auto day = read_unsigned(named_group(re, *m, label, "day").value_or(""));
            std::optional<Date> date;
            if (anchor && day && *day <= 31) date = nearest_date(month, static_cast<unsigned>(*day), *anchor);
            if (!date) {
                open = kNone;
                continue;
            }
            columns.push_back({std::nullopt, *date, announced_count(named_group(re, *m, label, "n").value_or("")),
                               named_group(re, *m, label, "all_day").has_value(), {}, false});
            open = columns.size() - 1;
            continue;
        }
        if (auto parsed = parse_event_label(label)) {
            if (open != kNone) {
                auto& col = columns[open];
                if (fits(parsed->when, col.date)) {
                    std::optional<std::string> cal;
                    if (!parsed->appointment_schedule) cal = parsed->calendar;
                    col.labels.emplace(std::string(label), std::move(cal));
                } else {
                    col.mismatch = true;
                }
            }
            candidates.push_back({std::string(label), std::move(*parsed)});
            continue;
        }
        if (auto m = g.column_header.search(label); m && view_day) {
            const auto& re = g.column_header;
            columns.push_back({std::string(named_group(re, *m, label, "column").value_or("")), *view_day,
                               announced_count(named_group(re, *m, label, "n").value_or("")),
                               named_group(re, *m, label, "all_day").has_value(), {}, false});
            open = columns.size() - 1;
        }
    }
    if (columns.empty() && candidates.empty()) return std::nullopt;

    // Column verdicts: a key records its label map only while every column
    // seen under it was complete with the same labels.
    using Key = std::pair<std::optional<std::string>, Date>;
    using Labels = std::map<std::string, std::optional<std::string>>;
    std::map<Key, std::optional<Labels>> recorded;
    for (const auto& col : columns) {
        if (col.all_day) continue;
        const bool complete = !col.mismatch && col.labels.size() == col.announced;
        Key key{col.name, col.date};
        auto it = recorded.find(key);
        if (it == recorded.end()) {
            recorded.emplace(key, complete ? std::optional<Labels>(col.labels) : std::nullopt);
        } else if (!(it->second && complete && *it->second == col.labels)) {
            it->second.reset();
        }
    }
    CalendarView view;
    std::map<Date, bool> day_complete;
    for (const auto& [key, labels_map] : recorded) {
        auto [it, fresh] = day_complete.emplace(key.second, labels_map.has_value());
        if (!fresh) it->second = it->second && labels_map.has_value();
    }
    for (const auto& [day, complete] : day_complete)
        if (complete) view.days.insert(day);
    for (const auto& [key, labels_map] : recorded) {
        if (!labels_map || !view.days.contains(key.second)) continue;
        for (const auto& [text, cal] : *labels_map)
            if (cal) view.calendars.insert(*cal);
    }

    std::set<std::string_view> taken;
    for (const auto& c : candidates) {
        if (!taken.insert(c.text).second) continue;
        const auto* timed = std::get_if<Timed>(&c.label.when);
        if (!timed || c.label.appointment_schedule) continue;
        view.events.push_back({c.label.title, c.label.calendar, timed->start, timed->end, c.label.status, c.text});
    }

    view.account_key = google_account_key(content);
    view.page_key = google_calendar_page_key(app, address);
    auto offsets = gmt_offsets(labels);
    std::set<std::int32_t> distinct(offsets.begin(), offsets.end());
    if (distinct.size() == 1) view.zone_offset_s = *distinct.begin();
    view.event_dialog = content.find("\nDelete event\n") != std::string_view::npos ||
                        content.find("\nGoing?\n") != std::string_view::npos ||
                        content.find("\nEdit event\n") != std::string_view::npos;
    return view;
}

}  // namespace tarnwick::calendar
