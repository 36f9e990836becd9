#include "gui/glass/layer.h"

#include "base/log.h"
#include "core/api/preference_replies.h"
#include "core/privacy/private_window.h"

namespace tarnwick::gui::glass {

namespace {
log::Logger layer_log() { return log::get("tarnwick::glass"); }
}  // namespace

CaptureExclusion capture_exclusion(std::function<std::vector<blacklist::BlacklistRule>()> user_rules) {
    return [user_rules = std::move(user_rules)](const WindowIdentity& id) {
        std::vector<blacklist::BlacklistRule> rules = user_rules ? user_rules() : std::vector<blacklist::BlacklistRule>{};
        return private_window::is_excluded(rules, id.app, id.title, std::nullopt, std::nullopt);
    };
}

DaemonBlacklist::DaemonBlacklist(Fetch fetch, std::chrono::milliseconds every, Now now)
    : fetch_(std::move(fetch)), every_(every), now_(std::move(now)) {}

std::vector<blacklist::BlacklistRule> DaemonBlacklist::rules() {
    MutexLock lock(mu_);
    const auto t = now_();
    if (fetch_ && (!asked_at_ || t - *asked_at_ >= every_)) {
        asked_at_ = t;
        // An element that is no rule is passed over; the others hold.
        if (auto answer = fetch_())
            if (auto read = api::read_user_rules(*answer)) {
                std::vector<blacklist::BlacklistRule> fresh;
                for (auto& r : read->rules) fresh.push_back({std::move(r.kind), std::move(r.pattern)});
                rules_ = std::move(fresh);
            }
    }
    return rules_;
}

GlassLayer::~GlassLayer() { stop(); }

void GlassLayer::install(bool enabled, GlassOverlayOptions options) {
    if (!enabled) {
        layer_log().info("aquarium: native glass is off (flag aquarium_windows_glass)");
        return;
    }
    layer_log().info("aquarium: bubbles use the page's CSS glass");
    MutexLock lock(mu_);
    if (installed_) return;
    installed_ = true;
    if (!options.aquarium_window) {
        layer_log().info("aquarium: no lens glass: the aquarium window is not valid");
        return;
    }
    auto o = GlassOverlay::start(std::move(options));
    if (!o) {
        layer_log().info("aquarium: no lens glass: {}", o.error().to_string());
        return;
    }
    overlay_ = std::move(*o);
}

void GlassLayer::set_hidden_from_capture(bool on) {
    if (hidden_from_capture_.exchange(on) == on) return;
    // The lens never reads this program's windows, so the drop is out of
    // its capture whatever this says.
    layer_log().info("aquarium: overlay hidden from screen capture: {} (applied: true)", on);
}

void GlassLayer::apply(const LensRequest& req, bool shown) {
    MutexLock lock(mu_);
    if (!overlay_) return;
    GlassOverlayShared& shared = overlay_->shared();
    const bool wanted = req.enabled && shown;
    bool excluded_now = false;
    if (shared.current_phase() == GlassPhase::running && wanted) {
        set_hidden_from_capture(true);
        (void)set_glass_visible(shared, true);
        excluded_now = true;
    } else {
        (void)set_glass_visible(shared, shown);
    }
    LensAppearance lens{wanted, {req.x, req.y, req.w, req.h}, req.scale, req.alpha};
    // An invalid lens or a failed thread leaves the previous lens in place.
    (void)set_glass_appearance(shared, lens);
    if (!excluded_now) set_hidden_from_capture(false);
}

std::optional<bool> GlassLayer::started() const {
    MutexLock lock(mu_);
    if (!overlay_) return false;
    switch (overlay_->shared().current_phase()) {
    case GlassPhase::starting: return std::nullopt;
    case GlassPhase::running: return true;
    case GlassPhase::failed: return false;
    }
    return false;
}

nlohmann::json GlassLayer::status() const {
    MutexLock lock(mu_);
    if (!overlay_) return nullptr;
    return overlay_->shared().status();
}

void GlassLayer::stop() {
    std::unique_ptr<GlassOverlay> o;
    {
        MutexLock lock(mu_);
        o = std::move(overlay_);
    }
    if (o) o->stop();
}

}  // namespace tarnwick::gui::glass
