// Reading a deadline out of a short piece of text in English or Swedish
// ("by Friday", "senast den 3 mars", "tomorrow at 3pm", "before 17:00"):
// a calendar date with an optional time of day, resolved against a local
// reference date and time. Pure: no state beyond the compiled patterns.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarnwick::deadline {

using Date = std::chrono::year_month_day;

// A local date and time of day; it carries no zone.
struct LocalDateTime {
    Date date;
    std::chrono::microseconds time{0};  // since local midnight
};

struct Deadline {
    Date date;
    std::optional<std::chrono::minutes> time;  // since local midnight
    bool operator==(const Deadline&) const = default;
};

// The deadline the text states, read relative to `reference`; nullopt when
// it states none (or only one already past). Never fails.
std::optional<Deadline> parse_deadline(std::string_view text, const LocalDateTime& reference);

// Month 1..12 from the first three letters of an English or Swedish name.
std::optional<unsigned> month_from_name(std::string_view name);

// A day and month without a year are taken in the reference's year, or the
// next year when that lies more than 60 days in the past.
std::optional<Date> resolve_day_month(Date reference, std::optional<std::string_view> year_text, unsigned month,
                                      unsigned day);

}  // namespace tarnwick::deadline
