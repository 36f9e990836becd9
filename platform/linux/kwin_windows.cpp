#include "platform/linux/kwin_windows.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "platform/linux/focused_window.h"
#include "platform/linux/kwin_script.h"

namespace tarnwick::platform::linux_backend {

namespace {

// A report larger than this is no window's.
constexpr std::size_t kMaxReport = 64 * 1024;

// KWin 5 names the signal and property after "clients", KWin 6 after
// "windows"; both give a window's caption, class, process, id and frame.
// Everything is sent as one JSON text, so that no number's D-Bus type
// depends on how the script engine converts it.
constexpr const char* kScript = R"js(
(function () {
    var service = "@SERVICE@";
    function send(w) {
        var r = { id: "", caption: "", app: "", pid: 0, x: 0, y: 0, width: 0, height: 0 };
        if (w) {
            var g = w.frameGeometry || {};
            r = { id: String(w.internalId), caption: String(w.caption || ""),
                  app: String(w.resourceClass || ""), pid: Number(w.pid) || 0,
                  x: Number(g.x) || 0, y: Number(g.y) || 0,
                  width: Number(g.width) || 0, height: Number(g.height) || 0 };
        }
        callDBus(service, "@PATH@", "@INTERFACE@", "Activated", JSON.stringify(r));
    }
    var watched = null;
    function captionChanged() { send(watched); }
    function activated(w) {
        if (watched && watched.captionChanged) {
            try { watched.captionChanged.disconnect(captionChanged); } catch (e) {}
        }
        watched = w || null;
        if (watched && watched.captionChanged) watched.captionChanged.connect(captionChanged);
        send(watched);
    }
    (workspace.windowActivated || workspace.clientActivated).connect(activated);
    activated(workspace.activeWindow || workspace.activeClient);
})();
)js";

const KwinScriptSetup kScriptSetup{
    .plugin_name = "tarnwick-active-window",
    .object_path = "/io/tarnwick/ActiveWindow",
    .interface = "io.tarnwick.ActiveWindow",
    .method = "Activated",
    .script = kScript,
    // The user's own runtime folder.
    .folder = "tarnwick",
    .file_name = "kwin-active-window.js",
    .thread_name = "kwin-windows",
    // Only KWin's script says which window is active: another program could
    // name any window, and have its time booked there.
    .refusal = "only KWin tells the active window",
    .not_a_report = "not a window report",
};

// A handle below the bits the Wayland desktop tags its sides with, the
// same for one window all along.
WindowHandle handle_of(const std::string& id) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    h &= (WindowHandle{1} << 40) - 1;
    return h == 0 ? 1 : h;
}

class KwinWindows final : public FocusedWindowDesktop {
public:
    static Result<std::shared_ptr<KwinWindows>> open() {
        auto k = std::shared_ptr<KwinWindows>(new KwinWindows());
        auto script = KwinScript::open(kScriptSetup, [raw = k.get()](std::string_view text) {
            auto report = parse_kwin_report(text);
            if (!report) return false;
            MutexLock l(raw->mu_);
            raw->active_ = std::move(*report);
            return true;
        });
        if (!script) return std::unexpected(script.error());
        k->script_ = std::move(*script);
        return k;
    }

protected:
    std::optional<FocusedView> focused_view() override {
        MutexLock l(mu_);
        if (!active_) return std::nullopt;
        return FocusedView{handle_of(active_->id), active_->caption, active_->app, active_->pid, active_->rect};
    }
    std::optional<std::string> gone_reason() const override {
        if (script_ && script_->kwin_gone()) return std::string("KWin left the session bus");
        return std::nullopt;
    }

private:
    KwinWindows() : FocusedWindowDesktop("KWin") {}

    Mutex mu_;
    std::optional<KwinReport> active_ GUARDED_BY(mu_);
    // Last, so that it ends (and its thread stops calling in) first.
    std::unique_ptr<KwinScript> script_;
};

}  // namespace

std::optional<std::optional<KwinReport>> parse_kwin_report(std::string_view json) {
    if (json.size() > kMaxReport) return std::nullopt;
    const auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto str = [&](const char* k) -> std::optional<std::string> {
        if (!j.contains(k)) return std::string();
        if (!j[k].is_string()) return std::nullopt;
        return j[k].get<std::string>();
    };
    const auto num = [&](const char* k) -> std::optional<double> {
        if (!j.contains(k)) return 0.0;
        if (!j[k].is_number()) return std::nullopt;
        return j[k].get<double>();
    };
    auto id = str("id"), caption = str("caption"), app = str("app");
    auto pid = num("pid"), x = num("x"), y = num("y"), w = num("width"), h = num("height");
    if (!id || !caption || !app || !pid || !x || !y || !w || !h) return std::nullopt;
    if (*pid < 0 || *pid > 4194304 || *w < 0 || *h < 0) return std::nullopt;
    if (id->empty()) return std::optional<KwinReport>();
    KwinReport r;
    r.id = std::move(*id);
    r.caption = std::move(*caption);
    r.app = std::move(*app);
    r.pid = static_cast<ProcessId>(*pid);
    r.rect = Rect{*x, *y, *w, *h};
    return std::optional<KwinReport>(std::move(r));
}

Result<std::shared_ptr<Desktop>> open_kwin_windows() {
    auto k = KwinWindows::open();
    if (!k) return std::unexpected(k.error());
    return std::shared_ptr<Desktop>(*k);
}

}  // namespace tarnwick::platform::linux_backend
