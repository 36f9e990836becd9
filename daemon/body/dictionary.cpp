#include "daemon/body/dictionary.h"

#include <filesystem>
#include <limits>
#include <thread>
#include <unordered_set>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "core/settings/identity.h"
#include "core/text/body_rows.h"
#include "daemon/db/body_rows.h"
#include "daemon/db/checks.h"
#include "daemon/db/db.h"
#include "daemon/db/disk_space.h"
#include "daemon/db/new_file.h"

namespace tarnwick::body {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::body");
    return l;
}

constexpr std::int64_t kMinSnapshots = 30;
constexpr std::size_t kSample = 400;
constexpr double kGrowth = 1.25;
constexpr std::int64_t kMaxFitAge = 604800;
constexpr std::int64_t kBackfillPage = 500;
constexpr std::int64_t kTemplateSample = 160;
constexpr std::size_t kMinTemplateGroup = 4;

const redact::Redactor& redactor() {
    return *redact::Redactor::shared(true);
}

}  // namespace

std::optional<std::string> BodyState::user_name() const {
    ReaderLock l(name_mu_);
    return user_name_;
}

void BodyState::set_user_name(std::string_view name) {
    WriterLock l(name_mu_);
    const auto t = text::trim_ws(name);
    if (t.empty())
        user_name_.reset();
    else
        user_name_ = std::string(t);
}

std::shared_ptr<const DictionaryEntry> BodyState::cached(const std::string& surface) const {
    ReaderLock l(cache_mu_);
    auto it = cache_.find(surface);
    if (it == cache_.end()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now < it->second->loaded_at || now - it->second->loaded_at < kDictionaryTtl) return it->second;
    return nullptr;
}

std::shared_ptr<const DictionaryEntry> BodyState::loaded(const std::string& surface) const {
    ReaderLock l(cache_mu_);
    auto it = cache_.find(surface);
    return it == cache_.end() ? nullptr : it->second;
}

void BodyState::publish(const std::string& surface, std::shared_ptr<const DictionaryEntry> entry) {
    WriterLock l(cache_mu_);
    cache_[surface] = std::move(entry);
}

void BodyState::forget(const std::string& surface) {
    WriterLock l(cache_mu_);
    cache_.erase(surface);
}

std::string body_surface(std::string_view app, const std::optional<std::string>& domain) {
    if (domain && !text::trim_ws(*domain).empty()) return *domain;
    return std::string(app);
}

Result<std::optional<DictionaryMeta>> read_dictionary_meta(db::Connection& c, std::string_view surface) {
    auto st = TW_TRY(c.prepare(
        "SELECT fit_seq, detector_v, n_contexts, n_frames, fitted_at FROM boilerplate_meta WHERE surface = ?1"));
    TW_TRY(st.bind_all(surface));
    if (!TW_TRY(st.step())) return std::optional<DictionaryMeta>();
    DictionaryMeta m;
    m.fit_seq = TW_TRY(st.int64(0));
    m.detector_v = static_cast<int>(TW_TRY(st.int64(1)));
    m.n_contexts = TW_TRY(st.int64(2));
    m.n_frames = TW_TRY(st.int64(3));
    m.fitted_at = TW_TRY(st.int64(4));
    return std::optional<DictionaryMeta>(m);
}

std::string surface_frames_query(const std::vector<std::string>& columns, std::optional<std::string> limit,
                                 bool before) {
    std::string inner, outer;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) {
            inner += ", ";
            outer += ", ";
        }
        inner += "s." + columns[i] + " AS c" + std::to_string(i);
        outer += "c" + std::to_string(i);
    }
    const std::string lim = limit ? " LIMIT " + *limit : std::string();
    // Rows older than (?3, ?4) in (captured_at, rowid) order only: the range
    // on captured_at keeps each branch on its index.
    const std::string older = before ? " AND s.captured_at <= ?3 AND (s.captured_at < ?3 OR s.rowid < ?4)" : "";
    auto branch = [&](const char* cond) {
        return "SELECT * FROM (SELECT " + inner + ", s.captured_at AS surface_ts, s.rowid AS surface_rowid FROM snapshots s\n    WHERE " +
               cond + older + " ORDER BY s.captured_at DESC, s.rowid DESC" + lim + ")";
    };
    return "SELECT " + outer + ", surface_ts, surface_rowid FROM (" + branch("s.domain = ?1 AND s.domain <> ''") +
           " UNION ALL " + branch("s.app = ?1 AND s.domain IS NULL") + " UNION ALL " +
           branch("s.app = ?1 AND s.domain = ''") + ")\n    ORDER BY surface_ts DESC, surface_rowid DESC" + lim;
}

std::vector<row_templates::RowTemplate> learn_surface_templates(const std::vector<std::string>& contents) {
    namespace rt = row_templates;
    using Rows = std::vector<std::vector<std::string>>;
    std::unordered_set<std::string> seen;
    std::map<std::string, Rows> groups;
    for (const auto& content : contents) {
        std::size_t start = 0;
        while (start <= content.size()) {
            auto end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            std::string_view line(content.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = end + 1;
            line = text::trim_ws(line);
            auto parts = rt::split_row_label(line);
            if (parts.size() < 3 || parts.size() > 14) continue;
            if (!seen.insert(std::string(line)).second) continue;
            groups[rt::shape_key(parts[0], 1)].push_back(std::move(parts));
        }
    }
    std::vector<rt::RowTemplate> list;
    for (auto& [key, rows] : groups) {
        if (rows.size() < kMinTemplateGroup) continue;
        std::map<std::size_t, Rows> by_width;
        for (auto& r : rows) by_width[r.size()].push_back(std::move(r));
        for (auto& [width, sub] : by_width) {
            if (sub.size() < kMinTemplateGroup) continue;
            if (auto t = rt::learn_row_template(sub)) {
                rt::merge_template(list, std::move(*t));
                continue;
            }
            std::map<std::string, Rows> by_two;
            for (auto& r : sub) {
                auto k = rt::shape_key(r[0], 2);
                by_two[std::move(k)].push_back(std::move(r));
            }
            for (auto& [k2, piece] : by_two)
                if (piece.size() >= kMinTemplateGroup)
                    if (auto t = rt::learn_row_template(piece)) rt::merge_template(list, std::move(*t));
        }
    }
    // Plausibility: one literal first part for every row and no phrase or
    // self row is more likely a list of one kind of item than a chat.
    std::set<std::string> literals;
    bool any_self = false, any_phrase = false;
    for (const auto& t : list) {
        any_self = any_self || t.is_self;
        for (const auto* slots : {&t.prefix, &t.suffix})
            for (const auto& s : *slots) any_phrase = any_phrase || s.kind == rt::Slot::Kind::Phrase;
        if (!t.is_self && t.prefix.front().kind == rt::Slot::Kind::Literal) literals.insert(t.prefix.front().text);
    }
    if (!any_self && !any_phrase && literals.size() < 2) return {};
    std::stable_sort(list.begin(), list.end(), [](const rt::RowTemplate& a, const rt::RowTemplate& b) {
        return a.prefix.size() + a.suffix.size() > b.prefix.size() + b.suffix.size();
    });
    return list;
}

bool warm_dictionary(BodyState& state, db::Db& db, std::string_view app, const std::optional<std::string>& domain) {
    const std::string surface = body_surface(app, domain);
    if (state.cached(surface)) return false;
    {
        MutexLock lock(state.in_flight_mu_);
        if (!state.in_flight_.insert(surface).second) return false;
    }
    struct Release {
        BodyState& s;
        const std::string& surface;
        ~Release() {
            MutexLock lock(s.in_flight_mu_);
            s.in_flight_.erase(surface);
        }
    } release{state, surface};
    load_dictionary(state, db, surface);
    return true;
}

std::shared_ptr<const DictionaryEntry> load_dictionary(BodyState& state, db::Db& db, const std::string& surface) {
    auto entry = std::make_shared<DictionaryEntry>();
    auto loaded = db.read([&](db::Connection& c) -> Result<void> {
        auto meta = TW_TRY(read_dictionary_meta(c, surface));
        if (!meta) {
            entry->body_v = kBodyVUnfitted;
            return {};
        }
        auto dict = std::make_shared<BodyDictionary>();
        auto st = TW_TRY(c.cached("SELECT kind, key, df FROM boilerplate_frags WHERE surface = ?1"));
        TW_TRY(st.bind_all(surface));
        while (TW_TRY(st.step())) {
            const std::string kind = TW_TRY(st.text(0));
            std::string key = TW_TRY(st.text(1));
            const double df = TW_TRY(st.real(2));
            if (kind == "exact")
                dict->exact.insert(std::move(key));
            else if (kind == "protect")
                dict->protect.insert(std::move(key));
            else if (kind == "boiler")
                dict->boiler[std::move(key)] = df;
            else
                logger().warn("unknown boilerplate_frags kind surface={} kind={}", surface, kind);
        }
        dict->n_contexts = static_cast<std::uint64_t>(meta->n_contexts);
        entry->dictionary = std::move(dict);
        entry->body_v = meta->fit_seq;
        return {};
    });
    std::vector<std::string> sample;
    auto sampled = db.read([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare(surface_frames_query({"content"}, std::string("?2"))));
        TW_TRY(st.bind_all(surface, kTemplateSample));
        // Templates keep parts of rows as their literal slots; like the
        // dictionary they are learned from redacted text.
        while (TW_TRY(st.step()))
            sample.push_back(redact::redact_text(redactor(), TW_TRY(st.opt_text(0)).value_or("")));
        return {};
    });
    if (sampled) {
        auto templates = learn_surface_templates(sample);
        if (!templates.empty())
            entry->templates = std::make_shared<const std::vector<row_templates::RowTemplate>>(std::move(templates));
    }
    if (!loaded) {
        entry->dictionary.reset();
        entry->body_v = kBodyVLoadFailed;
        logger().debug("body dictionary load failed (fail-soft): {} surface={}", loaded.error().message(), surface);
    }
    entry->loaded_at = std::chrono::steady_clock::now();
    std::shared_ptr<const DictionaryEntry> published = entry;
    state.publish(surface, published);
    return published;
}

Result<FitReport> fit_dictionaries(db::Db& db, BodyState& state, std::int64_t now, std::int64_t title_batch) {
    std::map<std::string, std::int64_t> census;
    // Both counts are read from indexes alone, never from the rows with
    // their text.
    census = TW_TRY(db.read([](db::Connection& c) { return db::snapshots_per_body_surface(c); }));
    FitReport report;
    for (const auto& [surface, count] : census) {
        if (count < kMinSnapshots) continue;
        ++report.surfaces;
        const auto meta = TW_TRY(db.read([&](db::Connection& c) { return read_dictionary_meta(c, surface); }));
        if (meta && meta->detector_v == kDetectorVersion &&
            static_cast<double>(meta->n_frames) * kGrowth > static_cast<double>(count) && now - meta->fitted_at <= kMaxFitAge)
            continue;
        // The sample: the most recent row of each title, newest first, then
        // repeats of titles. Titles are read a batch at a time until the
        // sample is full, so that a surface of a million rows holds no reader
        // for its whole list.
        std::unordered_set<std::string> titles;
        std::vector<std::int64_t> taken, aside;
        std::int64_t before_ts = std::numeric_limits<std::int64_t>::max();
        std::int64_t before_rowid = std::numeric_limits<std::int64_t>::max();
        for (bool more = true; more && taken.size() < kSample;) {
            std::vector<std::pair<std::int64_t, std::string>> rows;
            TW_TRY(db.read([&](db::Connection& c) -> Result<void> {
                auto st = TW_TRY(c.cached(surface_frames_query({"rowid", "window_title"}, std::string("?2"), true)));
                TW_TRY(st.bind_all(surface, title_batch, before_ts, before_rowid));
                while (TW_TRY(st.step())) {
                    rows.emplace_back(TW_TRY(st.int64(0)), TW_TRY(st.text(1)));
                    before_ts = TW_TRY(st.int64(2));
                    before_rowid = TW_TRY(st.int64(3));
                }
                return {};
            }));
            more = static_cast<std::int64_t>(rows.size()) == title_batch;
            for (const auto& [rowid, title] : rows) {
                if (titles.insert(text::to_lower(fold_digit_runs(normalize_line_key(title)))).second) {
                    if (taken.size() < kSample) taken.push_back(rowid);
                } else if (aside.size() < kSample) {
                    aside.push_back(rowid);
                }
            }
        }
        for (auto id : aside) {
            if (taken.size() >= kSample) break;
            taken.push_back(id);
        }
        std::vector<Sample> frames;
        TW_TRY(db.read([&](db::Connection& c) -> Result<void> {
            for (auto id : taken) {
                // The dictionary keeps lines of these texts; it is learned from
                // redacted text so that no secret that slipped into a stored
                // capture (redaction switched off at the time, an older row)
                // ends up in it.
                if (auto s = TW_TRY(db::snapshot_title_and_content(c, id)))
                    frames.push_back({redact::redact_text(redactor(), s->window_title),
                                      redact::redact_text(redactor(), s->content)});
            }
            return {};
        }));
        const BodyDictionary dict = fit_dictionary(frames);
        std::int64_t fit_seq = 0;
        TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
            const auto again = TW_TRY(read_dictionary_meta(c, surface));
            fit_seq = again ? again->fit_seq + 1 : 1;
            auto tx = TW_TRY(db::Transaction::begin(c));
            auto del = TW_TRY(c.prepare("DELETE FROM boilerplate_frags WHERE surface = ?1"));
            TW_TRY(del.bind_all(surface));
            TW_TRY(del.run());
            auto insert = [&](std::string_view kind, const std::string& key, double df) -> Result<void> {
                auto st = TW_TRY(c.cached(
                    "INSERT OR REPLACE INTO boilerplate_frags (surface, kind, key, df, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
                TW_TRY(st.bind_all(surface, kind, key, df, now));
                TW_TRY(st.run());
                return {};
            };
            for (const auto& [k, df] : dict.boiler) TW_TRY(insert("boiler", k, df));
            for (const auto& k : dict.exact) TW_TRY(insert("exact", k, 0.0));
            for (const auto& k : dict.protect) TW_TRY(insert("protect", k, 0.0));
            auto up = TW_TRY(c.prepare(
                "INSERT INTO boilerplate_meta (surface, fit_seq, detector_v, n_contexts, n_frames, fitted_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(surface) DO UPDATE SET fit_seq = excluded.fit_seq, "
                "detector_v = excluded.detector_v, n_contexts = excluded.n_contexts, n_frames = excluded.n_frames, "
                "fitted_at = excluded.fitted_at"));
            TW_TRY(up.bind_all(surface, fit_seq, std::int64_t{kDetectorVersion},
                               static_cast<std::int64_t>(dict.n_contexts), count, now));
            TW_TRY(up.run());
            return tx.commit();
        }));
        state.forget(surface);
        logger().debug("body dictionary fitted surface={} fit_seq={} boiler_keys={} contexts={}", surface, fit_seq,
                       dict.boiler.size(), dict.n_contexts);
        ++report.fitted;
    }
    return report;
}

DerivedBody body_for_text(BodyState& state, db::Db& db, std::string_view app, const std::optional<std::string>& domain,
                          std::string_view title, std::string_view text) {
    const std::string surface = body_surface(app, domain);
    auto entry = state.cached(surface);
    if (!entry) entry = load_dictionary(state, db, surface);
    auto lines = split_lines_owned(text);
    bool removed = false;
    if (entry->dictionary && !entry->dictionary->boiler.empty()) {
        const std::size_t before = lines.size();
        std::erase_if(lines, [&](const std::string& l) { return entry->dictionary->is_boilerplate_line(l); });
        removed = lines.size() != before;
    }
    const ChatSurface chat = state.chat_parsing ? chat_surface_of(app, domain) : ChatSurface::Other;
    auto rows = extract_message_rows(std::move(lines), chat, title, state.user_name(), entry->templates.get());
    DerivedBody out;
    out.body_v = entry->body_v;
    if (removed || rows.changed) {
        std::string joined;
        for (std::size_t i = 0; i < rows.lines.size(); ++i) {
            if (i) joined += '\n';
            joined += rows.lines[i];
        }
        if (!joined.empty() && joined != text) out.body = std::move(joined);
    }
    return out;
}

namespace {

// Rewrites, page by page in rowid order, every stored body whose version no
// longer matches its surface's fit.
Result<void> backfill(db::Db& db, BodyState& state, const SweepLimits& limits, SweepStats& stats) {
    const std::filesystem::path wal = db.path().string() + "-wal";
    std::int64_t last = 0;
    for (;;) {
        struct Row {
            std::int64_t rowid;
            std::string app, domain, title, content;
        };
        std::vector<Row> page;
        std::int64_t next = last;
        TW_TRY(db.read([&](db::Connection& c) -> Result<void> {
            // The out-of-date rows are found through the surface index; only
            // they are read.
            const auto rowids = TW_TRY(db::stale_body_rowids(c, last, static_cast<std::size_t>(kBackfillPage)));
            std::size_t bytes = 0;
            for (const auto rowid : rowids) {
                if (bytes >= limits.page_bytes) break;
                next = rowid;
                if (auto s = TW_TRY(db::snapshot_body_source(c, rowid))) {
                    page.push_back({rowid, std::move(s->app), s->domain.value_or(""), std::move(s->window_title),
                                    std::move(s->content)});
                    bytes += page.back().title.size() + page.back().content.size();
                }
            }
            return {};
        }));
        if (next == last) return {};
        last = next;
        std::vector<DerivedBody> bodies;
        for (const auto& r : page) {
            std::optional<std::string> domain;
            if (!r.domain.empty()) domain = r.domain;
            bodies.push_back(body_for_text(state, db, r.app, domain, r.title, r.content));
            ++stats.rows;
            if (bodies.back().body) ++stats.with_body;
        }
        TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(c));
            for (std::size_t i = 0; i < page.size(); ++i) {
                auto st = TW_TRY(c.cached("UPDATE snapshots SET body = ?1, body_v = ?2 WHERE rowid = ?3"));
                TW_TRY(st.bind_all(bodies[i].body, bodies[i].body_v, page[i].rowid));
                TW_TRY(st.run());
            }
            return tx.commit();
        }));
        ++stats.pages;
        std::error_code ec;
        if (const auto wal_bytes = std::filesystem::file_size(wal, ec); !ec && wal_bytes > limits.wal_bytes) {
            // Waits (within the busy timeout) for the searches in the log to
            // end, then starts it over; a checkpoint still busy is tried again
            // after the next page.
            const auto done = db.write([](db::Connection& c) { return db::wal_checkpoint_truncate(c); });
            if (!done) logger().warn("body sweep checkpoint failed: {}", done.error().message());
            else ++stats.checkpoints;
        }
        if (limits.page_pause.count() > 0) std::this_thread::sleep_for(limits.page_pause);
    }
}

// The bodies of most rows of a big store written into a new file: each
// out-of-date row's body derived as the in-place backfill derives it, the
// rest kept as they are.
Result<void> backfill_as_new_file(db::Db& db, BodyState& state, const SweepLimits& limits, SweepStats& stats) {
    std::optional<std::map<std::string, std::int64_t>> fits;
    db::RowRewrite plan;
    plan.table = "snapshots";
    plan.columns = {"body", "body_v"};
    plan.rewrite = [&](db::Connection& builder, db::Statement& row,
                       const db::ColumnIndex& at) -> Result<std::optional<std::vector<db::Value>>> {
        if (!fits) {
            fits.emplace();
            auto st = TW_TRY(builder.prepare("SELECT surface, fit_seq FROM main.boilerplate_meta WHERE fit_seq IS NOT NULL"));
            while (TW_TRY(st.step())) fits->emplace(TW_TRY(st.text(0)), TW_TRY(st.int64(1)));
        }
        const std::string app = TW_TRY(row.opt_text(at.at("app"))).value_or("");
        std::optional<std::string> domain = TW_TRY(row.opt_text(at.at("domain")));
        if (domain && domain->empty()) domain.reset();
        // The surface as the store's index spells it: a blank domain is
        // still a domain there.
        const std::string surface = domain ? *domain : app;
        const auto fit = fits->find(surface);
        const std::int64_t current = fit == fits->end() ? kBodyVUnfitted : fit->second;
        if (TW_TRY(row.int64(at.at("body_v"))) == current) return std::optional<std::vector<db::Value>>();
        const std::string title = TW_TRY(row.opt_text(at.at("window_title"))).value_or("");
        const std::string content = TW_TRY(row.opt_text(at.at("content"))).value_or("");
        DerivedBody b = body_for_text(state, db, app, domain, title, content);
        ++stats.rows;
        if (b.body) ++stats.with_body;
        std::vector<db::Value> out;
        out.emplace_back(b.body ? db::Value(std::move(*b.body)) : db::Value());
        out.emplace_back(db::Value(b.body_v));
        return std::optional<std::vector<db::Value>>(std::move(out));
    };
    auto made = db::rewrite_as_new_file(db, plan, limits.new_file_step);
    if (!made) return fail(std::move(made).error());
    stats.new_file = true;
    logger().info("body sweep wrote the store as a new file rows={} rewritten={} carried={} carried_at_swap={}",
                  made->rows, made->rewritten, made->carried, made->carried_at_swap);
    return {};
}

}  // namespace

std::uint64_t new_file_room(std::uint64_t store_bytes) { return store_bytes + store_bytes / 8 + (std::uint64_t{64} << 20); }

Result<SweepStats> sweep(db::Db& db, BodyState& state, const std::filesystem::path& identity_path, std::int64_t now,
                         const SweepLimits& limits) {
    if (auto bytes = try_read_file(identity_path)) state.set_user_name(identity::parse_name_line(*bytes).value_or(""));
    const FitReport fit = TW_TRY(fit_dictionaries(db, state, now, limits.title_batch));
    SweepStats stats{fit.surfaces, fit.fitted, 0, 0, 0, 0, false};
    // A backfill cut off after dropping the surface index left it missing;
    // it is built before anything counts on it.
    if (!TW_TRY(db.read([](db::Connection& c) { return db::has_body_surface_index(c); }))) {
        TW_TRY(db.write([](db::Connection& c) { return db::make_body_surface_index(c); }));
        logger().info("body sweep built the surface index it found missing");
    }
    const std::int64_t rows = TW_TRY(db.read([](db::Connection& c) { return db::last_snapshot_rowid(c); }));
    if (rows >= limits.rebuild_index_rows) {
        const std::int64_t half = rows / 2 + 1;
        const std::int64_t stale =
            TW_TRY(db.read([half](db::Connection& c) { return db::count_stale_bodies(c, half); }));
        if (stale >= half) {
            std::error_code ec;
            const std::uintmax_t store_bytes = std::filesystem::file_size(db.path(), ec);
            if (!ec && store_bytes >= limits.new_file_bytes) {
                const auto free = limits.free_bytes ? limits.free_bytes(db.path())
                                                    : [&]() -> std::optional<std::uint64_t> {
                    if (auto f = db::free_space(db.path())) return f->available;
                    return std::nullopt;
                }();
                const std::uint64_t need = new_file_room(store_bytes);
                if (free && *free >= need) {
                    auto rewritten = backfill_as_new_file(db, state, limits, stats);
                    if (!rewritten && rewritten.error().code() == db::Db::kStoreInUseCode) {
                        // Another program had the store open at the swap:
                        // the next sweep tries again.
                        logger().warn("body sweep will write the store as a new file again later: {}",
                                      rewritten.error().message());
                        stats.rows = 0;
                        stats.with_body = 0;
                        return stats;
                    }
                    if (!rewritten) {
                        logger().warn("body sweep could not write the store as a new file; it sweeps in place: {}",
                                      rewritten.error().message());
                        stats.rows = 0;
                        stats.with_body = 0;
                    }
                } else {
                    logger().warn("body sweep runs in place: the disk has {} free, a new file of the store needs {}",
                                  free ? db::size_text(*free) : std::string("an unknown amount"), db::size_text(need));
                }
            }
            if (!stats.new_file) {
                TW_TRY(db.write([](db::Connection& c) { return db::drop_body_surface_index(c); }));
                stats.rebuilt_index = true;
            }
        }
    }
    // After a new file, the rows whose text changed while it was built.
    auto backfilled = backfill(db, state, limits, stats);
    if (stats.rebuilt_index) {
        // Also after a failed page: the rows written so far stay, and the
        // next sweep finds the rest through the index again.
        auto made = db.write([](db::Connection& c) { return db::make_body_surface_index(c); });
        if (!made) return fail(std::move(made).error());
    }
    if (!backfilled) return fail(std::move(backfilled).error());
    return stats;
}

}  // namespace tarnwick::body
