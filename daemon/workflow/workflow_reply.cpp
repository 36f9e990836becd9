#include "daemon/workflow/workflow_reply.h"

#include <algorithm>
#include <limits>
#include <set>
#include <nlohmann/json.hpp>

namespace tarnwick::workflow {

namespace {

using nlohmann::json;

std::unexpected<Error> bad(const std::string& m) { return fail(m, "workflow_reply"); }

Result<std::string> as_text(const json& v, const char* field) {
    if (!v.is_string()) return bad(std::string("invalid type for field `") + field + "`, expected a string");
    return v.get<std::string>();
}

Result<std::vector<std::string>> as_texts(const json& v, const char* field) {
    if (!v.is_array()) return bad(std::string("invalid type for field `") + field + "`, expected a list");
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(TW_TRY(as_text(e, field)));
    return out;
}

Result<Section> read_section(const json& v) {
    Section s;
    if (v.is_array()) {
        if (v.empty()) return bad("invalid length 0, expected record Section with 2 elements");
        if (v.size() > 2) return bad("invalid length " + std::to_string(v.size()) + ", expected record Section with 2 elements");
        s.heading = TW_TRY(as_text(v[0], "heading"));
        if (v.size() > 1) s.items = TW_TRY(as_texts(v[1], "items"));
        return s;
    }
    if (!v.is_object()) return bad("invalid type for a section, expected record Section");
    if (!v.contains("heading")) return bad("missing field `heading`");
    s.heading = TW_TRY(as_text(v["heading"], "heading"));
    if (v.contains("items")) s.items = TW_TRY(as_texts(v["items"], "items"));
    return s;
}

Result<void> read_field(Proposal& p, std::size_t i, const json& v) {
    switch (i) {
        case 0: p.name = TW_TRY(as_text(v, "name")); break;
        case 1: p.excerpt = TW_TRY(as_text(v, "excerpt")); break;
        case 2: p.apps = TW_TRY(as_texts(v, "apps")); break;
        case 3: p.frequency_label = TW_TRY(as_text(v, "frequency_label")); break;
        case 4:
            if (!v.is_number()) return bad("invalid type for field `confidence`, expected a number");
            p.confidence = v.get<double>();
            break;
        case 5:
            if (!v.is_array()) return bad("invalid type for field `body`, expected a list");
            for (const auto& s : v) p.body.push_back(TW_TRY(read_section(s)));
            break;
    }
    return {};
}

}  // namespace

Result<Proposal> read_proposal(std::string_view text) {
    // Duplicate keys are found while parsing: the JSON value keeps only one.
    std::vector<std::set<std::string>> seen;
    std::string duplicate;
    auto cb = [&](int, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::object_start) seen.emplace_back();
        else if (ev == json::parse_event_t::object_end) seen.pop_back();
        else if (ev == json::parse_event_t::key && !seen.empty()) {
            std::string k = parsed.get<std::string>();
            if (k == "frequency") k = "frequency_label";
            if (!seen.back().insert(k).second && duplicate.empty()) duplicate = k;
        }
        return true;
    };
    json v;
    try {
        v = json::parse(text.begin(), text.end(), cb);
    } catch (const json::exception& e) {
        return bad(e.what());
    }
    if (!duplicate.empty()) return bad("duplicate field `" + duplicate + "`");
    Proposal p;
    if (v.is_array()) {
        if (v.empty()) return bad("invalid length 0, expected record Proposal with 6 elements");
        if (v.size() > 6) return bad("invalid length " + std::to_string(v.size()) + ", expected record Proposal with 6 elements");
        for (std::size_t i = 0; i < v.size(); ++i) TW_TRY(read_field(p, i, v[i]));
        return p;
    }
    if (!v.is_object()) return bad("invalid type, expected record Proposal");
    if (!v.contains("name")) return bad("missing field `name`");
    const char* keys[] = {"name", "excerpt", "apps", "frequency_label", "confidence", "body"};
    for (std::size_t i = 0; i < 6; ++i) {
        if (v.contains(keys[i])) TW_TRY(read_field(p, i, v[keys[i]]));
        else if (i == 3 && v.contains("frequency")) TW_TRY(read_field(p, i, v["frequency"]));
    }
    return p;
}

std::int64_t TimelineEntry::sort_ms() const {
    if (kind == Kind::event) return time;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max() / 1000;
    return std::clamp(time, -max, max) * 1000;
}

void order_timeline(std::vector<TimelineEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TimelineEntry& a, const TimelineEntry& b) { return a.sort_ms() < b.sort_ms(); });
}

}  // namespace tarnwick::workflow
