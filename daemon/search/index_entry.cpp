#include "daemon/search/index_entry.h"

#include <nlohmann/json.hpp>

namespace tarnwick::search {

Result<IndexEntry> read_index_entry(const db::Statement& row) {
    IndexEntry e;
    e.id = TW_TRY(row.int64(0));
    e.topic = TW_TRY(row.text(1));
    if (auto ent = TW_TRY(row.opt_text(2)); ent && !ent->empty()) {
        std::string_view rest = *ent;
        while (true) {
            auto semi = rest.find(';');
            e.entities.emplace_back(rest.substr(0, semi));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    e.domain = TW_TRY(row.opt_text(3));
    auto ids = nlohmann::json::parse(TW_TRY(row.text(4)), nullptr, false);
    if (ids.is_array()) {
        std::vector<std::string> out;
        bool all_text = true;
        for (const auto& v : ids) {
            if (!v.is_string()) {
                all_text = false;
                break;
            }
            out.push_back(v.get<std::string>());
        }
        if (all_text) e.snapshot_ids = std::move(out);
    }
    e.created_at = TW_TRY(row.int64(5));
    return e;
}

Result<std::vector<IndexEntry>> search_index_entries(db::Connection& c, std::string_view match_text,
                                                     std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT ie.id, ie.topic, ie.entities, ie.domain, ie.snapshot_ids, ie.created_at "
        "FROM index_fts JOIN index_entries ie ON ie.id = index_fts.rowid "
        "WHERE index_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
    TW_TRY(st.bind_all(match_text, limit));
    std::vector<IndexEntry> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(read_index_entry(st)));
    return out;
}

}  // namespace tarnwick::search
