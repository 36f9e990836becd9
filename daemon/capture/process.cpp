#include "daemon/capture/process.h"

#include <nlohmann/json.hpp>

#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/snapshot_key.h"
#include "daemon/capture/dedup.h"
#include "daemon/capture/field_obs.h"
#include "daemon/capture/sightings.h"
#include "daemon/capture/store.h"
#include "daemon/db/db.h"

namespace tarnwick::capture {

namespace {

const log::Logger& process_log() {
    static const log::Logger l = log::get("tarnwick_d::capture");
    return l;
}

constexpr std::int32_t kSchemaV = 62;
constexpr size_t kMergeCap = 0x3FFFF;
constexpr size_t kReindexCap = 8192;
constexpr double kStepS = 3.0;

bool is_spinner_or_braille(char32_t c) {
    if (c >= 0x2800 && c <= 0x28FF) return true;
    static constexpr std::u32string_view spinners = U"◐◓◑◒◴◷◶◵⏳⌛✢✳✶✻✽";
    return spinners.find(c) != std::u32string_view::npos;
}

std::u32string_view strip_leading(std::u32string_view s) {
    while (!s.empty() && (text::is_white_space(s.front()) || is_spinner_or_braille(s.front()))) s.remove_prefix(1);
    return s;
}

// Lines of a text split at line feed (one trailing CR removed), then at
// U+FFFC; each piece trimmed, empty ones skipped.
template <class F>
void for_each_piece_line(std::string_view s, F&& on_line) {
    size_t start = 0;
    while (start <= s.size()) {
        auto nl = s.find('\n', start);
        std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? s.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::vector<std::string_view> pieces;
        size_t p = 0;
        while (p <= line.size()) {
            auto obj = line.find("\uFFFC", p);
            std::string_view piece = text::trim_ws(
                line.substr(p, obj == std::string_view::npos ? std::string_view::npos : obj - p));
            p = obj == std::string_view::npos ? line.size() + 1 : obj + 3;
            if (!piece.empty()) pieces.push_back(piece);
        }
        on_line(pieces);
    }
}

std::unordered_set<std::string> lower_pieces(std::string_view s) {
    std::unordered_set<std::string> seen;
    for_each_piece_line(s, [&](const std::vector<std::string_view>& pieces) {
        for (auto p : pieces) seen.insert(text::to_lower(p));
    });
    return seen;
}

struct FocusFields {
    std::optional<std::string> name, role, path;
};

FocusFields focus_fields(const CaptureFrame& f) {
    FocusFields out;
    if (!f.focused) return out;
    if (auto n = cut_with_ellipsis(f.focused->name, 256); !n.empty()) out.name = std::move(n);
    if (auto r = cut_with_ellipsis(f.focused->role, 64); !r.empty()) out.role = std::move(r);
    if (!f.focused->ancestor_path.empty()) {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& a : f.focused->ancestor_path) arr.push_back(cut_with_ellipsis(a, 256));
        out.path = arr.dump();
    }
    return out;
}

Result<std::string> stored_content(db::Connection& c, const std::string& id) {
    auto st = TW_TRY(c.cached("SELECT content FROM snapshots WHERE snapshot_id = ?1"));
    TW_TRY(st.bind(1, id));
    bool row = TW_TRY(st.step());
    if (!row) return std::string();
    auto v = TW_TRY(st.opt_text(0));
    return v.value_or("");
}

}  // namespace

std::string added_head(std::string_view stored, std::string_view now) {
    auto seen = lower_pieces(stored);
    std::string joined;
    bool done = false;
    for_each_piece_line(now, [&](const std::vector<std::string_view>& pieces) {
        for (auto p : pieces) {
            if (done || seen.contains(text::to_lower(p))) continue;
            if (!joined.empty()) joined.push_back('\n');
            joined.append(p);
            if (text::char_count(joined) >= 400) done = true;
        }
    });
    return std::string(text::truncate_chars(joined, 400));
}

std::string cut_with_ellipsis(std::string_view s, size_t n) {
    std::string_view cut = text::truncate_chars(s, n);
    std::string out(cut);
    if (cut.size() < s.size()) out += "\u2026";
    return out;
}

std::string title_key(std::string_view title) {
    std::u32string t = text::to_u32(title);
    std::u32string_view v = strip_leading(t);
    if (v.starts_with(U"(")) {
        auto close = v.find(U')');
        if (close != std::u32string_view::npos && close >= 2) {
            bool digits = true;
            for (size_t i = 1; i < close; ++i) digits = digits && v[i] >= U'0' && v[i] <= U'9';
            if (digits) {
                v.remove_prefix(close + 1);
                while (!v.empty() && text::is_white_space(v.front())) v.remove_prefix(1);
            }
        }
    }
    while (!v.empty() && (text::is_white_space(v.back()) || v.back() == U'.' || v.back() == U'\u2026' ||
                          is_spinner_or_braille(v.back())))
        v.remove_suffix(1);
    return text::from_u32(v);
}

std::string merge_content(std::string_view stored, std::string_view incoming) {
    auto seen = lower_pieces(stored);
    std::string out(stored);
    bool stop = false;
    for_each_piece_line(incoming, [&](const std::vector<std::string_view>& pieces) {
        if (stop) return;
        std::string joined;
        for (auto p : pieces) {
            if (!seen.insert(text::to_lower(p)).second) continue;
            if (!joined.empty()) joined.push_back('\n');
            joined.append(p);
        }
        if (joined.empty()) return;
        if (out.size() + joined.size() > kMergeCap) {
            stop = true;
            return;
        }
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        out += joined;
    });
    return out;
}

std::optional<std::string> field_text(const CaptureFrame& f) {
    if (!f.focused) return std::nullopt;
    return f.focused->text_near_cursor ? f.focused->text_near_cursor : f.focused->field_value;
}

std::optional<std::string> focus_text(const CaptureFrame& f) {
    if (!f.focused) return std::nullopt;
    const auto& fe = *f.focused;
    if (fe.text_near_cursor && text::char_count(text::trim_ws(*fe.text_near_cursor)) >= 20) return fe.text_near_cursor;
    std::string role = text::to_lower(fe.role);
    bool texty = role.find("text") != std::string::npos || role.find("edit") != std::string::npos ||
                 role.find("area") != std::string::npos;
    if (texty && text::char_count(text::trim_ws(fe.name)) >= 40) return fe.name;
    return std::nullopt;
}

std::shared_ptr<const ReadingMemo::Known> ReadingMemo::find(std::string_view raw_content, std::string_view app,
                                                            const std::optional<std::string>& url) const {
    MutexLock g(mu_);
    if (!known_ || app_ != app || url_ != url || raw_ != raw_content) return nullptr;
    return known_;
}

void ReadingMemo::keep(std::string raw_content, std::string app, std::optional<std::string> url,
                       std::shared_ptr<const Known> known) {
    MutexLock g(mu_);
    raw_ = std::move(raw_content);
    app_ = std::move(app);
    url_ = std::move(url);
    known_ = std::move(known);
}

Result<FrameOutcome> process_frame(db::Db& db, Coalescer& coalescer, CaptureFrame frame, const ProcessOptions& opts,
                                   std::chrono::steady_clock::time_point now) {
    if (text::trim_ws(frame.content).empty()) return FrameOutcome{};
    process_log().debug("process_frame activity_capacity={}", opts.activity_capacity);

    std::shared_ptr<const ReadingMemo::Known> known =
        opts.memo ? opts.memo->find(frame.content, frame.app, frame.url) : nullptr;
    if (!known) {
        auto cleaned = dedup::drop_partial_lines(frame.content);
        auto id = snapshot_key::content_hash_hex(cleaned, frame.app, frame.url);
        known = std::make_shared<const ReadingMemo::Known>(ReadingMemo::Known{std::move(cleaned), std::move(id)});
        if (opts.memo) opts.memo->keep(std::move(frame.content), frame.app, frame.url, known);
    }
    frame.content = known->content;
    const std::int64_t t =
        std::chrono::duration_cast<std::chrono::seconds>(frame.captured_at.time_since_epoch()).count();
    const auto site = snapshot_key::site_key(frame.url, frame.app);
    const std::string& snapshot_id = known->snapshot_id;
    const bool terminal = is_terminal_app(frame.app);

    if (opts.field_observations && !terminal && !is_writing_app(frame.app))
        opts.field_observations->observe_field(frame, snapshot_id, site, t);
    const FocusFields ff = focus_fields(frame);

    db::ActivityEventInput rec{snapshot_id, frame.app,   frame.title, frame.content, frame.url, site, t, std::nullopt,
                       focus_text(frame), ff.name, ff.role, ff.path};

    std::string key = frame.app + "|";
    if (frame.url) {
        if (auto u = snapshot_key::normalize_url(*frame.url); !u.empty()) key += u + "|";
    }
    key += title_key(frame.title);

    auto ext = coalescer.observe(key, snapshot_id, frame.content, frame.app, terminal, now);

    auto body_for = [&](std::string_view text) {
        if (!opts.body_learner) return BodyResult{};
        return opts.body_learner->body_for_text(db, frame.app, site, frame.title, text);
    };
    auto fail_frame = [&](Error e) -> Result<FrameOutcome> {
        coalescer.remove_key(key);
        if (opts.sightings) opts.sightings->forget();
        return std::unexpected(std::move(e));
    };
    auto calendar = [&](const std::string& id, const std::string& content) {
        if (opts.calendar_sync) opts.calendar_sync(db, StoredView{id, frame.app, frame.url, frame.title, content, t});
    };

    if (!ext) {
        BodyResult body = body_for(frame.content);
        rec.alt_text = body.body;
        auto inserted = db.write([&](db::Connection& c) -> Result<bool> {
            if (opts.sightings) TW_TRY(opts.sightings->store_pending(db, c, opts.activity_capacity, now));
            SnapshotRow row{.snapshot_id = snapshot_id,
                            .content = frame.content,
                            .app = frame.app,
                            .window_title = frame.title,
                            .url = frame.url,
                            .domain = site,
                            .captured_at = t,
                            .last_seen_at = t,
                            .duration_s = 0.0,
                            .schema_v = kSchemaV,
                            .focused_name = ff.name,
                            .focused_role = ff.role,
                            .focused_path = ff.path,
                            .body = body.body,
                            .body_v = body.body_v};
            bool ins = TW_TRY(upsert_snapshot(c, row, opts.attention_gate));
            if (ins) {
                std::string topic = derive_topic(frame.title, frame.content, frame.app);
                if (!topic.empty()) TW_TRY(record_topic(c, topic, site, snapshot_id, t));
                auto ev = record_event(c, t, "new", frame.app, frame.title, snapshot_id,
                                       static_cast<std::int64_t>(frame.content.size()), 0,
                                       std::string(text::truncate_chars(dedup::clean_text(frame.content), 400)));
                if (!ev) process_log().warn("events: could not record 'new' event (capture unaffected): {}", ev.error().to_string());
            }
            TW_TRY(working_memory_touch(c, snapshot_id, t));
            TW_TRY(db::record_activity_event(c, rec, rec.started_at, 0.0, opts.activity_capacity));
            return ins;
        });
        if (!inserted) return fail_frame(std::move(inserted).error());
        if (opts.sightings) {
            // A row stored before under this id keeps its own text.
            if (*inserted) opts.sightings->note_stored(snapshot_id, frame.content, body, frame.content, false, now);
            else opts.sightings->forget();
        }
        calendar(snapshot_id, frame.content);
        if (*inserted) return FrameOutcome{FrameOutcome::Kind::indexable, snapshot_id, frame.content, true};
        return FrameOutcome{FrameOutcome::Kind::stored, {}, {}, false};
    }

    const double elapsed = ext->elapsed_s;
    const double duration_step = std::min(elapsed, kStepS);
    const std::int64_t sighting_step = elapsed >= kStepS ? 1 : 0;
    rec.snapshot_id = ext->snapshot_id;
    // The snapshot whose stored text is known: the reading is merged with
    // it in memory and held, and reaches the store with the readings after
    // it (see Sightings), without reading the text back.
    if (opts.sightings) {
        if (auto text_now = opts.sightings->known(ext->snapshot_id)) {
            const bool new_visit = elapsed >= kStepS;
            // A new activity row starts after what is held.
            if (new_visit && opts.sightings->holding())
                if (auto f = opts.sightings->flush_visit(db, opts.activity_capacity, now); !f)
                    return fail_frame(f.error());
            std::optional<std::string> changed;
            if (!opts.sightings->repeats_last(frame.content, ext->contained)) {
                std::string merged = ext->contained ? dedup::drop_partial_lines(frame.content)
                                                    : dedup::drop_partial_lines(merge_content(*text_now, frame.content));
                if (merged != *text_now) changed = std::move(merged);
            }
            const std::string& latest = changed ? *changed : *text_now;
            calendar(ext->snapshot_id, latest);
            Sightings::Reading r{.rec = std::move(rec),
                                 .t = t,
                                 .duration_s = duration_step,
                                 .sighting_step = sighting_step,
                                 .new_visit = new_visit,
                                 .cleaned = std::move(frame.content),
                                 .contained = ext->contained,
                                 .changed = std::move(changed),
                                 .body_of = {},
                                 .field = field_text(frame)};
            if (r.changed && opts.body_learner)
                r.body_of = [learner = opts.body_learner, app = frame.app, site, title = frame.title](
                                db::Db& d, std::string_view text) {
                    return learner->body_for_text(d, app, site, title, text);
                };
            opts.sightings->hold(std::move(r), now);
            if (opts.sightings->due(now))
                if (auto f = opts.sightings->flush_due(db, opts.activity_capacity, now,
                                                       opts.ride_along ? &opts.ride_along : nullptr);
                    !f)
                    return fail_frame(f.error());
            return FrameOutcome{FrameOutcome::Kind::stored, {}, {}, false};
        }
    }
    struct Ext {
        std::string stored, now;
    };
    BodyResult stored_body;
    auto written = db.write([&](db::Connection& c) -> Result<Ext> {
        if (opts.sightings) TW_TRY(opts.sightings->store_pending(db, c, opts.activity_capacity, now));
        std::string stored = TW_TRY(stored_content(c, ext->snapshot_id));
        std::string merged = ext->contained ? dedup::drop_partial_lines(frame.content)
                                            : dedup::drop_partial_lines(merge_content(stored, frame.content));
        BodyResult body = body_for(merged);
        rec.alt_text = body.body;
        rec.snapshot_id = ext->snapshot_id;
        stored_body = body;
        {
            auto st = TW_TRY(c.cached(
                "UPDATE snapshots SET last_seen_at = ?1, duration_s = duration_s + ?2, sighting_count = "
                "sighting_count + ?3, content = ?4, focused_name = ?5, focused_role = ?6, focused_path = ?7, "
                "body = ?8, body_v = ?9 WHERE snapshot_id = ?10"));
            TW_TRY(st.bind_all(t, duration_step, sighting_step, merged, ff.name, ff.role, ff.path, body.body,
                               body.body_v, ext->snapshot_id));
            TW_TRY(st.run());
        }
        if (merged != stored) {
            auto added = static_cast<std::int64_t>(merged.size()) - static_cast<std::int64_t>(stored.size());
            auto ev = record_event(c, t, "delta", frame.app, frame.title, ext->snapshot_id, std::max<std::int64_t>(0, added),
                                   std::max<std::int64_t>(0, -added), added_head(stored, merged));
            if (!ev) process_log().warn("events: could not record 'delta' event (capture unaffected): {}", ev.error().to_string());
        }
        if (elapsed >= kStepS) TW_TRY(db::record_activity_event(c, rec, rec.started_at, 0.0, opts.activity_capacity));
        else TW_TRY(db::extend_activity_event(c, rec, duration_step, opts.activity_capacity));
        TW_TRY(working_memory_touch(c, ext->snapshot_id, t));
        return Ext{std::move(stored), std::move(merged)};
    });
    if (!written) return fail_frame(std::move(written).error());
    if (opts.sightings)
        opts.sightings->note_stored(ext->snapshot_id, written->now, std::move(stored_body), std::move(frame.content),
                                    ext->contained, now);
    calendar(ext->snapshot_id, written->now);
    if (elapsed >= kStepS && written->now != written->stored && (ext->contained || written->now.size() <= kReindexCap))
        return FrameOutcome{FrameOutcome::Kind::indexable, ext->snapshot_id, written->now, false};
    return FrameOutcome{FrameOutcome::Kind::stored, {}, {}, false};
}

}  // namespace tarnwick::capture
