#include "platform/linux/wayland_idle.h"

#include <gio/gio.h>
#include <wayland-client.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "platform/errors.h"
#include "platform/linux/wayland_events.h"

#include "ext-idle-notify-v1-client.h"
#include "kde-idle-client.h"

namespace tarnwick::platform::linux_backend {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// GNOME Shell's own count of the time since the last input.
class MutterIdle final : public IdleTime {
public:
    explicit MutterIdle(GDBusConnection* bus) : bus_(bus) {}
    ~MutterIdle() override { g_object_unref(bus_); }
    static Result<milliseconds> ask(GDBusConnection* bus) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.IdleMonitor",
                                                  "/org/gnome/Mutter/IdleMonitor/Core",
                                                  "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr,
                                                  G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &e);
        if (!r) {
            std::string m = e && e->message ? e->message : "no answer";
            if (e) g_error_free(e);
            return fail("the idle monitor did not answer: " + m, std::string(errc::unavailable));
        }
        guint64 ms = 0;
        g_variant_get(r, "(t)", &ms);
        g_variant_unref(r);
        return milliseconds(static_cast<std::int64_t>(ms));
    }
    Result<milliseconds> idle() override { return ask(bus_); }

private:
    GDBusConnection* bus_;
};

// The compositor's notices: "idle" after kNotice without input, "resumed"
// at the next input. In between the idle time is the time since the first
// notice plus kNotice; before one it is under kNotice, counted from the
// last "resumed" (or from the start).
class ProtocolIdle final : public IdleTime {
public:
    // Half a second: while no notice has come the user gave input within
    // the last kNotice, and the count may reach it while they type on. The
    // capture takes a user idle under a second as at work, so the count
    // must stay below that: at a second a user typing without a pause
    // would be taken as idle.
    static constexpr milliseconds kNotice{500};

    static Result<std::shared_ptr<ProtocolIdle>> open() {
        auto p = std::shared_ptr<ProtocolIdle>(new ProtocolIdle());
        p->display_ = wl_display_connect(nullptr);
        if (!p->display_) return fail("no Wayland display to connect to", std::string(errc::unavailable));
        wl_registry* reg = wl_display_get_registry(p->display_);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
                auto* self = static_cast<ProtocolIdle*>(data);
                if (std::strcmp(iface, ext_idle_notifier_v1_interface.name) == 0)
                    self->ext_ = static_cast<ext_idle_notifier_v1*>(
                        wl_registry_bind(r, name, &ext_idle_notifier_v1_interface, 1));
                else if (std::strcmp(iface, org_kde_kwin_idle_interface.name) == 0)
                    self->kde_ = static_cast<org_kde_kwin_idle*>(wl_registry_bind(r, name, &org_kde_kwin_idle_interface, 1));
                else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !self->seat_)
                    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, std::min(version, 1u)));
            },
            [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(reg, &listener, p.get());
        wl_display_roundtrip(p->display_);
        wl_registry_destroy(reg);
        if (!p->seat_ || (!p->ext_ && !p->kde_))
            return fail("this compositor offers no idle protocol", std::string(errc::unavailable));
        const auto ms = static_cast<uint32_t>(kNotice.count());
        if (p->ext_) {
            static const ext_idle_notification_v1_listener l = {
                [](void* d, ext_idle_notification_v1*) { static_cast<ProtocolIdle*>(d)->went_idle(); },
                [](void* d, ext_idle_notification_v1*) { static_cast<ProtocolIdle*>(d)->resumed(); },
            };
            p->ext_note_ = ext_idle_notifier_v1_get_idle_notification(p->ext_, ms, p->seat_);
            ext_idle_notification_v1_add_listener(p->ext_note_, &l, p.get());
        } else {
            static const org_kde_kwin_idle_timeout_listener l = {
                [](void* d, org_kde_kwin_idle_timeout*) { static_cast<ProtocolIdle*>(d)->went_idle(); },
                [](void* d, org_kde_kwin_idle_timeout*) { static_cast<ProtocolIdle*>(d)->resumed(); },
            };
            p->kde_note_ = org_kde_kwin_idle_get_idle_timeout(p->kde_, p->seat_, ms);
            org_kde_kwin_idle_timeout_add_listener(p->kde_note_, &l, p.get());
        }
        wl_display_flush(p->display_);
        if (auto ok = p->events_.start(p->display_, "wayland-idle"); !ok) return std::unexpected(ok.error());
        return p;
    }

    ~ProtocolIdle() override {
        events_.stop();
        if (ext_note_) ext_idle_notification_v1_destroy(ext_note_);
        if (kde_note_) org_kde_kwin_idle_timeout_release(kde_note_);
        if (ext_) ext_idle_notifier_v1_destroy(ext_);
        if (kde_) org_kde_kwin_idle_destroy(kde_);
        if (seat_) wl_seat_destroy(seat_);
        if (display_) wl_display_disconnect(display_);
    }

    Result<milliseconds> idle() override {
        if (events_.gone()) return fail("the Wayland display went away", std::string(errc::session_ended));
        MutexLock l(mu_);
        const auto now = Clock::now();
        if (idle_since_) return std::chrono::duration_cast<milliseconds>(now - *idle_since_) + kNotice;
        return std::min(std::chrono::duration_cast<milliseconds>(now - active_at_), kNotice);
    }

private:
    ProtocolIdle() = default;

    void went_idle() {
        MutexLock l(mu_);
        idle_since_ = Clock::now();
    }
    void resumed() {
        MutexLock l(mu_);
        idle_since_.reset();
        active_at_ = Clock::now();
    }

    wl_display* display_ = nullptr;
    wl_seat* seat_ = nullptr;
    ext_idle_notifier_v1* ext_ = nullptr;
    ext_idle_notification_v1* ext_note_ = nullptr;
    org_kde_kwin_idle* kde_ = nullptr;
    org_kde_kwin_idle_timeout* kde_note_ = nullptr;
    WaylandEventThread events_;
    Mutex mu_;
    std::optional<Clock::time_point> idle_since_ GUARDED_BY(mu_);
    Clock::time_point active_at_ GUARDED_BY(mu_) = Clock::now();
};

}  // namespace

Result<std::shared_ptr<IdleTime>> open_wayland_idle() {
    GError* e = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e)) {
        if (MutterIdle::ask(bus)) return std::shared_ptr<IdleTime>(std::make_shared<MutterIdle>(bus));
        g_object_unref(bus);
    }
    if (e) g_error_free(e);
    auto p = ProtocolIdle::open();
    if (!p) return std::unexpected(p.error());
    return std::shared_ptr<IdleTime>(*p);
}

}  // namespace tarnwick::platform::linux_backend
