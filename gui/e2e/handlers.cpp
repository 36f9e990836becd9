#include "gui/e2e/handlers.h"

#include <chrono>
#include <cmath>

namespace tarnwick::gui::e2e {

std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
            return pair.substr(eq + 1);
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::uint64_t query_u64(std::string_view query, std::string_view name) {
    auto v = query_param(query, name);
    if (!v) return 0;
    std::string_view s = *v;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

std::uint64_t now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

nlohmann::json entries_since(const std::deque<nlohmann::json>& ring, std::uint64_t since) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : ring) {
        if (!e.is_object()) continue;
        auto it = e.find("seq");
        // A whole number that is not negative, however the writer typed it.
        if (it == e.end() || !it->is_number_integer()) continue;
        if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) continue;
        if (it->get<std::uint64_t>() > since) out.push_back(e);
    }
    return out;
}

std::uint64_t Ring::record(nlohmann::json entry) {
    if (!entry.is_object()) entry = nlohmann::json{{"value", std::move(entry)}};
    MutexLock l(mu_);
    entry["seq"] = ++seq_;
    if (capacity_ > 0 && entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(std::move(entry));
    return seq_;
}

nlohmann::json Ring::since(std::uint64_t since) const {
    MutexLock l(mu_);
    return entries_since(entries_, since);
}

std::uint64_t Ring::last_seq() const {
    MutexLock l(mu_);
    return seq_;
}

void GuideEvents::record(const std::string& event, const nlohmann::json& payload) {
    nlohmann::json entry{{"event", event}, {"payload", payload}, {"t_ms", now_ms()}};
    MutexLock l(mu_);
    events_.push_back(std::move(entry));
}

void GuideEvents::record_text(const std::string& event, std::string_view payload_text) {
    auto parsed = nlohmann::json::parse(payload_text, nullptr, false);
    record(event, parsed.is_discarded() ? nlohmann::json(nullptr) : parsed);
}

nlohmann::json GuideEvents::copy() const {
    MutexLock l(mu_);
    return events_;
}

nlohmann::json guide_state(const GuideWindow& w, const GuideEvents& events) {
    nlohmann::json frame = nullptr;
    if (w.exists && w.exists() && w.scale_factor && w.frame) {
        auto scale = w.scale_factor();
        auto rect = scale ? w.frame() : Result<ScreenRect>(fail("no scale factor"));
        if (scale && rect) {
            const double s = static_cast<double>(*scale);
            const auto logical = [s](int v) {
                const double d = static_cast<double>(v) / s;
                return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
            };
            const auto visible = w.visible ? w.visible() : std::nullopt;
            frame = nlohmann::json{{"visible", visible.value_or(false)},
                                   {"x", logical(rect->x)},
                                   {"y", logical(rect->y)},
                                   {"w", logical(rect->width)},
                                   {"h", logical(rect->height)},
                                   {"web", nullptr}};
        }
    }
    return nlohmann::json{{"frame", std::move(frame)}, {"presses", events.copy()}};
}

std::optional<std::string> attachment_from_body(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("attachment");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace tarnwick::gui::e2e
