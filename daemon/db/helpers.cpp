#include "daemon/db/helpers.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tarnwick::db {
Result<std::vector<RecentOutputRow>> read_recent_output_rows(Statement& st) {
    std::vector<RecentOutputRow> out;
    while (TW_TRY(st.step())) {
        RecentOutputRow r;
        r.app = TW_TRY(st.text(0));
        r.output = TW_TRY(st.text(1));
        r.sent_text = TW_TRY(st.opt_text(2));
        r.send_grade = TW_TRY(st.opt_text(3));
        r.sent_at = TW_TRY(st.opt_int64(4));
        r.created_at = TW_TRY(st.int64(5));
        r.verdict = TW_TRY(st.opt_text(6));
        out.push_back(std::move(r));
    }
    return out;
}
}  // namespace tarnwick::db

namespace tarnwick::wiki {
void push_unique_match(const std::vector<std::string>& excluded, std::vector<WikiPageMatch>& out, WikiPageMatch m) {
    if (std::find(excluded.begin(), excluded.end(), m.slug) != excluded.end()) return;
    for (const auto& o : out)
        if (o.slug == m.slug) return;
    out.push_back(std::move(m));
}
}  // namespace tarnwick::wiki

namespace tarnwick::nudges {
void strip_navigation_members(nlohmann::json& v) {
    if (v.is_array()) {
        for (auto& e : v) strip_navigation_members(e);
    } else if (v.is_object()) {
        v.erase("historical_summaries_for_navigation");
        v.erase("navigation_only");
        for (auto& [k, e] : v.items()) strip_navigation_members(e);
    }
}
}  // namespace tarnwick::nudges

namespace tarnwick::clipboard {
bool is_edge_punctuation(char32_t c) {
    switch (c) {
        case U'"': case U'\'': case U'(': case U')': case U',': case U'.': case U';':
        case U'<': case U'>': case U'[': case U']': case U'`': case U'{': case U'}':
            return true;
        default:
            return false;
    }
}
}  // namespace tarnwick::clipboard
