#include "daemon/search/wiki_names.h"

#include <algorithm>
#include <functional>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::search {

namespace {

bool alphanumeric_at(std::string_view s, std::size_t i) { return text::is_alphanumeric(text::decode_at(s, i).cp); }

// Whether the character that ends just before byte `at` is alphanumeric.
bool alphanumeric_before(std::string_view s, std::size_t at) {
    std::size_t b = at - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    return alphanumeric_at(s, b);
}

// wiki::contains_word for a name already lower-cased, occurrence by
// occurrence as it looks (an occurrence that fails its boundaries is skipped
// as a whole), so that both always agree.
bool contains_lowered_word(std::string_view hay, std::string_view n) {
    if (n.empty()) return false;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = hay.find(n, from);
        if (at == std::string_view::npos) return false;
        const bool before_ok = at == 0 || !alphanumeric_before(hay, at);
        const std::size_t end = at + n.size();
        const bool after_ok = end >= hay.size() || !alphanumeric_at(hay, end);
        if (before_ok && after_ok) return true;
        from = end;
    }
}

// The version of the wiki: the full-text index of the pages records every
// write to them (the triggers keep it in step with the table) in its
// structure record, whose write counter only grows; with the newest row id
// it tells whether any page was added, changed or removed.
constexpr const char* kVersionSql =
    "SELECT (SELECT block FROM wiki_fts_data WHERE id = 10), (SELECT max(rowid) FROM wiki_pages)";

}  // namespace

Result<std::optional<std::string>> WikiNameTable::wiki_version(db::Connection& c) {
    // Whatever keeps the version from being read (no such index) only means
    // the pages are read on every search, as without the table.
    auto st = c.cached(kVersionSql);
    if (!st) return std::optional<std::string>();
    auto row = st->step();
    if (!row || !*row) return std::optional<std::string>();
    auto block = st->blob(0);
    if (!block) return std::optional<std::string>();
    std::string version(block->begin(), block->end());
    version += '/';
    if (!st->is_null(1)) {
        auto newest = st->int64(1);
        if (!newest) return std::optional<std::string>();
        version += std::to_string(*newest);
    }
    return std::optional<std::string>(std::move(version));
}

Result<std::shared_ptr<const WikiNameTable::Table>> WikiNameTable::read_table(db::Connection& c,
                                                                              std::optional<std::string> version) {
    auto t = std::make_shared<Table>();
    t->version = std::move(version);
    auto st = TW_TRY(c.cached("SELECT slug, title, aliases, last_seen FROM wiki_pages"));
    while (TW_TRY(st.step())) {
        Page p;
        p.slug = TW_TRY(st.text(0));
        const std::string_view title = TW_TRY(st.text_view(1));
        const std::string_view aliases = TW_TRY(st.text_view(2));
        p.last_seen = TW_TRY(st.int64(3));
        auto keep = [&](std::string_view name) {
            if (!wiki::name_is_specific(name)) return;
            std::string lowered = text::to_lower(name);
            if (!lowered.empty()) p.names.push_back(Name{std::move(lowered), name.size()});
        };
        for_each_page_name(title, aliases, keep);
        if (p.names.empty()) continue;
        const auto index = static_cast<std::uint32_t>(t->pages.size());
        for (const auto& n : p.names) {
            t->by_name[n.lowered].push_back(index);
            t->lengths.push_back(n.lowered.size());
        }
        t->pages.push_back(std::move(p));
    }
    std::sort(t->lengths.begin(), t->lengths.end());
    t->lengths.erase(std::unique(t->lengths.begin(), t->lengths.end()), t->lengths.end());
    return std::shared_ptr<const Table>(std::move(t));
}

Result<std::optional<db::WikiPage>> WikiNameTable::page_named_in_text(db::Connection& c, std::string_view lowered) {
    auto version = TW_TRY(wiki_version(c));
    std::shared_ptr<const Table> t;
    {
        MutexLock lock(mu_);
        if (version && table_ && table_->version == version) t = table_;
    }
    if (!t) {
        // Read after the version: a page written in between makes the next
        // search read the pages again, never keeps an old page.
        t = TW_TRY(read_table(c, version));
        MutexLock lock(mu_);
        if (t->version) table_ = t;
    }

    // Every name the text holds at word boundaries is one of its pieces
    // that starts and ends at a boundary; only lengths some name has are
    // looked up. Each page found is then checked as a read of every page
    // would check it.
    std::vector<std::uint32_t> found;
    const std::size_t size = lowered.size();
    for (std::size_t at = 0; at < size; ++at) {
        if (at > 0 && alphanumeric_before(lowered, at)) continue;
        for (const std::size_t len : t->lengths) {
            if (at + len > size) break;
            if (at + len < size && alphanumeric_at(lowered, at + len)) continue;
            if (auto it = t->by_name.find(std::string(lowered.substr(at, len))); it != t->by_name.end())
                found.insert(found.end(), it->second.begin(), it->second.end());
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());

    std::vector<db::NameMatch> candidates;
    for (const auto index : found) {
        const Page& p = t->pages[index];
        std::size_t matched = 0;
        for (const auto& n : p.names)
            if (contains_lowered_word(lowered, n.lowered)) matched = std::max(matched, n.size);
        if (matched > 0) candidates.push_back(db::NameMatch{matched, p.last_seen, p.slug});
    }
    if (candidates.empty()) return std::optional<db::WikiPage>();
    db::sort_name_matches(candidates);
    return db::wiki_page_by_slug(c, candidates.front().slug);
}

}  // namespace tarnwick::search
