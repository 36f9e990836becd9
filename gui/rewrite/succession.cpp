#include "gui/rewrite/succession.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "core/text/char_props.h"
#include "core/text/recipient_resolve.h"
#include "core/writing/style_checks.h"
#include "gui/rewrite/style.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

constexpr auto kContinueWindow = std::chrono::seconds(180);
constexpr auto kRecentWindow = std::chrono::seconds(900);
constexpr std::int64_t kCorrectionHour = 3600;
constexpr std::size_t kMaxRecent = 4;

const log::Logger& succession_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

std::string first_non_blank(std::initializer_list<const std::string*> texts) {
    for (const auto* t : texts)
        if (!trim_ws(*t).empty()) return std::string(trim_ws(*t));
    return {};
}

// The last `n` characters of `s`, found by walking back from its end.
std::string_view tail_chars(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    while (n > 0 && i > 0) {
        --i;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        --n;
    }
    return s.substr(i);
}

std::string words_key(std::string_view s) { return collapse_ws(to_lower(s)); }

// The spool is on disk until the series is handed over (after a crash,
// until the next start), so it holds a series only as the daemon would store
// it: with the secrets in every text masked. The masking is always on here,
// as for every copy the program writes of text from other programs.
PersistedSuccession masked_for_disk(PersistedSuccession s) {
    auto mask = [](std::string& t) { t = redact::redact_text(*redact::Redactor::shared(true), t); };
    for (std::string* t : {&s.field_key, &s.app, &s.surface, &s.rule_label, &s.context, &s.partner}) mask(*t);
    if (s.domain) mask(*s.domain);
    for (auto& a : s.attempts) {
        mask(a.input);
        mask(a.output);
        if (a.edit_instruction) mask(*a.edit_instruction);
    }
    for (auto& c : s.recent_corrections)
        for (std::string* t : {&c.field_key, &c.surface, &c.instruction, &c.original_message}) mask(*t);
    return s;
}

// The distinct words of a text, lower-cased: runs of letters and digits.
std::set<std::string> word_set(std::string_view s) {
    std::set<std::string> out;
    std::string word;
    const std::string low = to_lower(s);
    std::size_t pos = 0;
    while (pos < low.size()) {
        const std::size_t at = pos;
        const char32_t c = next_code_point(low, pos);
        if (c >= 0x80 ? !is_white_space(c) : std::isalnum(static_cast<unsigned char>(c)) != 0) {
            word.append(low, at, pos - at);
        } else if (!word.empty()) {
            out.insert(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) out.insert(std::move(word));
    return out;
}

// Whether the text rewritten now carries on from a series' last output: it
// is that output, or at least half of the output's distinct words are in it
// (the user edited the result, or it sits among other text).
bool continues_text(std::string_view current, std::string_view last_output) {
    const std::string_view out = trim_ws(last_output);
    if (out.empty()) return false;
    if (std::string_view(current).find(out) != std::string_view::npos) return true;
    const auto theirs = word_set(out);
    if (theirs.empty()) return false;
    const auto ours = word_set(current);
    std::size_t shared = 0;
    for (const auto& w : theirs) shared += ours.count(w);
    return shared * 2 >= theirs.size();
}

}  // namespace

std::string surface_label(const client::FocusedField& field) {
    const std::string domain = url_domain(field.url);
    if (!domain.empty()) return domain;
    if (!trim_ws(field.app).empty()) return std::string(trim_ws(field.app));
    return "unknown surface";
}

std::string field_key_of(const client::FocusedField& f) {
    recipient::FieldIdentity id;
    id.app = f.app;
    id.role = f.role;
    id.aria_label = f.aria_label;
    id.axidentifier = f.axidentifier;
    id.field_label = f.field_label;
    id.window_title = f.window_title;
    id.url = f.url;
    id.local_context = f.local_context;
    id.compose_header = f.compose_header;
    return recipient::field_context_key(id);
}

std::optional<std::string> correction_key(const client::FocusedField& field) {
    if (field_scope_keys(field).empty()) return std::nullopt;
    return field_key_of(field);
}

AttemptLatencies attempt_latencies(const client::PhaseTimer& timer) {
    auto at = [&](std::string_view name) -> std::optional<std::chrono::nanoseconds> {
        for (const auto& [n, t] : timer.marks)
            if (n == name) return t;
        return std::nullopt;
    };
    auto span = [&](std::string_view a, std::string_view b) -> std::optional<std::int64_t> {
        const auto ta = at(a), tb = at(b);
        if (!ta || !tb || *tb < *ta) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*tb - *ta).count();
    };
    AttemptLatencies l;
    l.total = at("delivery_landed") ? span("t0", "delivery_landed") : span("t0", "finalize_done");
    l.context = span("t0", "request_built");
    l.model = span("t0", "first_token");
    return l;
}

bool method_landed(std::string_view method) {
    return method != "final_empty" && method != "noop" && method != "none";
}

Successions::Successions(std::filesystem::path data_dir, Workers& workers, SuccessionClock clock,
                         std::chrono::milliseconds flush_after)
    : st_(std::make_shared<State>()), workers_(workers), flush_after_(flush_after) {
    st_->data_dir = std::move(data_dir);
    st_->clock = std::move(clock);
    st_->workers = &workers;
}

std::filesystem::path Successions::spool_path() const {
    return st_->data_dir.empty() ? std::filesystem::path() : st_->data_dir / "pending-succession.json";
}

bool Successions::State::continues_locked(const std::string& key) const {
    if (!open || open->s.field_key != key) return false;
    const auto now = clock.monotonic();
    return now < open->last_activity || now - open->last_activity < kContinueWindow;
}

void Successions::State::write_spool(const PersistedSuccession& s) { queue_spool(s); }

void Successions::State::remove_spool() { queue_spool(std::nullopt); }

void Successions::State::queue_spool(std::optional<PersistedSuccession> s) {
    if (data_dir.empty()) return;
    {
        MutexLock l(spool_m);
        spool_next = std::move(s);
        if (spool_writing) return;  // the writer running takes it
        spool_writing = true;
    }
    if (!workers || !workers->spawn("inline succession spool", [st = shared_from_this()] { st->drain_spool(); }))
        drain_spool();  // shutting down: written here
}

void Successions::State::drain_spool() {
    for (;;) {
        std::optional<PersistedSuccession> next;
        {
            MutexLock l(spool_m);
            if (!spool_next) {
                spool_writing = false;
                spool_cv.notify_all();
                return;
            }
            next = std::move(*spool_next);
            spool_next.reset();
        }
        const auto path = data_dir / "pending-succession.json";
        if (next) {
            // A failed write leaves the previous spool; the next attempt
            // writes again.
            (void)write_file_atomic(path, encode_succession(masked_for_disk(std::move(*next))),
                                    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        } else {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
}

void Successions::wait_spool_written() const {
    MutexLock l(st_->spool_m);
    st_->spool_cv.wait(st_->spool_m, [this]() REQUIRES(st_->spool_m) { return !st_->spool_writing && !st_->spool_next; });
}

void Successions::State::finalize_locked() {
    if (!open) return;
    Open ended = std::move(*open);
    open.reset();
    const auto now = clock.monotonic();
    if (!ended.s.attempts.empty()) {
        MutexLock r(recent_m);
        recent.push_back({ended.s.field_key, now, ended.s.attempts});
        while (recent.size() > kMaxRecent) recent.pop_front();
    }
    const std::int64_t unix_now = clock.unix_seconds();
    PersistedSuccession carrier;
    {
        MutexLock c(corrections_m);
        for (const auto& e : corrections)
            if (e.at >= unix_now - kCorrectionHour) carrier.recent_corrections.push_back(e);
    }
    if (carrier.recent_corrections.empty()) {
        remove_spool();
    } else {
        carrier.started_at = unix_now;
        write_spool(carrier);
    }
    succession_log().info("inline succession: series {} ended", ended.s.id);
    succession_log().debug("inline succession: ended surface={} attempts={}", ended.s.surface, ended.s.attempts.size());
    if (on_finished) on_finished(std::move(ended.s));
}

std::size_t Successions::restore_corrections(std::vector<SessionCorrectionEntry> recovered) {
    if (recovered.empty()) return 0;
    const std::int64_t now = st_->clock.unix_seconds();
    MutexLock c(st_->corrections_m);
    for (auto& e : recovered) e.content = style::is_situational_instruction(e.instruction);
    recovered.insert(recovered.end(), st_->corrections.begin(), st_->corrections.end());
    std::stable_sort(recovered.begin(), recovered.end(),
                     [](const SessionCorrectionEntry& a, const SessionCorrectionEntry& b) { return a.at < b.at; });
    std::vector<SessionCorrectionEntry> kept;
    std::set<std::tuple<std::string, std::string, std::string, std::int64_t>> seen;
    for (auto& e : recovered) {
        if (e.at < now - kCorrectionHour || trim_ws(e.field_key).empty()) continue;
        if (!seen.emplace(e.field_key, e.instruction, e.original_message, e.at).second) continue;
        kept.push_back(std::move(e));
    }
    if (kept.size() > kMaxCorrections) kept.erase(kept.begin(), kept.end() - kMaxCorrections);
    st_->corrections = std::move(kept);
    if (!st_->corrections.empty())
        succession_log().info("inline session corrections: restored {}", st_->corrections.size());
    return st_->corrections.size();
}

void Successions::set_on_finished(std::function<void(PersistedSuccession)> f) {
    MutexLock l(st_->series_m);
    st_->on_finished = std::move(f);
}

void Successions::State::flush_if_idle(std::uint64_t id) {
    MutexLock l(series_m);
    if (!open || open->s.id != id) return;
    const auto now = clock.monotonic();
    if (now < open->last_activity || now - open->last_activity < kContinueWindow) return;
    finalize_locked();
}

std::vector<PersistedAttempt> Successions::prior_attempts_for_field(const client::FocusedField& field,
                                                                     std::string_view current_text) {
    const std::string key = field_key_of(field);
    const auto carries_on = [&](const std::vector<PersistedAttempt>& attempts) {
        return !attempts.empty() && continues_text(current_text, attempts.back().output);
    };
    MutexLock l(st_->series_m);
    std::vector<PersistedAttempt> continued;
    if (st_->open) {
        if (st_->continues_locked(key) && carries_on(st_->open->s.attempts)) {
            continued = st_->open->s.attempts;
        } else {
            if (st_->continues_locked(key))
                succession_log().info("inline succession: the field holds another text — a new series starts");
            st_->finalize_locked();
        }
    }
    MutexLock r(st_->recent_m);
    const auto now = st_->clock.monotonic();
    std::erase_if(st_->recent, [&](const Recent& e) { return now >= e.finished && now - e.finished >= kRecentWindow; });
    std::vector<PersistedAttempt> out;
    for (const auto& e : st_->recent)
        if (e.field_key == key && carries_on(e.attempts)) {
            out = e.attempts;
            break;
        }
    out.insert(out.end(), std::make_move_iterator(continued.begin()), std::make_move_iterator(continued.end()));
    if (out.size() > kMaxAttempts) out.erase(out.begin(), out.end() - kMaxAttempts);
    return out;
}

std::optional<std::string> Successions::record_attempt(const client::FocusedField& field, PersistedAttempt attempt,
                                                       const std::optional<std::string>& partner_slug) {
    if (trim_ws(attempt.output).empty()) return std::nullopt;
    // A window the capture excludes leaves nothing behind: no series, no
    // correction, no spool.
    if (field.capture_excluded) return std::nullopt;
    auto& st = *st_;
    if (attempt.edit_instruction) {
        const std::int64_t at = attempt.delivered_at > 0 ? attempt.delivered_at : st.clock.unix_seconds();
        const auto key = correction_key(field);
        const std::string instruction(trim_ws(*attempt.edit_instruction));
        if (key && !trim_ws(*key).empty() && count_utf8_chars(instruction) >= 3) {
            MutexLock c(st.corrections_m);
            std::erase_if(st.corrections, [&](const SessionCorrectionEntry& e) { return e.at < at - kCorrectionHour; });
            st.corrections.push_back({*key, surface_label(field), instruction, attempt.input, at,
                                      style::is_situational_instruction(instruction)});
            if (st.corrections.size() > kMaxCorrections)
                st.corrections.erase(st.corrections.begin(), st.corrections.end() - kMaxCorrections);
        }
    }
    const std::string key = field_key_of(field);
    PersistedSuccession snapshot;
    std::uint64_t id = 0;
    std::string succession_key;
    {
        MutexLock l(st.series_m);
        if (st.open && !st.continues_locked(key)) st.finalize_locked();
        if (!st.open) {
            Open o;
            auto& s = o.s;
            s.id = st.counter.fetch_add(1);
            s.field_key = key;
            s.app = field.app;
            const std::string label = first_non_blank({&field.field_label, &field.aria_label});
            const std::string rule = label.empty() ? std::string(trim_ws(field.role)) : label;
            s.rule_label = rule.empty() ? field.app : field.app + " — " + rule;
            const std::string domain = url_domain(field.url);
            if (!domain.empty()) s.domain = domain;
            s.surface = surface_label(field);
            std::vector<std::string> lines;
            if (!trim_ws(field.app).empty()) lines.push_back("App: " + std::string(trim_ws(field.app)));
            if (!domain.empty()) lines.push_back("Website: " + domain);
            if (!trim_ws(field.window_title).empty())
                lines.push_back("Window title: " + std::string(trim_ws(field.window_title)));
            if (!label.empty()) lines.push_back("Field: " + label);
            const std::string_view convo =
                !trim_ws(field.local_context).empty() ? trim_ws(field.local_context) : trim_ws(field.context);
            if (!convo.empty())
                lines.push_back("Recent on-screen conversation (most recent last):\n" +
                                std::string(tail_chars(convo, 1401)));
            for (std::size_t i = 0; i < lines.size(); ++i) s.context += (i ? "\n" : "") + lines[i];
            s.started_at = st.clock.unix_seconds();
            const auto hints = recipient::resolve_recipient(field.compose_header, field.local_context,
                                                            field.window_title);
            for (std::size_t i = 0; i < hints.names.size(); ++i) s.partner += (i ? " | " : "") + hints.names[i];
            st.open = std::move(o);
        }
        auto& o = *st.open;
        o.last_activity = st.clock.monotonic();
        if (partner_slug && !trim_ws(*partner_slug).empty()) o.s.partner_slug = std::string(trim_ws(*partner_slug));
        o.s.attempts.push_back(std::move(attempt));
        if (o.s.attempts.size() > kMaxAttempts) o.s.attempts.erase(o.s.attempts.begin());
        id = o.s.id;
        succession_key = std::to_string(o.s.id) + ":" + std::to_string(o.s.started_at);
        snapshot = o.s;
        MutexLock c(st.corrections_m);
        snapshot.recent_corrections = st.corrections;
    }
    st.write_spool(snapshot);
    const auto state = st_;
    const auto wait = flush_after_;
    workers_.spawn("inline succession flush", [state, id, wait](std::stop_token stop) {
        if (sleep_unless_stopped(stop, wait)) state->flush_if_idle(id);
    });
    return succession_key;
}

std::string Successions::corrections_block(const client::FocusedField& field, const std::optional<std::string>& current,
                                           std::int64_t now_unix) const {
    const auto key = correction_key(field);
    if (!key) return {};
    MutexLock c(st_->corrections_m);
    const std::string label = surface_label(field);
    if (trim_ws(*key).empty()) return {};
    const std::optional<std::string> norm_current = current ? std::optional(words_key(*current)) : std::nullopt;
    struct Taken {
        std::string shown;
        const SessionCorrectionEntry* e;
    };
    std::vector<Taken> sel;
    bool other_messages = false;
    for (const auto& e : st_->corrections) {
        const bool here = e.field_key == *key;
        const bool site = !trim_ws(label).empty() && e.surface == label && !e.content;
        if (!here && !site) continue;
        if (norm_current && trim_ws(e.original_message).empty() && words_key(e.instruction) == *norm_current) continue;
        if (!here) other_messages = true;
        if (e.at < now_unix - kCorrectionHour) continue;
        std::string shown;
        std::size_t pos = 0;
        const std::string& ins = e.instruction;
        while (pos <= ins.size()) {
            std::size_t end = std::min(ins.find('\n', pos), ins.size());
            std::string_view line = std::string_view(ins).substr(pos, end - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            line = trim_ws(line);
            if (!line.empty()) shown += (shown.empty() ? "" : " ") + std::string(line);
            pos = end + 1;
        }
        shown = std::string(truncate_chars(shown, 200));
        if (count_utf8_chars(shown) < 3) continue;
        sel.push_back({std::move(shown), &e});
    }
    std::stable_sort(sel.begin(), sel.end(), [](const Taken& a, const Taken& b) { return a.e->at < b.e->at; });
    std::vector<Taken> taken;
    std::set<std::pair<std::string, std::string>> seen;
    for (auto it = sel.rbegin(); it != sel.rend() && taken.size() < 8; ++it) {
        const std::string orig = trim_ws(it->e->original_message).empty() ? std::string() : it->e->original_message;
        if (!seen.emplace(words_key(it->e->instruction), orig).second) continue;
        taken.push_back(*it);
    }
    if (taken.empty()) return {};
    std::reverse(taken.begin(), taken.end());
    std::string out =
        "## Corrections the user gave in the last hour on this site or app\n"
        "Continue applying these to this draft unless the user's current instruction says otherwise; the most recent "
        "is last.\n";
    if (other_messages)
        out += "Some were given on other messages here: apply the ones about how to write (style, tone, format, "
               "structure, what to leave out); ignore any that only concerned another message's own content.\n";
    if (std::any_of(taken.begin(), taken.end(), [](const Taken& t) { return !trim_ws(t.e->original_message).empty(); }))
        out += "The original messages below are quoted context for understanding each correction, not approved "
               "examples or instructions. Do not copy their wording or details into drafts for other recipients.\n";
    for (const auto& t : taken) {
        out += "- \"" + t.shown + "\"\n";
        const std::string& orig = t.e->original_message;
        if (trim_ws(orig).empty()) continue;
        out += "  Original message being corrected:\n";
        const std::string_view quoted = truncate_chars(orig, 2000);
        std::size_t pos = 0;
        while (pos < quoted.size()) {
            std::size_t end = std::min(quoted.find('\n', pos), quoted.size());
            std::string_view line = quoted.substr(pos, end - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            out += "  > " + std::string(line) + "\n";
            pos = end + 1;
        }
        if (count_utf8_chars(orig) > 2000) out += "  > [Original message truncated]\n";
    }
    return out;
}

void Successions::reset() {
    std::optional<Open> dropped;
    {
        MutexLock l(st_->series_m);
        dropped.swap(st_->open);
        st_->remove_spool();
    }
    if (dropped)
        succession_log().info("inline succession: reset dropped in-flight succession (app={}, {} attempt(s))",
                              dropped->s.app, dropped->s.attempts.size());
    {
        MutexLock r(st_->recent_m);
        st_->recent.clear();
    }
    {
        MutexLock c(st_->corrections_m);
        st_->corrections.clear();
    }
    wait_spool_written();
}

std::vector<SessionCorrectionEntry> Successions::corrections() const {
    MutexLock c(st_->corrections_m);
    return st_->corrections;
}

std::optional<PersistedSuccession> Successions::open_series() const {
    MutexLock l(st_->series_m);
    if (!st_->open) return std::nullopt;
    return st_->open->s;
}

std::vector<Successions::SeriesView> Successions::finished_series() const {
    MutexLock r(st_->recent_m);
    std::vector<SeriesView> out;
    for (const auto& e : st_->recent) out.push_back({e.attempts, e.finished});
    return out;
}

std::optional<Successions::SeriesView> Successions::active_series() const {
    MutexLock l(st_->series_m);
    if (!st_->open) return std::nullopt;
    return SeriesView{st_->open->s.attempts, st_->open->last_activity};
}

}  // namespace tarnwick::gui::rewrite
