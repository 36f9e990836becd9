#include "gui/shell/update_notice.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/desktop/app_version.h"

namespace tarnwick::gui::update_notice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeparator = " ||| ";
constexpr const char* kOverflow = "There's more in the dashboard under What's new.";
constexpr const char* kLastSeenFile = "last-seen-version";

std::size_t part_count(std::string_view text) {
    std::size_t n = 1;
    for (auto p = text.find("|||"); p != std::string_view::npos; p = text.find("|||", p + 3)) ++n;
    return n;
}

}  // namespace

const std::vector<UpdateNotice>& notice_table() {
    static const std::vector<UpdateNotice> t = {
        {"0.1.69", "", "", "", ""},
        {"0.1.68", "", "", "", ""},
        {"0.1.67", "", "", "", ""},
        {"0.1.66", "", "", "", ""},
        {"0.1.65", "", "", "", ""},
        {"0.1.64", "", "Tarnwick has new aquarium settings, including Push to open.", "Open settings", "aquarium"},
        {"0.1.63", "", "", "", ""},
        {"0.1.62", "", "", "", ""},
        {"0.1.61", "", "Soon the aquarium will have a new design.", "", ""},
        {"0.1.60", "", "", "", ""},
        {"0.1.59", "", "", "", ""},
        {"0.1.58", "", "", "", ""},
        {"0.1.57", "", "Check your todo list in the dashboard!", "", ""},
        {"0.1.56", "", "", "", ""},
        {"0.1.55", "", "", "", ""},
        {"0.1.54", "referral",
         "Tarnwick now remembers your weeks and months more accurately. ||| Know someone who would love it? Invite "
         "them under Refer a friend in the dashboard. You both get a merch credit, and five credits get you the "
         "Tarnwick merch package.",
         "", ""},
        {"0.1.53", "referral",
         "Refer your friends and earn Tarnwick merch! ||| Find it in the dashboard under Refer a friend.", "", ""},
    };
    return t;
}

std::vector<UpdateNotice> pending_notices(const std::optional<std::string>& recorded) {
    std::vector<UpdateNotice> kept;
    for (const auto& n : notice_table()) {
        if (text::trim_ws(n.text).empty()) continue;
        const bool unseen = recorded ? app_version::is_unseen_release(n.version, *recorded)
                                     : n.version == app_version::APP_VERSION;
        if (unseen) kept.push_back(n);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const UpdateNotice& a, const UpdateNotice& b) {
        auto va = app_version::parse(a.version), vb = app_version::parse(b.version);
        if (va && vb) return app_version::compare(*va, *vb) > 0;
        return va.has_value() && !vb.has_value();
    });
    std::vector<UpdateNotice> out;
    std::set<std::string_view> keys;
    for (const auto& n : kept) {
        if (!n.dedupe_key.empty() && !keys.insert(n.dedupe_key).second) continue;
        out.push_back(n);
    }
    return out;
}

std::vector<UpdateNotice> fit_to_budget(const std::vector<UpdateNotice>& notices, std::size_t budget) {
    std::vector<UpdateNotice> out;
    std::size_t sum = 0;
    for (const auto& n : notices) {
        sum += part_count(n.text);
        if (!out.empty() && sum > budget) break;
        out.push_back(n);
    }
    return out;
}

std::optional<Message> compose(const std::optional<std::string>& recorded) {
    const auto pending = pending_notices(recorded);
    auto chosen = fit_to_budget(pending, 3);
    bool left_out = false;
    if (chosen.size() < pending.size()) {
        chosen = fit_to_budget(pending, 2);
        left_out = true;
    }
    std::reverse(chosen.begin(), chosen.end());
    std::string text;
    auto add = [&](std::string_view part) {
        if (!text.empty()) text += kSeparator;
        text += part;
    };
    for (const auto& n : chosen) add(n.text);
    if (left_out) add(kOverflow);
    if (text.empty()) return std::nullopt;
    Message m{text, std::nullopt, std::nullopt};
    if (!pending.front().cta_label.empty()) {
        m.cta_label = std::string(pending.front().cta_label);
        m.cta_page = std::string(pending.front().cta_page);
    }
    return m;
}

std::optional<std::string> read_last_seen(const fs::path& app_data) {
    auto t = try_read_file(app_data / kLastSeenFile);
    if (!t) return std::nullopt;
    auto v = text::trim_ws(*t);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

void record_last_seen_version(const fs::path& app_data) {
    std::error_code ec;
    fs::create_directories(app_data, ec);
    std::ofstream f(app_data / kLastSeenFile, std::ios::binary | std::ios::trunc);
    f << app_version::APP_VERSION;
}

void catch_up(const fs::path& app_data, bool onboarding_complete,
              const std::function<bool(const Message&, std::function<void()> seen)>& post) {
    static const auto log = log::get("tarnwick_lib::update_notice");
    if (!onboarding_complete) {
        log.debug("update_notice: onboarding not done, skipping");
        return;
    }
    const auto recorded = read_last_seen(app_data);
    if (recorded && *recorded == app_version::APP_VERSION) return;
    log.debug("update_notice: version changed, catching up on notices previous={} current={}",
              recorded.value_or("<none>"), app_version::APP_VERSION);
    auto seen = [app_data] { record_last_seen_version(app_data); };
    const auto m = compose(recorded);
    if (!m || !post(*m, seen)) seen();
}

}  // namespace tarnwick::gui::update_notice
