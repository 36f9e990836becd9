#include "daemon/commands/scorecard.h"

#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/unicode.h"
#include "daemon/capture/loop.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::scorecard {

namespace {

constexpr std::array<std::string_view, 39> kStopWords = {
    "the",  "this",  "that", "today", "yesterday", "open", "close", "last", "first", "new",
    "running", "warn", "type", "all", "send", "reply", "search", "settings", "home", "back",
    "next", "prev", "done", "save", "edit", "view", "file", "menu", "more", "show",
    "hide", "code", "phase", "note", "before", "after", "link", "post", "uri"};

bool stop_word(std::string_view w) {
    return std::any_of(kStopWords.begin(), kStopWords.end(), [&](std::string_view s) { return text::iequals_ascii(w, s); });
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < s.size();) out.push_back(text::next_code_point(s, pos));
    return out;
}

bool is_alpha(char32_t c) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
bool is_upper(char32_t c) { return utf8proc_isupper(static_cast<utf8proc_int32_t>(c)); }
bool is_lower(char32_t c) { return utf8proc_islower(static_cast<utf8proc_int32_t>(c)); }

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        // Words end at white space.
        while (pos < s.size()) {
            std::size_t next = pos;
            const char32_t c = text::next_code_point(s, next);
            if (text::is_white_space(c)) break;
            pos = next;
        }
        if (pos > start) out.push_back(s.substr(start, pos - start));
        while (pos < s.size()) {
            std::size_t next = pos;
            const char32_t c = text::next_code_point(s, next);
            if (!text::is_white_space(c)) break;
            pos = next;
        }
    }
    return out;
}

// The integer of the first row's first column; 0 on any failure.
std::int64_t count(db::Connection& c, const char* sql) {
    auto st = c.prepare(sql);
    if (!st) return 0;
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return 0;
    return st->int64(0).value_or(0);
}

std::vector<std::string> person_names(db::Connection& c, const char* table, const char* name_col, const char* type_col) {
    std::vector<std::string> out;
    auto st = c.prepare(fmt::format("SELECT {} FROM {} WHERE {} = 'person'", name_col, table, type_col));
    if (!st) return out;
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        if (st->column_type(0) != SQLITE_TEXT) continue;
        if (auto t = st->text(0)) out.push_back(std::move(*t));
    }
    return out;
}

double share(std::size_t part, std::size_t whole) { return whole == 0 ? 0.0 : part * 100.0 / whole; }

}  // namespace

bool likely_junk_person(std::string_view name) {
    const std::string_view t = text::trim_ws(name);
    if (t.empty()) return true;
    const auto ws = words(t);
    if (ws.size() == 1) {
        const auto cps = code_points(ws[0]);
        if (std::none_of(cps.begin(), cps.end(), is_alpha)) return true;
        if (cps.size() < 4) return true;
        if (std::none_of(cps.begin(), cps.end(), is_upper)) return true;
        if (std::none_of(cps.begin(), cps.end(), is_lower)) return true;
        return stop_word(ws[0]);
    }
    for (auto w : ws) {
        if (stop_word(w)) return true;
        std::size_t pos = 0;
        const char32_t first = text::next_code_point(w, pos);
        if (is_lower(first)) return true;
    }
    return false;
}

Result<void> run(const std::filesystem::path& db_path, std::ostream& out) {
    std::error_code ec;
    (void)std::filesystem::status(db_path, ec);
    if (ec || !std::filesystem::exists(db_path, ec)) {
        out << fmt::format("No database at {} \xE2\x80\x94 nothing to score yet.\n", db_path.string());
        return {};
    }
    auto opened = db::Connection::open(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened) {
        Error e = std::move(opened).error();
        e.context(fmt::format("opening {} read-only", db_path.string()));
        return fail(std::move(e));
    }
    db::Connection c = std::move(*opened);
    out << "\n=== Tarnwick memory scorecard ===\n" << fmt::format("db: {}\n\n", db_path.string());
    out.flush();

    // CAPTURE SNR
    std::uint64_t total = 0, noise = 0, chrome_n = 0, self_n = 0, title_only_n = 0;
    double noise_seconds = 0, lock_seconds = 0;
    {
        TW_TRY(db::each_snapshot_duration(c, [&](const db::Snapshot& s) {
            const std::string& app = s.app;
            const std::string& title = s.window_title;
            const std::string& content = s.content;
            const double dur = s.duration_s;
            ++total;
            const bool chrome = capture::is_system_chrome(app);
            const bool self = text::iequals_ascii(app, "tarnwick");
            const std::string_view body = text::trim_ws(content);
            const bool title_only =
                body.empty() || text::iequals_ascii(body, text::trim_ws(app)) || text::iequals_ascii(body, text::trim_ws(title));
            if (capture::is_lock_screen(app)) lock_seconds += dur;
            chrome_n += chrome;
            self_n += self;
            title_only_n += title_only;
            if (chrome || self || title_only) {
                ++noise;
                noise_seconds += dur;
            }
        }));
    }
    out << "CAPTURE SNR (snapshots)\n"
        << fmt::format("  total snapshots           {}\n", total)
        << fmt::format("  noise the new filters drop {}  ({:.1f}% of store)\n", noise, share(noise, total))
        << fmt::format("    \xC2\xB7 system chrome apps    {}\n", chrome_n)
        << fmt::format("    \xC2\xB7 Tarnwick self-window  {}\n", self_n)
        << fmt::format("    \xC2\xB7 title-only / empty    {}\n", title_only_n)
        << fmt::format("  dwell time on noise        {:.1f} h  (of which lock screen {:.1f} h)\n", noise_seconds / 3600,
                       lock_seconds / 3600)
        << "  \xE2\x86\x92 going forward these are dropped at capture; the idle/lock gate also stops new lock-screen "
           "dwell.\n\n";

    // ENTITY QUALITY
    out << "ENTITY QUALITY\n";
    const std::int64_t entities = count(c, "SELECT COUNT(*) FROM kg_entities");
    const auto names = person_names(c, "kg_entities", "name", "entity_type");
    const std::size_t junk = static_cast<std::size_t>(std::count_if(names.begin(), names.end(), likely_junk_person));
    std::vector<std::string> lowered;
    for (const auto& n : names) lowered.push_back(text::to_lower(n));
    std::sort(lowered.begin(), lowered.end());
    std::size_t fragments = 0;
    for (std::size_t i = 0; i + 1 < lowered.size(); ++i) {
        const std::string& a = lowered[i];
        const std::string& b = lowered[i + 1];
        if (text::char_count(a) > 3 && b.size() > a.size() && b.starts_with(a)) ++fragments;
    }
    const std::int64_t relations = count(c, "SELECT COUNT(*) FROM kg_relations");
    out << "  regex KG (legacy, internal candidate log)\n"
        << fmt::format("    entities {}   relations {}   person rows {}\n", entities, relations, names.size())
        << fmt::format("    likely-junk people        {}  ({:.0f}% of person rows)  [heuristic]\n", junk,
                       share(junk, names.size()))
        << fmt::format("    fragmented person rows    {}  (a name that's a prefix of a longer one, e.g. \"Ulvaren Hol\" "
                       "\xE2\x86\x92 \"Ulvaren Holmquade\")\n",
                       fragments);

    // LLM wiki
    const std::int64_t pages = count(c, "SELECT COUNT(*) FROM wiki_pages");
    if (pages == 0) {
        out << "  wiki: not populated yet \xE2\x80\x94 run the daemon so the hourly pass + backfill build it, then "
               "re-run --scorecard.\n\n";
    } else {
        const auto titles = person_names(c, "wiki_pages", "title", "page_type");
        const std::size_t wjunk = static_cast<std::size_t>(std::count_if(titles.begin(), titles.end(), likely_junk_person));
        double aliases = 0;
        if (auto st = c.prepare("SELECT AVG(LENGTH(aliases) - LENGTH(REPLACE(aliases, ';', '')) + 1.0) FROM wiki_pages "
                                "WHERE page_type = 'person' AND aliases <> ''")) {
            if (auto row = st->step(); row && *row && !st->is_null(0)) aliases = st->real(0).value_or(0);
        }
        out << "  LLM wiki (surfaced layer)\n" << fmt::format("    pages {}  (", pages);
        if (auto st = c.prepare("SELECT page_type, COUNT(*) FROM wiki_pages GROUP BY page_type ORDER BY COUNT(*) DESC")) {
            bool first = true;
            while (true) {
                auto row = st->step();
                if (!row || !*row) break;
                auto type = st->text(0);
                auto n = st->int64(1);
                if (!type || !n) continue;
                out << (first ? "" : ", ") << fmt::format("{} {}", *type, *n);
                first = false;
            }
        }
        out << ")\n"
            << fmt::format("    likely-junk people        {}  ({:.0f}% of {} person pages)  [same heuristic]\n", wjunk,
                           share(wjunk, titles.size()), titles.size())
            << fmt::format("    avg aliases / person page {:.1f}  (resolution: fragments collapse into aliases, not new "
                           "pages)\n",
                           aliases)
            << "\n";
    }

    // COVERAGE
    out << "COVERAGE\n"
        << fmt::format("  chronicle entries   {}  (hour {}, day {})\n", count(c, "SELECT COUNT(*) FROM chronicle"),
                       count(c, "SELECT COUNT(*) FROM chronicle WHERE level='hour'"),
                       count(c, "SELECT COUNT(*) FROM chronicle WHERE level='day'"))
        << fmt::format("  salient flags       {}  (open follow-ups {})\n", count(c, "SELECT COUNT(*) FROM salient_flags"),
                       count(c, "SELECT COUNT(*) FROM salient_flags WHERE status='open' AND kind IN "
                                "('COMMITMENT','BLOCKER','QUESTION','TODO')"))
        << fmt::format("  chat turns          {}  (user {})\n", count(c, "SELECT COUNT(*) FROM chat_turns"),
                       count(c, "SELECT COUNT(*) FROM chat_turns WHERE role='user'"))
        << "\n";
    out.flush();
    return {};
}

}  // namespace tarnwick::scorecard
