#include "daemon/db/wiki_mention.h"

#include <nlohmann/json.hpp>

#include "base/json_list.h"
#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/wiki.h"
#include "daemon/db/wiki_lists.h"

namespace tarnwick::wiki {

namespace {

std::string no_semicolons(std::string_view s) {
    std::string out(text::trim_ws(s));
    for (char& ch : out)
        if (ch == ';') ch = ',';
    return out;
}

std::vector<std::string> split_aliases(std::string_view stored) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= stored.size()) {
        const auto end = std::min(stored.find(';', at), stored.size());
        std::string part(text::trim_ws(stored.substr(at, end - at)));
        if (!part.empty()) out.push_back(std::move(part));
        at = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ";" : "") + v[i];
    return out;
}

Result<std::optional<std::string>> slug_by_name(db::Connection& c, std::string_view key) {
    auto st = TW_TRY(c.cached("SELECT slug FROM wiki_pages\n                  WHERE lower(title) = ?1\n"
                              "                     OR (';' || lower(aliases) || ';') LIKE '%;' || ?1 || ';%'\n"
                              "                  LIMIT 1"));
    TW_TRY(st.bind_all(key));
    if (!TW_TRY(st.step())) return std::optional<std::string>();
    return std::optional<std::string>(TW_TRY(st.text(0)));
}

}  // namespace

Result<std::optional<std::string>> record_mention(db::Connection& c, const WikiMention& m, std::int64_t now) {
    const std::string name(text::trim_ws(m.name));
    if (name.empty()) return std::optional<std::string>();
    const std::string slug0 = slugify(name);
    std::optional<std::string> target;
    if (!slug0.empty()) {
        auto st = TW_TRY(c.cached("SELECT slug FROM wiki_pages WHERE slug = ?1"));
        TW_TRY(st.bind_all(slug0));
        if (TW_TRY(st.step())) target = TW_TRY(st.text(0));
    }
    if (!target) {
        std::vector<std::string> candidates{m.name};
        candidates.insert(candidates.end(), m.aliases.begin(), m.aliases.end());
        for (const auto& cand : candidates) {
            const std::string key = text::to_lower(no_semicolons(cand));
            if (key.empty()) continue;
            if ((target = TW_TRY(slug_by_name(c, key)))) break;
        }
    }
    if (!target) {
        if (slug0.empty()) return std::optional<std::string>();
        target = slug0;
    }
    std::vector<std::string> links;
    for (const auto& r : m.related) {
        std::string s = slugify(r);
        if (!s.empty() && s != *target) links.push_back(std::move(s));
    }
    std::vector<std::string> aliases{name};
    for (const auto& a : m.aliases) {
        std::string clean = no_semicolons(a);
        if (!clean.empty()) aliases.push_back(std::move(clean));
    }

    auto row = TW_TRY(c.cached("SELECT aliases, links, snapshot_ids, mention_count FROM wiki_pages WHERE slug = ?1"));
    TW_TRY(row.bind_all(*target));
    const auto l = log::get("tarnwick_d::db::wiki");
    if (TW_TRY(row.step())) {
        std::vector<std::string> stored_aliases = split_aliases(TW_TRY(row.text(0)));
        std::vector<std::string> stored_links = json_text_list(TW_TRY(row.text(1)));
        std::vector<std::string> ids = json_text_list(TW_TRY(row.text(2)));
        const std::int64_t count = TW_TRY(row.int64(3));
        TW_TRY(row.reset());
        merge_name_list(stored_aliases, aliases, 24);
        merge_name_list(stored_links, links, 64);
        merge_snapshot_ids(ids, m.snapshot_ids);
        auto up = TW_TRY(c.cached("UPDATE wiki_pages\n                SET aliases = ?1, links = ?2, snapshot_ids = ?3,\n"
                                  "                    mention_count = ?4, last_seen = ?5, is_dirty = 1, updated_at = ?5\n"
                                  "              WHERE slug = ?6"));
        TW_TRY(up.bind_all(join(stored_aliases), nlohmann::json(stored_links).dump(), nlohmann::json(ids).dump(),
                           count + 1, now, *target));
        TW_TRY(up.run());
        l.debug("Wiki mention merged slug={}", *target);
        return target;
    }
    TW_TRY(row.reset());
    std::vector<std::string> new_aliases, ids;
    merge_name_list(new_aliases, aliases, 24);
    merge_snapshot_ids(ids, m.snapshot_ids);
    auto ins = TW_TRY(c.cached("INSERT INTO wiki_pages\n                (slug, page_type, title, aliases, summary, body, links, "
                               "snapshot_ids,\n                 mention_count, first_seen, last_seen, is_dirty, updated_at)\n"
                               "             VALUES (?1, ?2, ?3, ?4, '', '', ?5, ?6, 1, ?7, ?7, 1, ?7)"));
    TW_TRY(ins.bind_all(*target, m.page_type, name, join(new_aliases), nlohmann::json(links).dump(),
                        nlohmann::json(ids).dump(), now));
    TW_TRY(ins.run());
    l.debug("Wiki page created slug={}", *target);
    return target;
}

}  // namespace tarnwick::wiki
