#include "daemon/capture/clipboard.h"

#include <cmath>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utf8proc.h>

#include "base/log.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "core/text/snapshot_key.h"
#include "daemon/capture/live.h"
#include "daemon/capture/store.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"

namespace tarnwick::clipboard {

namespace pf = tarnwick::platform;

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::clipboard");
    return l;
}

const Regex& secret_marker_regex() {
    static const Regex r = [] {
        auto c = Regex::compile("-----BEGIN [A-Z0-9 ]+-----|(?i:\\bPRIVATE KEY\\b|\\bAWS_SECRET_ACCESS_KEY\\b)");
        if (!c) throw std::logic_error("valid secret marker regex");
        return std::move(*c);
    }();
    return r;
}

const Regex& uuid_regex() {
    static const Regex r = [] {
        auto c = Regex::compile("(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        if (!c) throw std::logic_error("valid uuid regex");
        return std::move(*c);
    }();
    return r;
}

std::vector<std::u32string> words_of(std::u32string_view s) {
    std::vector<std::u32string> out;
    std::u32string cur;
    for (char32_t c : s) {
        if (text::is_white_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char32_t c) { return c < 128 && std::isalnum(static_cast<int>(c)); }
bool is_lower(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 128 && utf8proc_islower(static_cast<utf8proc_int32_t>(c)));
}
bool is_upper(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 128 && utf8proc_isupper(static_cast<utf8proc_int32_t>(c)));
}
bool is_alpha(char32_t c) {
    if (c < 128) return std::isalpha(static_cast<int>(c));
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_NL;
}
bool is_numeric(char32_t c) {
    if (c < 128) return c >= '0' && c <= '9';
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool high_entropy_word(std::u32string w) {
    static constexpr std::u32string_view strip = U"\"'(),.;<>[]`{}";
    size_t a = 0, b = w.size();
    while (a < b && strip.find(w[a]) != std::u32string_view::npos) ++a;
    while (b > a && strip.find(w[b - 1]) != std::u32string_view::npos) --b;
    std::u32string_view v(w.data() + a, b - a);
    if (v.empty()) return false;
    size_t n = v.size();
    if (std::all_of(v.begin(), v.end(), is_hex)) return n >= 48;
    if (n < 40) return false;
    static constexpr std::u32string_view extra = U"+-/=_";
    if (!std::all_of(v.begin(), v.end(), [](char32_t c) { return is_ascii_alnum(c) || extra.find(c) != std::u32string_view::npos; }))
        return false;
    std::map<char32_t, size_t> counts;
    for (char32_t c : v) ++counts[c];
    double h = 0;
    for (auto& [c, k] : counts) {
        double p = static_cast<double>(k) / static_cast<double>(n);
        h -= p * std::log2(p);
    }
    return h >= 3.5;
}

bool password_like(std::string_view t, const std::vector<std::u32string>& words) {
    if (words.size() != 1) return false;
    const std::u32string& w = words[0];
    if (w.size() < 8 || w.size() > 64) return false;
    if (w.find_first_of(U"/\\@") != std::u32string::npos) return false;
    if (uuid_regex().is_match(t)) return false;
    bool lower = false, upper = false, digit_or_other = false;
    size_t run = 0, longest = 0;
    for (char32_t c : w) {
        lower |= is_lower(c);
        upper |= is_upper(c);
        if ((c >= '0' && c <= '9') || (!is_alpha(c) && !is_numeric(c))) digit_or_other = true;
        run = is_alpha(c) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    if (!lower || !upper || !digit_or_other || longest > 6) return false;
    auto cls = [](char32_t c) { return is_lower(c) ? 0 : is_upper(c) ? 1 : (c >= '0' && c <= '9') ? 2 : 3; };
    size_t changes = 0;
    for (size_t i = 1; i < w.size(); ++i) changes += cls(w[i]) != cls(w[i - 1]);
    return static_cast<double>(changes) / static_cast<double>(w.size()) >= 0.45;
}

// One open session, with the retries a busy clipboard needs.
std::unique_ptr<pf::ClipboardSession> open_clipboard(pf::Clipboard& cb) {
    for (int i = 0; i < 11; ++i) {
        if (auto s = cb.open(); s && *s) return std::move(*s);
        std::this_thread::yield();
    }
    return nullptr;
}

std::string preview_of(std::string_view redacted) {
    std::string out;
    for (char c : redacted) {
        if (c == '\r') continue;
        out.push_back(c == '\n' ? ' ' : c);
    }
    return std::string(text::truncate_chars(out, 400));
}

}  // namespace

std::string_view skip_reason_name(SkipReason r) {
    switch (r) {
        case SkipReason::Excluded: return "Excluded";
        case SkipReason::NotText: return "NotText";
        case SkipReason::TooShort: return "TooShort";
        case SkipReason::TooLong: return "TooLong";
        case SkipReason::Duplicate: return "Duplicate";
        case SkipReason::Secret: return "Secret";
    }
    return "";
}

std::optional<std::uint32_t> read_change_count(pf::Clipboard& cb) {
    auto n = cb.sequence_number();
    if (n == 0) return std::nullopt;
    return n;
}

PasteboardRead read_pasteboard(pf::Clipboard& cb) {
    auto fmt = [&](std::string_view name) { return cb.register_format(name); };
    if (auto f = fmt(pf::exclude_from_monitor_format); f != 0 && cb.is_format_available(f)) return {std::nullopt, true};
    for (auto name : {pf::can_include_in_history_format, pf::can_upload_to_cloud_format}) {
        auto f = fmt(name);
        if (f == 0 || !cb.is_format_available(f)) continue;
        auto s = open_clipboard(cb);
        if (!s) return {std::nullopt, true};
        auto d = s->data(f);
        s.reset();
        if (!d || d->size() < 4) return {std::nullopt, true};
        auto u = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*d)[i])); };
        if ((u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24)) == 0) return {std::nullopt, true};
    }
    auto s = open_clipboard(cb);
    if (!s) return {};
    auto t = s->text();
    if (!t) return {};
    return {std::move(*t), false};
}

bool looks_like_secret(std::string_view input) {
    std::string_view t = text::trim_ws(input);
    if (t.empty()) return false;
    if (secret_marker_regex().is_match(t)) return true;
    if (redact::contains_key_shape(t)) return true;
    auto words = words_of(text::to_u32(t));
    for (const auto& w : words)
        if (high_entropy_word(w)) return true;
    return password_like(t, words);
}

std::optional<SkipReason> content_filter(const PasteboardRead& read, const std::optional<std::string>& last_clip) {
    if (read.excluded) return SkipReason::Excluded;
    if (!read.text) return SkipReason::NotText;
    std::string_view t = text::trim_ws(*read.text);
    size_t n = text::char_count(t);
    if (n < 2) return SkipReason::TooShort;
    if (n > 50'000) return SkipReason::TooLong;
    if (last_clip && *last_clip == t) return SkipReason::Duplicate;
    if (looks_like_secret(t)) return SkipReason::Secret;
    return std::nullopt;
}

Result<std::string> record_clip(db::Db& db, state::AppState& state, const capture::LatestFrame& latest,
                                std::string_view text_in, std::chrono::system_clock::time_point now) {
    auto frame = latest.if_fresh(now, std::chrono::seconds(30));
    if (frame && now - frame->captured_at >= std::chrono::seconds(30)) frame.reset();
    if (!frame) {
        logger().debug("clipboard: no recent foreground frame \u2014 clip not attributed, skipping");
        return std::string("no_frame");
    }
    auto site = snapshot_key::site_key(frame->url, frame->app);
    if (state.is_blacklisted(frame->app, frame->title, frame->url, site)) {
        logger().debug("clipboard: blacklisted surface \u2014 clip skipped app={}", frame->app);
        return std::string("blacklisted");
    }
    std::string preview = preview_of(redact::redact_text(*state.redactor(), text_in));
    auto chars = static_cast<std::int64_t>(text::char_count(text_in));
    auto ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    TW_TRY(db.write([&](db::Connection& c) {
        return capture::record_event(c, ts, "clipboard_copy", frame->app, frame->title, std::nullopt, chars, 0, preview);
    }));
    logger().debug("clipboard: copy recorded app={} chars={}", frame->app, chars);
    return std::string("recorded");
}

Watcher::Watcher(std::shared_ptr<pf::Clipboard> cb, std::shared_ptr<db::Db> db, std::shared_ptr<state::AppState> state,
                 std::shared_ptr<capture::CaptureLive> live, std::shared_ptr<const Clock> clock)
    : cb_(std::move(cb)),
      db_(std::move(db)),
      state_(std::move(state)),
      live_(live ? std::move(live) : std::make_shared<capture::CaptureLive>()),
      clock_(std::move(clock)) {}

bool Watcher::start() {
    auto n = cb_ ? read_change_count(*cb_) : std::nullopt;
    if (!n) {
        logger().info("Clipboard capture: no pasteboard on this platform \u2014 poller idle");
        return false;
    }
    last_count_ = *n;
    last_clip_.reset();
    logger().info("Clipboard poller started");
    return true;
}

std::string Watcher::tick() {
    auto n = read_change_count(*cb_);
    if (!n || *n == last_count_) return "unchanged";
    last_count_ = *n;
    if (!state_->clipboard_capture_enabled()) return "off";
    if (state_->capture_paused_until() != 0) return "paused";
    PasteboardRead read = read_pasteboard(*cb_);
    if (auto skip = content_filter(read, last_clip_)) {
        logger().debug("clipboard: clip skipped reason={}", skip_reason_name(*skip));
        return std::string(skip_reason_name(*skip));
    }
    std::string trimmed(text::trim_ws(*read.text));
    auto now = clock_ ? clock_->now() : std::chrono::system_clock::now();
    auto r = record_clip(*db_, *state_, live_->latest, trimmed, now);
    last_clip_ = std::move(trimmed);
    if (!r) {
        logger().warn("clipboard: could not record clip: {}", r.error().to_string());
        return "write_failed";
    }
    return *r;
}

bool Watcher::changed() const {
    auto n = cb_ ? read_change_count(*cb_) : std::nullopt;
    return n && *n != last_count_;
}

void Watcher::on_change(std::function<void()> changed) {
    if (cb_) cb_->notify_changes(std::move(changed));
}

namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// The rest between two looks, ended by the clipboard's word that it
// changed. Used on the poller's strand only, where the word is posted too.
struct Rest {
    explicit Rest(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool told = false;
};

// Waits for `timer` to reach `at`; a word of a change does not end it.
asio::awaitable<void> wait_until(Rest& rest, steady_clock::time_point at) {
    while (steady_clock::now() < at) {
        rest.timer.expires_at(at);
        boost::system::error_code ec;
        co_await rest.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> tick_on_changes(BlockingPool& pool, Watcher* w) {
    auto ex = co_await asio::this_coro::executor;
    auto rest = std::make_shared<Rest>(ex);
    std::weak_ptr<Rest> weak = rest;
    w->on_change([ex, weak] {
        asio::post(ex, [weak] {
            if (auto r = weak.lock()) {
                r->told = true;
                r->timer.cancel();
            }
        });
    });
    // The clipboard outlives a runtime torn down with this task suspended.
    struct Unlisten {
        Watcher* w;
        ~Unlisten() { w->on_change({}); }
    } unlisten{w};
    // The ticks keep the grid of a one-second interval timer started now,
    // but a tick that would find the count unchanged is not taken: the
    // clipboard says when it changes. An unchanged look was most seconds of
    // a day, and a resting daemon's most frequent wake-up.
    auto last = steady_clock::now();
    for (;;) {
        // Cleared before the look, so that a change after it is told again.
        rest->told = false;
        if (w->changed()) co_await run_blocking(pool, [w] { return w->tick(); });
        if (!rest->told) {
            rest->timer.expires_at(steady_clock::time_point::max());
            boost::system::error_code ec;
            co_await rest->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!rest->told) continue;
        }
        auto due = last + std::chrono::seconds(1);
        if (const auto now = steady_clock::now(); due < now) due += std::chrono::ceil<std::chrono::seconds>(now - due);
        last = due;
        co_await wait_until(*rest, due);
    }
}

}  // namespace

boost::asio::awaitable<void> run_poller(BlockingPool& pool, std::shared_ptr<Watcher> watcher) {
    // Plain pointer captures: this frame keeps the watcher alive, and g++ 12
    // destroys a lambda written inside a co_await expression twice, which
    // would drop a captured shared_ptr's count twice.
    Watcher* w = watcher.get();
    bool ok = co_await run_blocking(pool, [w] { return w->start(); });
    if (!ok) co_return;
    // On a strand of its own, where the clipboard's word of a change is
    // posted: the rest and the word never race.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, tick_on_changes(pool, w), asio::use_awaitable);
}

}  // namespace tarnwick::clipboard
