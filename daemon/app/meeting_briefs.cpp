#include "daemon/app/meeting_briefs.h"

#include <atomic>

namespace tarnwick::meeting_briefs {
namespace {
std::atomic<bool> g_enabled{false};
}

void set_enabled(bool on) { g_enabled.store(on, std::memory_order_release); }
bool enabled() { return g_enabled.load(std::memory_order_acquire); }

}  // namespace tarnwick::meeting_briefs
