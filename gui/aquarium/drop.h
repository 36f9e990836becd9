// The drop's geometry and its small files: the rectangles the page declares
// in its own units, the monitor it lives on, where its floating chat window
// opens, and the notes, dock and window-frame files it keeps in the program's
// application-data folder. Everything here is plain data and arithmetic, so
// that the window code around it stays thin.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::aquarium {

// The error of every drop command while this launch runs the companion panel.
inline constexpr const char* kNotRunning = "the drop is not running in this launch";
inline constexpr const char* kDropWindow = "aquarium";
inline constexpr const char* kChatWindow = "aquarium-window";
// The quib's window, which the drop's sign-out hides too.
inline constexpr const char* kQuibWindow = "companion";

// A rectangle in page units of the drop (logical pixels from the top-left
// corner of the work area the drop covers).
struct HitRect {
    double x = 0, y = 0, w = 0, h = 0;
};

// {"x","y","w","h"} or [x, y, w, h]; anything else is an argument error.
Result<HitRect> parse_hit_rect(const nlohmann::json& j);
Result<std::vector<HitRect>> parse_hit_rects(const nlohmann::json& list);
// Both edges belong to the rectangle; a NaN field contains nothing.
bool contains(const HitRect& r, double qx, double qy);
// Within `margin` of the rectangle (edges included).
bool within(const HitRect& r, double qx, double qy, double margin);
bool any_contains(const std::vector<HitRect>& rects, double qx, double qy);

inline constexpr std::size_t kMaxHitRects = 64;
inline constexpr std::size_t kMaxWatchRects = 16;
// The rectangles that may take the mouse: finite, positive sizes covering
// less than 60 % of the page (`page_area`, at least 1), the first 64 of them.
std::vector<HitRect> accept_hit_rects(const std::vector<HitRect>& given, double page_area);

// The monitor the drop lives on: its work area in physical pixels and the
// scale from page units to physical pixels: the monitor's display scale
// times the desktop's text-size factor `text`, by which the page's view is
// zoomed inside its window.
struct DropGeometry {
    std::string monitor;
    double scale = 1.0;
    int x = 0, y = 0, w = 0, h = 0;
    double text = 1.0;
    bool operator==(const DropGeometry&) const = default;
};
DropGeometry geometry_of(const MonitorInfo& m, std::size_t index, double text_scale = 1.0);
// The page's view of its screen: {"display","width","height","notch","menuBar"}.
nlohmann::ordered_json drop_screen(const DropGeometry& g);
// The page area (width × height in page units), at least 1; 1 without geometry.
double page_area(const std::optional<DropGeometry>& g);
// A screen position in page units.
std::pair<double, double> page_point(const DropGeometry& g, int px, int py);

// Rounds half away from zero into 32 bits, saturating; NaN gives 0.
std::int32_t round_saturate(double v);
// A page rectangle in physical screen pixels.
ScreenRect to_physical(const HitRect& r, const DropGeometry& g);
// A page rectangle in the window's own logical pixels (its X input shape)
// under a page zoomed by `text`, grown outwards to whole pixels.
ScreenRect to_window_pixels(const HitRect& r, double text = 1.0);

// Where the floating chat window opens beside the drop element `anchor`
// (page units; none: the top centre of the work area), physical pixels.
ScreenRect place_by_anchor(const DropGeometry& g, const std::optional<HitRect>& anchor);

// The saved frame of the floating window, physical pixels.
struct FrameRect {
    double x = 0, y = 0, w = 0, h = 0;
};
// {"x","y","w","h"} in any order (each exactly once) or [x, y, w, h], with
// nothing but white space around it.
std::optional<FrameRect> parse_frame(std::string_view text);
std::string frame_text(const FrameRect& f);
// The frame as whole pixels when some work area overlaps it by at least 100
// pixels in both directions; nothing otherwise.
std::optional<ScreenRect> usable_frame(const FrameRect& f, const std::vector<MonitorInfo>& monitors);

// Reads one JSON value (surrounding white space allowed); nothing when the
// file is missing, unreadable or holds anything else.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& file);

// The drop's waiting notes in "aquarium-notes.json": saves are numbered as
// they are asked for, and a save that reaches the disk after a newer one
// writes nothing, so the file always ends with the newest list.
//
// A file there that cannot be read or does not hold a list is damaged: it
// is moved aside whole ("aquarium-notes.json.broken", or ".broken-2", ...
// when an earlier damaged copy is kept already) before anything reads past
// it or writes over it, and the user is told where it went. When it cannot
// be moved, nothing is written over it.
class NotesStore {
public:
    // A list larger than this is refused (the page keeps a short list).
    static constexpr std::size_t kMaxBytes = 1 << 20;
    static constexpr const char* kFile = "aquarium-notes.json";
    // Damaged copies kept aside at most; past them a damaged file stays.
    static constexpr int kMaxDamagedCopies = 50;

    // `tell_user` shows the user one message (empty: nobody is told).
    explicit NotesStore(std::function<void(const std::string&)> tell_user = {}) : tell_user_(std::move(tell_user)) {}

    // The number of the next save (the first is 1); taken when the save is asked.
    std::uint64_t next_number() { return ++counter_; }
    // Writes `notes` (a list) as save number `number` into `folder`. A list
    // that is not a list, or too large, is refused before anything is
    // written; so is every save while a damaged file cannot be moved aside.
    Result<void> save(const std::filesystem::path& folder, const nlohmann::json& notes, std::uint64_t number);
    // The saved list; null when there is none or the file was damaged.
    nlohmann::json read(const std::filesystem::path& folder) const;
    // Removes the file so that no save asked before now writes it again.
    Result<void> remove(const std::filesystem::path& folder);

    // The message the user gets for a damaged file kept as `kept_as`.
    static std::string damaged_message(const std::filesystem::path& kept_as);

private:
    // Nothing when the file is missing or sound, else the message for the
    // user (the file moved aside), or an error when it is damaged and stays
    // where it is.
    Result<std::optional<std::string>> keep_damaged_aside(const std::filesystem::path& folder) const
        REQUIRES(write_mu_);
    // The message for a damaged file that stays, once.
    std::optional<std::string> stuck_message(const std::string& why) const REQUIRES(write_mu_);
    void tell(const std::optional<std::string>& message) const;
    std::function<void(const std::string&)> tell_user_;
    std::atomic<std::uint64_t> counter_{0};
    mutable Mutex write_mu_;
    std::uint64_t newest_ GUARDED_BY(write_mu_) = 0;
    mutable bool told_stuck_ GUARDED_BY(write_mu_) = false;
};

// The page's dock value in "aquarium-dock.json", stored as given.
inline constexpr const char* kDockFile = "aquarium-dock.json";
inline constexpr const char* kFrameFile = "aquarium-window.json";
inline constexpr std::size_t kMaxDockBytes = 64 * 1024;

}  // namespace tarnwick::gui::aquarium
