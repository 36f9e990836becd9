// The specific names of every wiki page (titles and aliases), lower-cased
// once and kept between searches, so that finding the page a query names
// costs a few lookups per word of the query instead of a read of every page.
// The table is rebuilt whenever the wiki changed since it was built; a
// search never sees an answer that differs from reading every page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/unicode.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/wiki.h"

namespace tarnwick::search {

// Calls `f` with the title, then with each comma-separated alias, trimmed.
template <class F>
void for_each_page_name(std::string_view title, std::string_view aliases, F&& f) {
    f(title);
    std::size_t from = 0;
    while (from <= aliases.size()) {
        const std::size_t comma = aliases.find(',', from);
        const std::size_t end = comma == std::string_view::npos ? aliases.size() : comma;
        f(text::trim_ws(aliases.substr(from, end - from)));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
}

class WikiNameTable {
public:
    // The page whose title or one of whose aliases `lowered` (a lower-cased
    // text) names as a whole word, as `wiki_page_named_in_text` finds it:
    // longest name first, then the most recently seen page.
    Result<std::optional<db::WikiPage>> page_named_in_text(db::Connection& c, std::string_view lowered);

private:
    struct Name {
        std::string lowered;
        std::size_t size = 0;  // of the name as written
    };
    struct Page {
        std::string slug;
        std::int64_t last_seen = 0;
        std::vector<Name> names;  // the specific ones only
    };
    struct Table {
        // What the wiki looked like when the table was read; none when it
        // cannot be told, and then the table is never reused.
        std::optional<std::string> version;
        std::vector<Page> pages;  // in the order a read of every page gives
        std::unordered_map<std::string, std::vector<std::uint32_t>> by_name;  // lowered name -> pages
        std::vector<std::size_t> lengths;  // distinct lengths of lowered names
    };

    static Result<std::optional<std::string>> wiki_version(db::Connection& c);
    static Result<std::shared_ptr<const Table>> read_table(db::Connection& c, std::optional<std::string> version);

    Mutex mu_;
    std::shared_ptr<const Table> table_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::search
