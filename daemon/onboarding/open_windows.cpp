#include "daemon/onboarding/open_windows.h"

#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/private_window.h"
#include "core/text/snapshot_key.h"
#include "platform/desktop.h"

namespace tarnwick::open_windows {

namespace {

constexpr std::string_view kTarget = "tarnwick_d::onboarding::open_windows";
constexpr std::string_view kOwnApp = "tarnwick";

const log::Logger& logger() {
    static const log::Logger l = log::get(kTarget);
    return l;
}

// The image's file name without its extension; "unknown" without one. Both
// path separators count, as image paths of either form may appear.
std::string app_stem(const std::string& image) {
    const auto sep = image.find_last_of("/\\");
    const std::string name = sep == std::string::npos ? image : image.substr(sep + 1);
    if (name.empty()) return "unknown";
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> enumerate(platform::Desktop& desktop,
                                                           const PrivateWindowCheck& is_private) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto w : desktop.top_level_windows()) {
        if (!desktop.is_window_visible(w) || desktop.owner(w) != platform::no_window) continue;
        const auto len = desktop.window_title_length(w);
        if (len == 0) continue;
        auto title = desktop.window_title(w, len + 1);
        if (!title || text::trim_ws(*title).empty()) continue;
        std::string stem = "unknown";
        if (const auto pid = desktop.window_process_id(w); pid != 0)
            if (auto image = desktop.process_image_path(pid)) stem = app_stem(*image);
        // A browser started private as a whole: none of its windows is seeded.
        if (const auto pid = desktop.window_process_id(w); pid != 0)
            if (auto args = desktop.process_arguments(pid); args && private_window::is_private_instance(stem, *args))
                continue;
        // A private window whose title carries no mark (Chromium's on this
        // desktop): known by its accessibility tree, as the capture knows it.
        if (is_private && is_private(w, stem)) continue;
        out.emplace_back(std::move(stem), std::move(*title));
    }
    return out;
}

Result<std::uint64_t> sweep(db::Db& db, const onboarding::ScreeningContext& ctx, platform::Desktop& desktop,
                            std::int64_t now, const PrivateWindowCheck& is_private) {
    auto list = enumerate(desktop, is_private);
    const std::size_t collected = list.size();
    if (collected == 0) {
        logger().info("Onboarding open-windows: nothing to import");
        return 0;
    }
    if (collected > SWEEP_WINDOW_LIMIT) {
        std::set<std::string> apps;
        for (const auto& [stem, _] : list) apps.insert(snapshot_key::app_name_from_exe(stem));
        std::vector<std::pair<std::string, std::string>> front;
        for (auto& e : list)
            if (snapshot_key::app_name_from_exe(e.first) != kOwnApp) {
                front.push_back(std::move(e));
                break;
            }
        logger().info(
            "Onboarding open-windows: {} windows across {} apps is past the {}-window sweep limit — seeding the "
            "frontmost only",
            collected, apps.size(), SWEEP_WINDOW_LIMIT);
        list = std::move(front);
    }
    std::vector<db::Snapshot> snaps;
    for (const auto& [stem, title] : list) {
        db::Snapshot s = onboarding::seed_snapshot();
        s.app = snapshot_key::app_name_from_exe(stem);
        if (s.app == kOwnApp) continue;
        const std::string& shown = title.empty() ? stem : title;
        s.content = shown + "\n[open at install time]";
        s.window_title = shown;
        s.captured_at = s.last_seen_at = now;
        s.duration_s = 1.0;
        s.snapshot_id = snapshot_key::content_hash_hex(s.content, s.app, std::nullopt);
        snaps.push_back(std::move(s));
    }
    const auto stored =
        TW_TRY(onboarding::write_seed_batch(db, ctx, std::move(snaps), {kTarget, "Onboarding open-windows upsert failed: {}"}));
    logger().info("Onboarding open-windows: imported {} of {} windows", stored, collected);
    return stored;
}

}  // namespace tarnwick::open_windows
