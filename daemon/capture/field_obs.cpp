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

void prune(std::vector<FieldObservation>& list, std::int64_t now) {
    std::erase_if(list, [&](const FieldObservation& o) { return o.last_seen < now - kMaxAgeS; });
    if (list.size() > kMaxRecords) list.erase(list.begin(), list.end() - kMaxRecords);
}

std::string_view strip_prefix_all(std::string_view s, std::string_view p) {
    while (s.starts_with(p)) s.remove_prefix(p.size());
    return s;
}

std::string remove_all(std::string s, std::string_view what) {
    for (size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
    return s;
}

std::string last_chars(std::string_view s, size_t n) {
    size_t count = text::char_count(s);
    if (count <= n) return std::string(s);
    return std::string(s.substr(text::truncate_chars(s, count - n).size()));
}

std::optional<std::string> compose_text_of(const CaptureFrame& f) {
    if (!f.focused) return std::nullopt;
    std::string_view role = strip_prefix_all(f.focused->role, "AX");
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

std::optional<std::pair<std::string, std::string>> thread_of(const CaptureFrame& f) {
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

void FieldObservations::observe(const CaptureFrame& frame, std::string_view snapshot_id,
                                const std::optional<std::string>& site, std::int64_t t) {
    if (is_terminal_app(frame.app) || is_writing_app(frame.app)) return;
    auto compose = compose_text_of(frame);
    auto thread = thread_of(frame);
    bool short_value = frame.focused && frame.focused->field_value &&
                       text::char_count(*frame.focused->field_value) < 4000;
    // A window read again as it was only refreshes the last record.
    auto refresh_last = [&] {
        if (list_.empty()) return false;
        auto& last = list_.back();
        if (last.app != frame.app || last.snapshot_id != snapshot_id || last.compose_text != compose ||
            last.thread != thread || last.short_value != short_value)
            return false;
        last.last_seen = t;
        return true;
    };
    // The same snapshot of the same program shares its text with the last
    // record: the tail of a large page is cut only for a new snapshot.
    auto same_snapshot = [&] {
        return !list_.empty() && list_.back().app == frame.app && list_.back().snapshot_id == snapshot_id;
    };
    std::shared_ptr<const std::string> own_text;
    {
        std::lock_guard g(lock_);
        if (refresh_last()) return;
        if (same_snapshot()) own_text = list_.back().shared_text;
    }
    // Built outside the lock; only shared or dropped under it.
    if (!own_text) own_text = std::make_shared<const std::string>(last_chars(frame.content, 20000));

    std::lock_guard g(lock_);
    auto& list = list_;
    if (refresh_last()) return;
    FieldObservation o;
    o.app = frame.app;
    o.title = frame.title;
    o.snapshot_id = std::string(snapshot_id);
    o.site = site;
    o.compose_text = std::move(compose);
    o.thread = std::move(thread);
    o.shared_text = same_snapshot() ? list.back().shared_text : std::move(own_text);
    o.first_seen = o.last_seen = t;
    o.short_value = short_value;
    list.push_back(std::move(o));
    prune(list, t);
}

std::vector<FieldObservation> FieldObservations::snapshot(std::int64_t now) {
    std::lock_guard g(lock_);
    prune(list_, now);
    return list_;
}


}  // namespace tarnwick::capture
