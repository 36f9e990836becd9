#include "gui/aquarium/drop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/fs.h"
#include "base/json_state.h"
#include "base/log.h"

namespace tarnwick::gui::aquarium {

namespace fs = std::filesystem;

namespace {

Result<double> number_at(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return fail(std::string("a rectangle needs \"") + key + "\"");
    if (!it->is_number()) return fail(std::string("a rectangle's \"") + key + "\" must be a number");
    return it->get<double>();
}

}  // namespace

Result<HitRect> parse_hit_rect(const nlohmann::json& j) {
    if (j.is_array()) {
        if (j.size() != 4) return fail("a rectangle given as a list needs exactly four numbers");
        for (const auto& v : j)
            if (!v.is_number()) return fail("a rectangle given as a list needs exactly four numbers");
        return HitRect{j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
    }
    if (!j.is_object()) return fail("a rectangle must be an object with x, y, w and h");
    HitRect r;
    r.x = TW_TRY(number_at(j, "x"));
    r.y = TW_TRY(number_at(j, "y"));
    r.w = TW_TRY(number_at(j, "w"));
    r.h = TW_TRY(number_at(j, "h"));
    return r;
}

Result<std::vector<HitRect>> parse_hit_rects(const nlohmann::json& list) {
    if (!list.is_array()) return fail("\"rects\" must be a list of rectangles");
    std::vector<HitRect> out;
    out.reserve(list.size());
    for (const auto& j : list) out.push_back(TW_TRY(parse_hit_rect(j)));
    return out;
}

bool contains(const HitRect& r, double qx, double qy) {
    return r.x <= qx && qx <= r.x + r.w && r.y <= qy && qy <= r.y + r.h;
}

bool within(const HitRect& r, double qx, double qy, double margin) {
    return r.x - margin <= qx && qx <= r.x + r.w + margin && r.y - margin <= qy && qy <= r.y + r.h + margin;
}

bool any_contains(const std::vector<HitRect>& rects, double qx, double qy) {
    return std::any_of(rects.begin(), rects.end(), [&](const HitRect& r) { return contains(r, qx, qy); });
}

std::vector<HitRect> accept_hit_rects(const std::vector<HitRect>& given, double area) {
    area = std::max(area, 1.0);
    std::vector<HitRect> out;
    for (const auto& r : given) {
        if (out.size() >= kMaxHitRects) break;
        if (!std::isfinite(r.w) || !std::isfinite(r.h) || !(r.w > 0) || !(r.h > 0)) continue;
        if (!(r.w * r.h / area < 0.6)) continue;
        out.push_back(r);
    }
    return out;
}

DropGeometry geometry_of(const MonitorInfo& m, std::size_t index, double text_scale) {
    DropGeometry g;
    g.monitor = m.name.empty() ? "monitor-" + std::to_string(index) : m.name;
    g.text = std::isfinite(text_scale) && text_scale > 0 ? text_scale : 1.0;
    g.scale = (m.scale_factor > 0 ? static_cast<double>(m.scale_factor) : 1.0) * g.text;
    g.x = m.work_area.x;
    g.y = m.work_area.y;
    g.w = m.work_area.width;
    g.h = m.work_area.height;
    return g;
}

nlohmann::ordered_json drop_screen(const DropGeometry& g) {
    nlohmann::ordered_json j;
    j["display"] = g.monitor;
    j["width"] = g.w / g.scale;
    j["height"] = g.h / g.scale;
    j["notch"] = nullptr;
    j["menuBar"] = 0;
    return j;
}

double page_area(const std::optional<DropGeometry>& g) {
    if (!g) return 1.0;
    return std::max((g->w / g->scale) * (g->h / g->scale), 1.0);
}

std::pair<double, double> page_point(const DropGeometry& g, int px, int py) {
    const auto dx = static_cast<std::int32_t>(static_cast<std::int64_t>(px) - g.x);
    const auto dy = static_cast<std::int32_t>(static_cast<std::int64_t>(py) - g.y);
    return {dx / g.scale, dy / g.scale};
}

std::int32_t round_saturate(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

ScreenRect to_physical(const HitRect& r, const DropGeometry& g) {
    return {g.x + round_saturate(r.x * g.scale), g.y + round_saturate(r.y * g.scale), round_saturate(r.w * g.scale),
            round_saturate(r.h * g.scale)};
}

ScreenRect to_window_pixels(const HitRect& r, double text) {
    const double left = std::floor(r.x * text), top = std::floor(r.y * text);
    const double right = std::ceil((r.x + r.w) * text), bottom = std::ceil((r.y + r.h) * text);
    return {round_saturate(left), round_saturate(top), round_saturate(right - left), round_saturate(bottom - top)};
}

ScreenRect place_by_anchor(const DropGeometry& g, const std::optional<HitRect>& given) {
    const double s = g.scale;
    const double W = g.w / s, H = g.h / s;
    const double width = std::max(std::min(W - 16, 420.0), 1.0);
    const double height = std::max(std::min(H - 16, 560.0), 1.0);
    const HitRect a = given ? *given : HitRect{W / 2 - 1, 0, 2, 2};
    const double space[4] = {a.y, H - (a.y + a.h), a.x, W - (a.x + a.w)};  // above, below, left, right
    int least = 0;
    for (int i = 1; i < 4; ++i)
        if (std::isless(space[i], space[least]) || (std::isnan(space[least]) && !std::isnan(space[i]))) least = i;
    double left = 0, top = 0;
    switch (least) {
        case 0: left = a.x + a.w / 2 - width / 2, top = a.y + a.h + 12; break;   // opens below
        case 1: left = a.x + a.w / 2 - width / 2, top = a.y - 12 - height; break; // opens above
        case 2: left = a.x + a.w + 12, top = a.y + a.h / 2 - height / 2; break;   // opens right
        default: left = a.x - 12 - width, top = a.y + a.h / 2 - height / 2; break; // opens left
    }
    left = std::min(std::max(W - 8 - width, 8.0), std::max(left, 8.0));
    top = std::min(std::max(H - 8 - height, 8.0), std::max(top, 8.0));
    return {g.x + round_saturate(left * s), g.y + round_saturate(top * s), round_saturate(width * s),
            round_saturate(height * s)};
}

std::optional<FrameRect> parse_frame(std::string_view text) {
    bool repeated = false;
    std::set<std::string> keys;
    nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        if (ev == nlohmann::json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    auto j = nlohmann::json::parse(text, cb, false);
    if (j.is_discarded() || repeated) return std::nullopt;
    auto num = [](const nlohmann::json& v) -> std::optional<double> {
        if (!v.is_number()) return std::nullopt;
        return v.get<double>();
    };
    std::optional<double> v[4];
    if (j.is_array()) {
        if (j.size() != 4) return std::nullopt;
        for (int i = 0; i < 4; ++i) v[i] = num(j[i]);
    } else if (j.is_object()) {
        const char* names[4] = {"x", "y", "w", "h"};
        for (int i = 0; i < 4; ++i)
            if (auto it = j.find(names[i]); it != j.end()) v[i] = num(*it);
    } else {
        return std::nullopt;
    }
    for (const auto& x : v)
        if (!x) return std::nullopt;
    return FrameRect{*v[0], *v[1], *v[2], *v[3]};
}

std::string frame_text(const FrameRect& f) {
    // Whole pixels keep a fractional part (120.0), as the file always had.
    auto n = [](double d) {
        std::string s = nlohmann::json(d).dump();
        if (s.find_first_of(".eE") == std::string::npos) s += ".0";
        return s;
    };
    return "{\"x\":" + n(f.x) + ",\"y\":" + n(f.y) + ",\"w\":" + n(f.w) + ",\"h\":" + n(f.h) + "}";
}

std::optional<ScreenRect> usable_frame(const FrameRect& f, const std::vector<MonitorInfo>& monitors) {
    for (const auto& m : monitors) {
        const auto& a = m.work_area;
        const double ox = std::min(f.x + f.w, double(a.x) + a.width) - std::max(f.x, double(a.x));
        const double oy = std::min(f.y + f.h, double(a.y) + a.height) - std::max(f.y, double(a.y));
        if (ox >= 100 && oy >= 100)
            return ScreenRect{round_saturate(f.x), round_saturate(f.y), round_saturate(f.w), round_saturate(f.h)};
    }
    return std::nullopt;
}

std::optional<nlohmann::json> read_json_file(const fs::path& file) {
    auto text = try_read_file(file);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::string NotesStore::damaged_message(const fs::path& kept_as) {
    return "Tarnwick couldn't read the drop's notes file, so the drop starts with no notes. The damaged file was "
           "kept as " + kept_as.string() + ", so the notes in it are not lost.";
}

Result<std::optional<std::string>> NotesStore::keep_damaged_aside(const fs::path& folder) const {
    const fs::path file = folder / kFile;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<std::string>();
    if (auto text = try_read_file(file)) {
        const auto j = nlohmann::json::parse(*text, nullptr, false);
        if (!j.is_discarded() && j.is_array()) return std::optional<std::string>();
    }
    static const auto l = log::get("tarnwick_lib::aquarium");
    // An earlier damaged copy is never replaced: each one may hold notes.
    fs::path target = broken_sibling(file);
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n <= kMaxDamagedCopies; ++n)
        target = fs::path(broken_sibling(file).string() + "-" + std::to_string(n));
    if (fs::exists(fs::symlink_status(target, ec)))
        ec = std::make_error_code(std::errc::file_exists);
    else
        fs::rename(file, target, ec);
    if (ec) {
        l.warn("aquarium: the notes file {} is damaged and could not be moved aside ({}); it is left as it is",
               file.string(), ec.message());
        return fail("the notes file " + file.string() + " is damaged and could not be moved aside (" + ec.message() +
                    "); nothing is written over it");
    }
    l.warn("aquarium: the notes file was damaged; it is kept as {} and the drop starts with no notes", target.string());
    return std::optional<std::string>(damaged_message(target));
}

std::optional<std::string> NotesStore::stuck_message(const std::string& why) const {
    if (told_stuck_) return std::nullopt;
    told_stuck_ = true;
    return "Tarnwick couldn't read the drop's notes file and couldn't move it aside, so new notes are not saved "
           "until it is fixed: " + why + ".";
}

void NotesStore::tell(const std::optional<std::string>& message) const {
    if (message && tell_user_) tell_user_(*message);
}

Result<void> NotesStore::save(const fs::path& folder, const nlohmann::json& notes, std::uint64_t number) {
    if (!notes.is_array()) return fail("\"notes\" must be a list");
    const std::string bytes = notes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (bytes.size() > kMaxBytes)
        return fail("the notes were not saved: " + std::to_string(bytes.size()) + " bytes is more than the " +
                    std::to_string(kMaxBytes) + " bytes the notes file may hold");
    std::optional<std::string> told;
    Result<void> out;
    {
        MutexLock lock(write_mu_);
        // A newer save, or a delete, already happened.
        if (number < newest_) return {};
        auto aside = keep_damaged_aside(folder);
        if (!aside) {
            told = stuck_message(aside.error().to_string());
            out = fail("the notes were not saved: " + aside.error().to_string());
        } else {
            told = std::move(*aside);
            if (auto r = write_file_atomic(folder / kFile, bytes); !r)
                out = fail("the notes were not saved: " + r.error().to_string());
            else
                newest_ = number;
        }
    }
    tell(told);
    return out;
}

nlohmann::json NotesStore::read(const fs::path& folder) const {
    std::optional<std::string> told;
    nlohmann::json out;
    {
        MutexLock lock(write_mu_);
        auto aside = keep_damaged_aside(folder);
        if (!aside) {
            // Damaged and left in place: no notes to show.
            told = stuck_message(aside.error().to_string());
        } else {
            told = std::move(*aside);
            auto j = read_json_file(folder / kFile);
            out = j ? *j : nlohmann::json(nullptr);
        }
    }
    tell(told);
    return out;
}

Result<void> NotesStore::remove(const fs::path& folder) {
    MutexLock lock(write_mu_);
    newest_ = counter_.load() + 1;
    std::error_code ec;
    fs::remove(folder / kFile, ec);
    if (ec) return fail("the notes file could not be removed: " + ec.message());
    return {};
}

}  // namespace tarnwick::gui::aquarium
