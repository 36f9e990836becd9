#include "gui/inline/fallback_chord.h"

#include <utility>

#include "base/log.h"

namespace tarnwick::gui {

namespace {
const auto& logger() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

bool supported_key(const std::string& k) {
    return k.size() == 1 && ((k[0] >= '0' && k[0] <= '9') || (k[0] >= 'a' && k[0] <= 'z'));
}
}  // namespace

FallbackChord::FallbackChord(std::shared_ptr<GlobalShortcuts> facility, std::function<void()> on_press)
    : facility_(std::move(facility)), on_press_(std::move(on_press)) {}

Result<void> FallbackChord::register_chord(ShortcutChord chord) {
    for (auto& c : chord.key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!chord.meta && !chord.shift && !chord.alt && !chord.control)
        return fail("shortcut chord needs at least one modifier");
    if (!supported_key(chord.key)) return fail("unsupported shortcut chord key: " + chord.key);

    auto handler = [press = on_press_](bool pressed) {
        if (pressed && press) press();
    };
    {
        MutexLock l(registered_mu_);
        // The chord already registered keeps its registration: the pages
        // hand the stored chord over at every start, and swapping a chord
        // for itself left the desktop without it for a moment (a press
        // then went to the program in front instead, and no rewrite came).
        if (registered_ && *registered_ == chord) return {};
        if (registered_) {
            if (auto u = facility_->unregister_chord(*registered_); !u)
                logger().warn("failed to unregister previous fallback shortcut: {}", u.error().message());
        }
        if (auto r = facility_->register_chord(chord, handler); !r) {
            if (registered_) {
                if (auto back = facility_->register_chord(*registered_, handler); !back) {
                    logger().warn("failed to restore previous fallback shortcut: {}", back.error().message());
                    registered_.reset();
                }
            }
            return fail(r.error().message());
        }
        registered_ = chord;
    }
    MutexLock l(current_mu_);
    current_ = std::move(chord);
    return {};
}

ShortcutChord FallbackChord::current() const {
    MutexLock l(current_mu_);
    return current_;
}

}  // namespace tarnwick::gui
