#include "gui/glass/overlay_shared.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace tarnwick::gui::glass {

const char* const INVALID_LENS_GEOMETRY = "Invalid aquarium lens geometry";
const char* const GLASS_UNAVAILABLE = "Native aquarium glass is unavailable";

bool lens_geometry_valid(const LensAppearance& lens) {
    const auto& r = lens.rect;
    for (float v : {r[0], r[1], r[2], r[3], lens.scale, lens.opacity})
        if (!std::isfinite(v)) return false;
    if (std::fabs(r[0]) >= 100000.0f || std::fabs(r[1]) >= 100000.0f) return false;
    if (r[2] < 1.0f || r[2] > 256.0f || r[3] < 1.0f || r[3] > 256.0f) return false;
    if (lens.scale < 0.5f || lens.scale > 4.0f) return false;
    return lens.opacity >= 0.0f && lens.opacity <= 1.0f;
}

Result<std::shared_ptr<GlassOverlayShared>> GlassOverlayShared::create() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return fail(std::string("could not create the glass wake event: ") + std::strerror(errno));
    return std::shared_ptr<GlassOverlayShared>(new GlassOverlayShared(fd));
}

GlassOverlayShared::GlassOverlayShared(int fd) : wake_fd_(fd) {}

GlassOverlayShared::~GlassOverlayShared() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool GlassOverlayShared::signal_wake() {
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    // A counter at its limit is still signalled.
    return n == static_cast<ssize_t>(sizeof one) || errno == EAGAIN;
}

bool GlassOverlayShared::consume_wake() {
    std::uint64_t v = 0;
    return ::read(wake_fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v) && v > 0;
}

nlohmann::json GlassOverlayShared::status() const {
    MutexLock lock(status_mu_);
    return status_;
}

void GlassOverlayShared::set_status(nlohmann::json doc) {
    MutexLock lock(status_mu_);
    status_ = std::move(doc);
}

LensSnapshot GlassOverlayShared::lens() const {
    MutexLock lock(lens_mu_);
    return {lens_, visible_};
}

void GlassOverlayShared::write_lens(const LensAppearance& lens) {
    MutexLock lock(lens_mu_);
    lens_ = lens;
}

void GlassOverlayShared::write_visible(bool visible) {
    MutexLock lock(lens_mu_);
    visible_ = visible;
}

Result<void> set_glass_appearance(GlassOverlayShared& shared, const LensAppearance& lens) {
    if (shared.current_phase() == GlassPhase::failed) return fail(GLASS_UNAVAILABLE, "unavailable");
    if (lens.lens_present && !lens_geometry_valid(lens)) return fail(INVALID_LENS_GEOMETRY, "invalid_argument");
    shared.write_lens(lens);
    shared.signal_wake();
    return {};
}

Result<void> set_glass_visible(GlassOverlayShared& shared, bool visible) {
    shared.write_visible(visible);
    if (!shared.signal_wake()) return fail(std::string("could not wake the glass overlay: ") + std::strerror(errno));
    return {};
}

void request_glass_stop(GlassOverlayShared& shared) {
    shared.stop_requested.store(true);
    (void)shared.signal_wake();
}

}  // namespace tarnwick::gui::glass
