#include "daemon/capture/field_obs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/unicode.h"
#include "core/text/programs.h"

namespace tarnwick::capture {

namespace {

constexpr std::int64_t kMaxAgeS = 900;
constexpr size_t kMaxRecords = 200;

std::string remove_all(std::string s, std::string_view what) {
    for (size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
    return s;
}

std::string last_chars(std::string_view s, size_t n) {
    size_t count = text::char_count(s);
    if (count <= n) return std::string(s);
    return std::string(s.substr(text::truncate_chars(s, count - n).size()));
}

std::optional<std::string> field_of(const CaptureFrame& f) {
    if (!f.focused) return std::nullopt;
    const std::string& role = f.focused->role;
    if (role != "TextArea" && role != "TextField") return std::nullopt;
    std::string src;
    if (f.focused->field_value) {
        src = *f.focused->field_value;
    } else if (f.focused->text_near_cursor) {
        std::string s = remove_all(remove_all(*f.focused->text_near_cursor, "\u25B6"), "\u25C0");
        std::string_view v = s;
        while (v.starts_with("\u2026")) v.remove_prefix(3);
        while (v.ends_with("\u2026")) v.remove_suffix(3);
        src = std::string(text::trim_ws(v));
    }
    std::string_view cut = text::truncate_chars(src, 4000);
    std::string out(cut);
    if (cut.size() < src.size()) out += "\u2026";
    return out;
}

// Path of an absolute "scheme://host/path?q#f" address, or nothing.
std::optional<std::string_view> url_path(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    if (slash == 0) return std::nullopt;  // no host
    if (slash == std::string_view::npos || rest[slash] != '/') return std::string_view("/");
    std::string_view path = rest.substr(slash);
    return path.substr(0, path.find_first_of("?#"));
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : names[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

std::optional<std::pair<std::string, std::string>> field_state_of(const CaptureFrame& f) {
    if (!f.url || !f.focused || !f.focused->field_value) return std::nullopt;
    std::string url(text::trim_ws(*f.url));
    auto path = url_path(url);
    if (!path) return std::nullopt;
    bool conversation = (path->starts_with("/messaging/thread/") && path->size() > 18) ||
                        (path->starts_with("/messages/t/") && path->size() > 12) ||
                        (path->starts_with("/archives/") && path->size() > 10);
    if (!conversation) return std::nullopt;
    std::string key = url + "|" + f.focused->role + "|" + f.focused->name + "|" + quoted_list(f.focused->ancestor_path);
    return std::make_pair(std::move(key), *f.focused->field_value);
}

}  // namespace

bool is_terminal_app(std::string_view app) { return text::is_terminal(app); }

// Editors, office suites, note and writing tools and document viewers of the
// program table: their text is the user's own document, not a message.
bool is_writing_app(std::string_view app) { return text::is_writing_program(app); }

void FieldObservations::observe_field(const CaptureFrame& frame, std::string_view snapshot,
                                      const std::optional<std::string>& site, std::int64_t t) {
    if (is_terminal_app(frame.app) || is_writing_app(frame.app)) return;
    auto field = field_of(frame);
    auto field_state = field_state_of(frame);
    bool short_field = frame.focused && frame.focused->field_value &&
                       text::char_count(*frame.focused->field_value) < 4000;
    // A window read again as it was only refreshes the last record.
    auto refresh_last = [&] {
        if (list_.empty()) return false;
        auto& last = list_.back();
        if (last.app != frame.app || last.snapshot != snapshot || last.field != field ||
            last.field_state != field_state || last.short_field != short_field)
            return false;
        last.last_ts = t;
        return true;
    };
    // The same snapshot of the same program shares its text with the last
    // record: the tail of a large page is cut only for a new snapshot.
    auto same_snapshot = [&] {
        return !list_.empty() && list_.back().app == frame.app && list_.back().snapshot == snapshot;
    };
    std::shared_ptr<const std::string> own_content;
    {
        std::lock_guard g(lock_);
        if (refresh_last()) return;
        if (same_snapshot()) own_content = list_.back().content;
    }
    // Built outside the lock; only shared or dropped under it.
    if (!own_content) own_content = std::make_shared<const std::string>(last_chars(frame.content, 20000));

    std::lock_guard g(lock_);
    if (refresh_last()) return;
    FieldObservation o;
    o.app = frame.app;
    o.title = frame.title;
    o.snapshot = std::string(snapshot);
    o.site = site;
    o.field = std::move(field);
    o.field_state = std::move(field_state);
    o.content = same_snapshot() ? list_.back().content : std::move(own_content);
    o.first_ts = o.last_ts = t;
    o.short_field = short_field;
    list_.push_back(std::move(o));
    prune_field_observations(t);
}

void FieldObservations::prune_field_observations(std::int64_t now) {
    std::erase_if(list_, [&](const FieldObservation& o) { return o.last_ts < now - kMaxAgeS; });
    if (list_.size() > kMaxRecords) list_.erase(list_.begin(), list_.end() - kMaxRecords);
}

std::vector<FieldObservation> FieldObservations::snapshot_field_observations(std::int64_t now) {
    std::lock_guard g(lock_);
    prune_field_observations(now);
    return list_;
}

}  // namespace tarnwick::capture
