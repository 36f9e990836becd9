#include "platform/linux/focus_events.h"

#include <atspi/atspi.h>

#include <string>

namespace tarnwick::platform::linux_backend {

namespace {

class AtspiFocusEvents final : public FocusEvents {
public:
    explicit AtspiFocusEvents(std::function<void()> on_focus) : on_focus_(std::move(on_focus)) {}
    ~AtspiFocusEvents() override {
        if (!listener_) return;
        for (const char* type : kTypes) atspi_event_listener_deregister(listener_, type, nullptr);
        g_object_unref(listener_);
    }

    Result<void> start() {
        const int rc = atspi_init();
        if (rc > 1) return fail("the accessibility bus cannot be reached (atspi_init " + std::to_string(rc) + ")");
        listener_ = atspi_event_listener_new(&AtspiFocusEvents::on_event, this, nullptr);
        if (!listener_) return fail("no accessibility event listener could be made");
        for (const char* type : kTypes) {
            GError* e = nullptr;
            if (!atspi_event_listener_register(listener_, type, &e)) {
                std::string why = e && e->message ? e->message : "refused";
                if (e) g_error_free(e);
                return fail("the accessibility bus refused the focus listener: " + why);
            }
        }
        return {};
    }

private:
    static constexpr const char* kTypes[] = {"object:state-changed:focused", "window:activate"};

    static void on_event(AtspiEvent* event, void* self) {
        auto* me = static_cast<AtspiFocusEvents*>(self);
        // A focus lost says nothing new; the gain that follows does.
        const bool lost = event && event->type && std::string_view(event->type).starts_with("object:") && event->detail1 == 0;
        if (!lost && me->on_focus_) me->on_focus_();
        if (event) g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    std::function<void()> on_focus_;
    AtspiEventListener* listener_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<FocusEvents>> listen_for_focus_changes(std::function<void()> on_focus) {
    auto w = std::make_unique<AtspiFocusEvents>(std::move(on_focus));
    TW_TRY(w->start());
    return std::unique_ptr<FocusEvents>(std::move(w));
}

}  // namespace tarnwick::platform::linux_backend
