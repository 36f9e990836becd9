#include "daemon/style/rules_view.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/writing/style_blocks.h"
#include "daemon/style/rule_check.h"

namespace tarnwick::style {

namespace {

using nlohmann::json;

enum class Tier { stated, learned, observed };

struct TierSpec {
    Tier tier;
    const char* source;
    std::size_t global_cap;
};
constexpr TierSpec kTiers[] = {{Tier::stated, "stated", 4}, {Tier::learned, "learned", 6}, {Tier::observed, "observed", 0}};

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Newest first; of equal times the higher id first.
void sort_newest(std::vector<std::pair<const StyleNote*, json>>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.first->updated_at != b.first->updated_at) return a.first->updated_at > b.first->updated_at;
        return a.first->note_id > b.first->note_id;
    });
}

json to_array(std::vector<std::pair<const StyleNote*, json>>& rows) {
    sort_newest(rows);
    json out = json::array();
    for (auto& [n, j] : rows) out.push_back(std::move(j));
    return out;
}

json tier_json(const std::vector<StyleNote>& notes, const TierSpec& t, const std::vector<std::string>& filter,
               const std::optional<std::string>& group) {
    std::vector<const StyleNote*> tier;
    for (const auto& n : notes)
        if (n.source == t.source) tier.push_back(&n);
    std::vector<style_blocks::NoteView> views;
    views.reserve(tier.size());
    for (auto* n : tier) views.push_back({n->surface, n->bullet, n->updated_at});
    const style_blocks::Addressee nobody;

    std::set<std::size_t> rendered;
    if (t.tier != Tier::observed) {
        for (const auto& s : style_blocks::select_notes(views, filter, nobody, t.global_cap).notes) rendered.insert(s.index);
    } else if (!filter.empty()) {
        std::vector<std::size_t> matched;
        auto it = style_blocks::matching_notes(views, filter, nobody);
        while (auto i = it.next()) matched.push_back(*i);
        if (matched.size() > style_blocks::kSurfaceCap) {
            std::stable_sort(matched.begin(), matched.end(), [&](std::size_t a, std::size_t b) {
                return style_blocks::newer_first(views[a].updated_at, a, views[b].updated_at, b);
            });
            matched.resize(style_blocks::kSurfaceCap);
        }
        rendered.insert(matched.begin(), matched.end());
    }

    std::vector<std::pair<const StyleNote*, json>> shown, left_out;
    for (std::size_t i = 0; i < tier.size(); ++i) {
        const StyleNote& n = *tier[i];
        const std::string surface = style_blocks::normalize_surface(n.surface);
        if (group && surface != *group) continue;
        if (rendered.contains(i)) {
            shown.emplace_back(&n, rule_view_json(n, std::nullopt));
            continue;
        }
        const bool applies =
            contains(filter, surface) || (t.tier != Tier::observed && surface == style_blocks::kAllSurfaces);
        if (!applies) continue;
        const char* why = style_blocks::scope_applies(n.bullet, nobody) ? "over_budget" : "person_scoped";
        left_out.emplace_back(&n, rule_view_json(n, std::string(why)));
    }
    json out = json::object();
    out["rendered"] = to_array(shown);
    if (t.tier != Tier::observed) {
        out["stored_not_rendered"] = to_array(left_out);
        out["budget"] = json{{"surface", style_blocks::kSurfaceCap}, {"global", t.global_cap}};
    }
    return out;
}

json group_json(const std::vector<StyleNote>& notes, const std::vector<std::string>& filter,
                const std::optional<std::string>& group) {
    json out = json::object();
    for (const auto& t : kTiers) out[t.source] = tier_json(notes, t, filter, group);
    return out;
}

}  // namespace

json rule_view_json(const StyleNote& n, const std::optional<std::string>& why) {
    json j{{"note_id", n.note_id}, {"surface", n.surface}, {"bullet", n.bullet},
           {"updated_at", n.updated_at}, {"kind", n.kind}, {"has_check", n.spec && deserialize_spec(*n.spec).has_value()}};
    if (why) j["why"] = *why;
    return j;
}

json style_rules_json(const std::vector<StyleNote>& notes, const std::vector<std::string>& surfaces) {
    if (surfaces.empty()) {
        std::set<std::string> distinct;
        for (const auto& n : notes) distinct.insert(style_blocks::normalize_surface(n.surface));
        json groups = json::array();
        for (const auto& s : distinct) {
            std::vector<std::string> filter;
            if (s != style_blocks::kAllSurfaces) filter.push_back(s);
            json g = group_json(notes, filter, s);
            g["surface"] = s;
            groups.push_back(std::move(g));
        }
        return json{{"surfaces", std::move(groups)}};
    }
    std::vector<std::string> filter;
    std::string joined;
    for (const auto& s : surfaces) {
        filter.push_back(style_blocks::normalize_surface(s));
        joined += (joined.empty() ? "" : ",") + filter.back();
    }
    json g = group_json(notes, filter, std::nullopt);
    g["surface"] = joined;
    return g;
}

}  // namespace tarnwick::style
