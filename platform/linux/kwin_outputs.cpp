#include "platform/linux/kwin_outputs.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "platform/linux/kwin_script.h"

namespace tarnwick::platform::linux_backend {

// Named, so that its names stay apart from the window script's where the
// build puts both files into one unit.
namespace kwin_output_script {

// A report larger than this is no output's.
constexpr std::size_t kMaxReport = 4096;

// KWin 5 gives the active output as its number, KWin 6 as an object; the
// screen area of either is its place in the layout. KWin has no signal of
// its own for the active output: the pointer's moves, the active window and
// the outputs' changes are what can change it, and each is checked, a
// report sent only when the place differs from the last one. One JSON text,
// so that no number's D-Bus type depends on the script engine.
constexpr const char* kScript = R"js(
(function () {
    var last = "";
    function send() {
        var a = workspace.clientArea(KWin.ScreenArea, workspace.activeScreen, workspace.currentDesktop);
        var r = JSON.stringify({ x: Number(a.x) || 0, y: Number(a.y) || 0,
                                 width: Number(a.width) || 0, height: Number(a.height) || 0 });
        if (r === last) return;
        last = r;
        callDBus("@SERVICE@", "@PATH@", "@INTERFACE@", "Changed", r);
    }
    var signals = ["cursorPosChanged", "windowActivated", "clientActivated", "numberScreensChanged",
                   "screensChanged", "screenResized", "virtualScreenGeometryChanged"];
    for (var i = 0; i < signals.length; ++i) {
        var s = workspace[signals[i]];
        if (s && s.connect) s.connect(send);
    }
    send();
})();
)js";

const KwinScriptSetup kScriptSetup{
    .plugin_name = "tarnwick-active-output",
    .object_path = "/io/tarnwick/ActiveOutput",
    .interface = "io.tarnwick.ActiveOutput",
    .method = "Changed",
    .script = kScript,
    // A folder of its own in the user's runtime folder: KWin reads the
    // script, and needs nothing else of the program's (its instance lock
    // and socket are in another).
    .folder = "tarnwick-kwin",
    .file_name = "kwin-active-output.js",
    .thread_name = "kwin-outputs",
    // Only KWin's script says where the user works: another program could
    // send the companion anywhere.
    .refusal = "only KWin tells the active output",
    .not_a_report = "not an output report",
};

class KwinFocusedOutput final : public FocusedOutput {
public:
    static Result<std::unique_ptr<KwinFocusedOutput>> open(std::function<void()> on_change) {
        std::unique_ptr<KwinFocusedOutput> k(new KwinFocusedOutput(std::move(on_change)));
        auto script = KwinScript::open(
            kScriptSetup,
            [raw = k.get()](std::string_view text) {
                auto place = parse_kwin_output_report(text);
                if (!place) return false;
                MutexLock l(raw->mu_);
                raw->moved_ = raw->place_ != place;
                raw->place_ = place;
                return true;
            },
            // The companion follows once KWin has its answer.
            [raw = k.get()] {
                bool moved = false;
                {
                    MutexLock l(raw->mu_);
                    moved = std::exchange(raw->moved_, false);
                }
                if (moved && raw->on_change_) raw->on_change_();
            });
        if (!script) return std::unexpected(script.error());
        k->script_ = std::move(*script);
        return k;
    }

    std::optional<Rect> focused() const override {
        MutexLock l(mu_);
        return place_;
    }

private:
    explicit KwinFocusedOutput(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

    std::function<void()> on_change_;
    mutable Mutex mu_;
    std::optional<Rect> place_ GUARDED_BY(mu_);
    // The last report changed the place (its change is told after the reply).
    bool moved_ GUARDED_BY(mu_) = false;
    // Last, so that it ends (and its thread stops calling in) first.
    std::unique_ptr<KwinScript> script_;
};

}  // namespace kwin_output_script

std::optional<Rect> parse_kwin_output_report(std::string_view json) {
    if (json.size() > kwin_output_script::kMaxReport) return std::nullopt;
    const auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    double v[4] = {0, 0, 0, 0};
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        if (!j.contains(keys[i]) || !j[keys[i]].is_number()) return std::nullopt;
        v[i] = j[keys[i]].get<double>();
    }
    // Outputs are far smaller than this; a place beyond it is no output's.
    constexpr double kFar = 1 << 20;
    if (v[2] <= 0 || v[3] <= 0 || v[2] > kFar || v[3] > kFar || v[0] < -kFar || v[0] > kFar || v[1] < -kFar ||
        v[1] > kFar)
        return std::nullopt;
    return Rect{v[0], v[1], v[2], v[3]};
}

Result<std::unique_ptr<FocusedOutput>> open_kwin_focused_output(std::function<void()> on_change) {
    auto k = kwin_output_script::KwinFocusedOutput::open(std::move(on_change));
    if (!k) return std::unexpected(k.error());
    return std::unique_ptr<FocusedOutput>(std::move(*k));
}

}  // namespace tarnwick::platform::linux_backend
