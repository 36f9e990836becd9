// What the model is given to write the recap of one day: the fixed system
// prompt and a user message built from three things the daemon holds about
// that day (its activity log, its time report and the user's identity
// notes), each cut or formatted to a bounded size.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::gui::daily_summary {

extern const std::string_view kSystemPrompt;

// The chronicle's summary of the day, keeping its last 14,000 bytes (cut on
// a character boundary, after a marker) when it is longer.
std::string activity_log(std::string_view summary_text);

// "45m" below an hour (minutes rounded, halves away from zero), else "1.5h".
std::string format_duration(double seconds);

// The label of one top segment of a project: "app: title" (or the domain
// when the title is empty), the app alone without either; empty when
// neither is there.
std::string segment_label(const nlohmann::json& segment);

// The time report as lines: the total, then up to 8 projects with their
// top segments; empty when less than a minute was tracked.
std::string time_report_text(const nlohmann::json& report);

// The identity text, trimmed and cut to at most 3,000 bytes.
std::string identity_notes(std::string_view identity);

// Whether nothing but white space is there.
bool is_blank(std::string_view text);

// "Monday, December 15".
std::string day_label(std::chrono::year_month_day day);

struct DayContext {
    std::chrono::year_month_day day;
    bool is_today = false;
    std::string today;  // "%Y-%m-%d"
    std::string now;    // local "%H:%M"
    std::string identity_notes;
    std::string activity_log;
    std::string time_report;
};

std::string user_message(const DayContext& c);

}  // namespace tarnwick::gui::daily_summary
