#include "gui/host/webview_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "gui/commands/args.h"
#include "gui/host/gl_off.h"
#include "gui/host/launch.h"
#include "gui/host/main_thread.h"
#include "gui/host/pinch.h"
#include "gui/host/popup_menu.h"
#include "gui/host/text_scale.h"
#include "gui/host/x11_window.h"
#include "gui/shell/lifecycle.h"

namespace tarnwick::gui {

namespace {
const auto& webview_host_log() {
    static const auto l = log::get("tarnwick_lib::windows");
    return l;
}
const auto& guard_log() {
    static const auto l = log::get("tarnwick_lib::navigation_guard");
    return l;
}

std::string scheme_of(const std::string& uri) {
    auto colon = uri.find(':');
    if (colon == std::string::npos) return {};
    std::string s = uri.substr(0, colon);
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    for (char c : s)
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    return s;
}

bool is_own_page(const std::string& uri) { return uri.rfind(std::string(kAppOrigin) + "/", 0) == 0; }

// The desktop's locale for dates and times as the C library reads it: the
// web view's language follows the messages' locale only, so a user with
// English messages and German dates would see English dates.
std::string time_locale() {
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"})
        if (const char* v = g_getenv(name); v != nullptr && *v != '\0') return v;
    return {};
}

// The script each page finds before any of its own runs: which window it
// is in, what this platform calls its modifier keys, whether its GL draws
// on a GPU, and the locale its dates are written in.
std::string init_script(const std::string& label) {
    static const bool gpu = gl_on_gpu();
    nlohmann::json init = {
        {"label", label},
        {"platform", "linux"},
        {"version", kVersion},
        {"gpu", gpu},
        {"keyNames", {{"control", "Ctrl"}, {"alt", "Alt"}, {"altgr", "AltGr"}, {"meta", "Super"}, {"shift", "Shift"}}},
        {"timeLocale", time_locale()},
    };
    return fmt::format("window.__TARNWICK__ = Object.assign(window.__TARNWICK__ || {{}}, {});", init.dump());
}

// Tells the host once when the page first shows content: the first frame
// that holds rendered text or a loaded picture in sight, once the next frame
// after it has begun (that frame has then been painted). Text alone is not
// enough: the quib's first view is its picture, its words (the chat it
// opens) kept out of sight by its style sheet. What a frame holds is read
// when the frame is drawn, not when a node arrives: a node added before the
// page's style sheets are in is not yet styled, and its words, hidden once
// they are, counted as drawn. A page in a hidden window renders no text,
// so a page loaded hidden is checked again when it becomes visible. It
// looks only on DOM changes, loads (a picture's load changes no node) and
// visibility changes, and stops at the first content.
constexpr const char* kPaintWatch = R"((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnwickPaint;
  if (!handler) return;
  let seen = false;
  let due = false;
  const pictureShown = (img) =>
    img.complete && img.naturalWidth > 0 && img.checkVisibility({ visibilityProperty: true });
  const shows = () =>
    document.body && (document.body.innerText.trim() !== '' || Array.prototype.some.call(document.images, pictureShown));
  const look = () => {
    due = false;
    if (seen || !shows()) return;
    seen = true;
    observer.disconnect();
    document.removeEventListener('visibilitychange', check);
    document.removeEventListener('load', check, true);
    requestAnimationFrame(() => handler.postMessage(''));
  };
  const check = () => {
    if (seen || due) return;
    due = true;
    requestAnimationFrame(look);
  };
  const observer = new MutationObserver(check);
  observer.observe(document, { childList: true, subtree: true, characterData: true });
  document.addEventListener('visibilitychange', check);
  document.addEventListener('load', check, true);
})();)";

// The least time between two clear surfaces of a page: about what a loaded
// page process takes to draw a frame of a new size.
constexpr std::chrono::milliseconds kRenewGap{200};
// How long a page waits at most for another window's first frame
// (show_window_after): a page that never draws holds up no other.
constexpr guint kLongestPageWaitMs = 3000;
// How long a preloaded hidden page waits at most for the first window's
// frame: longer, since nobody looks at it yet.
constexpr guint kLongestPreloadWaitMs = 10000;
// How long a window shown while its page loads waits at most for the load's
// end before it shows (see show_window).
constexpr guint kLongestShowWaitMs = 400;
// A loaded page is reloaded after its page process ends, unless the process
// ended this many times within the span.
constexpr std::size_t kMostPageEndings = 3;
constexpr std::chrono::seconds kPageEndingSpan{60};

// Milliseconds since this process was started (by the kernel's record of
// its start, so loading the program's libraries counts too); nothing when
// the record cannot be read.
std::optional<long long> ms_since_process_start() {
    std::ifstream f("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces and brackets:
    // the state is field 3, the start time field 22.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return std::nullopt;
    char* end = nullptr;
    unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
    long hz = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    if (end == field.c_str() || *end != '\0' || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    return now_ms - static_cast<long long>(ticks * 1000 / static_cast<unsigned long long>(hz));
}

// The settings of every page view.
WebKitSettings* page_settings() {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    // The pages are small documents: drawing them without the GPU keeps the
    // page process light and works the same on every display.
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A window's page stays the one document it loaded: nothing keeps the
    // page it left in memory for going back.
    webkit_settings_set_enable_page_cache(s, FALSE);
    // The pages' console goes to standard output when this module logs at debug.
    webkit_settings_set_enable_write_console_messages_to_stdout(s, webview_host_log().enabled(log::Level::debug));
    return s;
}

// Whether the desktop's theme is a dark one.
bool desktop_prefers_dark() {
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                 nullptr);
    bool is_dark = dark || (theme != nullptr && g_str_has_suffix(theme, "-dark"));
    g_free(theme);
    return is_dark;
}

// The background of a window that is not see-through, in the pages' palette:
// the page paints it too, this covers the moments before it does.
GdkRGBA opaque_background() {
    return desktop_prefers_dark() ? GdkRGBA{18 / 255.0, 18 / 255.0, 20 / 255.0, 1}
                                  : GdkRGBA{248 / 255.0, 248 / 255.0, 250 / 255.0, 1};
}

// The web view of a window the user may not resize. WebKit asks for its
// page's laid-out size as its natural size, and GTK sizes such a window by
// its content: a renewal's one-pixel margin then grew the window instead of
// giving the page a smaller (new, clear) surface, and a page taller than its
// window would stretch it. This view asks for nothing of its own, so the
// window keeps the size the program requests for it.
struct FixedView {
    WebKitWebView parent;
};
struct FixedViewClass {
    WebKitWebViewClass parent_class;
};
G_DEFINE_TYPE(FixedView, fixed_view, WEBKIT_TYPE_WEB_VIEW)

void fixed_view_no_size(GtkWidget*, gint* minimum, gint* natural) {
    *minimum = 0;
    *natural = 0;
}
void fixed_view_no_size_for(GtkWidget*, gint, gint* minimum, gint* natural) {
    *minimum = 0;
    *natural = 0;
}
void fixed_view_class_init(FixedViewClass* k) {
    GtkWidgetClass* w = GTK_WIDGET_CLASS(k);
    w->get_preferred_width = fixed_view_no_size;
    w->get_preferred_height = fixed_view_no_size;
    w->get_preferred_width_for_height = fixed_view_no_size_for;
    w->get_preferred_height_for_width = fixed_view_no_size_for;
}
void fixed_view_init(FixedView*) {}

// Hides one of the program's windows. Its view gives up the keyboard focus
// first: a window hidden while it was the active one is still the active
// one for its toolkit, and the page behind it kept blinking the caret of
// its focused field, a frame a few times a second for nobody. The view
// takes the focus back when the window is shown again (show_window).
void hide_toplevel(GtkWidget* window) {
    gtk_window_set_focus(GTK_WINDOW(window), nullptr);
    gtk_widget_hide(window);
}

std::string js_call(const char* fn, const std::string& args) {
    return fmt::format("window.__TARNWICK__ && typeof window.__TARNWICK__.{0} === 'function' && "
                       "window.__TARNWICK__.{0}({1});",
                       fn, args);
}

}  // namespace

std::string resolve_script(const nlohmann::json& id, bool ok, const nlohmann::json& value) {
    // Text that is not UTF-8 is sent with U+FFFD in its place: a page cannot
    // take it, and throwing here would end the program.
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    std::string text = value.dump(-1, ' ', false, replace);
    // A large answer goes to the page as the text of JSON.parse: the page
    // reads JSON text several times faster than a script literal of the
    // same size, and the page's thread is what every page waits for.
    if (text.size() >= kParsedAnswerBytes) text = "JSON.parse(" + nlohmann::json(std::move(text)).dump() + ")";
    return js_call("resolve", fmt::format("{}, {}, {}", id.dump(-1, ' ', false, replace), ok ? "true" : "false", text));
}

namespace {

void serve_scheme(WebKitURISchemeRequest* req, gpointer user) {
    const auto* assets = static_cast<const AssetTable*>(user);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
    bool ours = parsed != nullptr && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
    std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
    if (parsed != nullptr) g_uri_unref(parsed);
    auto served = ours ? assets->serve(path) : Result<ServedAsset>(fail("unknown host", "not_found"));
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().to_string().c_str());
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        return;
    }
    auto* holder = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers given here are the response's whole header set.
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", assets->content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // What this scheme serves is built into the program and never changes
    // while it runs: a page takes a script, style sheet, font or sound that
    // it or another window's page already loaded from the page process's
    // memory instead of asking for it again (each page asked for each file
    // twice, its preload and its use, and six pages did so at every start).
    // A document is asked for each time: each carries its window's policy.
    soup_message_headers_append(headers, "Cache-Control",
                                served->key.ends_with(".html") ? "no-cache" : "max-age=31536000, immutable");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

struct WebviewHost::Window {
    WebviewHost* host;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool painted = false;
    bool loaded = false;
    // Drawn with an alpha channel (asked for and a compositing manager runs).
    bool transparent = false;
    // When its page was last given a clear surface, and the renewal that
    // waits for the gap after it.
    std::chrono::steady_clock::time_point renewed_at{};
    guint renew_timer = 0;
    // Whether its page was loaded hidden ahead of its first show, whether
    // its page's load under way has ended, and a show that waits for that
    // (with its keyboard wish) and the timer that bounds the wait.
    bool preloaded = false;
    bool load_ended = false;
    std::optional<std::optional<bool>> show_when_loaded;
    guint show_timer = 0;
    // The window whose first frame this window's page waits for before it
    // loads (show_window_after), and the timer that ends the wait.
    std::string waits_for;
    guint wait_timer = 0;
    // The wait is a hidden preload's, which a show of this window ends.
    bool preload_wait = false;
    // Full screen as last asked for or reported by the window manager; the
    // change itself arrives later, so a read right after a request sees it.
    bool fullscreen = false;
    // When the page process last ended under this window's loaded page.
    std::vector<std::chrono::steady_clock::time_point> page_endings;
    // Run on the window manager's close instead of hiding the window.
    std::function<void()> close_request;
    std::function<void()> focus_gained;
    std::function<void()> iconified_changed;
    std::function<void(int)> scale_changed;
    // What draws the window and hears its button while it is shown without
    // a page (show_without_page), and whether its show is to leave the page
    // unloaded.
    std::function<void(cairo_t*, int, int)> stand_in_paint;
    std::function<void()> stand_in_press;
    bool showing_without_page = false;
};

// GTK and WebKit signal handlers, with access to the host's internals.
struct HostCallbacks {
    static void on_scale_factor(GObject* o, GParamSpec*, gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        if (w->scale_changed) w->scale_changed(gtk_widget_get_scale_factor(GTK_WIDGET(o)));
    }
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
            w->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && w->iconified_changed) w->iconified_changed();
        return FALSE;
    }
    // A see-through window takes the pointer only over its input shape, so a
    // pointer that goes on to another program leaves it at a point inside the
    // view. WebKit hands the page the leave's point as the pointer's last
    // place, and the page would go on hovering whatever later moves under it
    // (a drop that springs into place there shows its quick buttons to a
    // pointer long gone). Moved outside the view, the leave tells the page
    // the pointer is gone. Leaves into a child window or for a grab are the
    // pointer still being over the view: they are left alone.
    static gboolean on_leave(GtkWidget* view, GdkEventCrossing* e, gpointer) {
        if (e->mode != GDK_CROSSING_NORMAL || e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
        GtkAllocation a;
        gtk_widget_get_allocation(view, &a);
        if (e->x >= 0 && e->y >= 0 && e->x < a.width && e->y < a.height) {
            e->x = -1;
            e->y = -1;
        }
        return FALSE;
    }
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        JSCValue* v = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(v)) return;
        char* s = jsc_value_to_string(v);
        std::string text = s != nullptr ? s : "";
        g_free(s);
        const char* uri = webkit_web_view_get_uri(w->view);
        // Only the program's own pages reach the host.
        if (uri == nullptr || !is_own_page(uri)) {
            webview_host_log().warn("bridge: ignored a message from a foreign page in {}", w->config.label);
            return;
        }
        w->host->on_message(*w, text);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        std::string target = uri != nullptr ? uri : "";
        // A new window is never opened inside the program.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            WebviewHost::navigation_allowed(w->config.label, target)) {
            webkit_policy_decision_use(d);
            return TRUE;
        }
        webkit_policy_decision_ignore(d);
        auto scheme = scheme_of(target);
        if (url_allowed_to_open(target)) {
            guard_log().info("navigation guard: {} tried to load a {} link; opening it in the browser",
                             w->config.label, scheme);
            if (auto r = WebviewHost::open_external(target); !r)
                guard_log().warn("navigation guard: could not open the link in the browser: {}", r.error().to_string());
        } else if (!is_own_page(target)) {
            guard_log().warn("navigation guard: refused a {} navigation in {}", scheme.empty() ? "(none)" : scheme,
                             w->config.label);
        }
        return TRUE;
    }

    // The page drew its first content (see kPaintWatch).
    static void on_paint_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        if (w->painted) return;
        const char* uri = webkit_web_view_get_uri(w->view);
        if (uri == nullptr || !is_own_page(uri)) return;
        if (gtk_widget_get_mapped(w->window)) {
            w->host->first_paint(*w);
            return;
        }
        // Drawn while hidden: the first paint is the first frame once shown.
        gtk_widget_add_tick_callback(
            GTK_WIDGET(w->view),
            [](GtkWidget*, GdkFrameClock*, gpointer u) -> gboolean {
                auto* win = static_cast<WebviewHost::Window*>(u);
                if (!win->painted && gtk_widget_get_mapped(win->window)) win->host->first_paint(*win);
                return win->painted ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            },
            w, nullptr);
    }

    // A see-through page asks for a clear surface once what it took away
    // should be gone from the screen (the front-end's surface watch).
    static void on_surface_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        (void)w->host->renew_surface(w->config.label);
    }

    static gboolean on_renew_due(gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        w->renew_timer = 0;
        (void)w->host->renew_surface(w->config.label);
        return G_SOURCE_REMOVE;
    }

    // A window shown without its page: its own drawing until the page's
    // view covers it.
    static gboolean on_stand_in_draw(GtkWidget* widget, cairo_t* cr, gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        if (w->view != nullptr || !w->stand_in_paint) return FALSE;
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        w->stand_in_paint(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
        return TRUE;
    }
    static gboolean on_stand_in_press(GtkWidget*, GdkEventButton* e, gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        if (w->view != nullptr || !w->stand_in_press || e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
        auto press = w->stand_in_press;  // it may show the window, which loads its page
        press();
        return TRUE;
    }
    static gboolean on_show_due(gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        w->show_timer = 0;
        w->host->show_waiting(*w);
        return G_SOURCE_REMOVE;
    }
    // The longest wait of a page for another window's first frame is over.
    static gboolean on_wait_over(gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        w->wait_timer = 0;
        w->host->end_wait(*w);
        w->host->load_page(*w);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer user) {
        // Windows are hidden, never destroyed, so their pages keep their state.
        auto* w = static_cast<WebviewHost::Window*>(user);
        if (w->close_request)
            w->close_request();
        else
            hide_toplevel(widget);
        return TRUE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        if (w->focus_gained) w->focus_gained();
        return FALSE;
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer user) {
        auto* w = static_cast<WebviewHost::Window*>(user);
        // The windows share the page process: the ones whose page never
        // loaded stay without one until they are first shown.
        if (!w->loaded) return;
        // A page process that keeps ending (one that dies while starting,
        // say) is not reloaded forever: after a few endings in a short time
        // the page waits until the user shows the window again.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(w->page_endings, [&](auto t) { return now - t > kPageEndingSpan; });
        w->page_endings.push_back(now);
        if (w->page_endings.size() >= kMostPageEndings) {
            webview_host_log().error("window {}: page process ended {} times within {} s ({}); the page loads again "
                                     "when the window is next shown",
                                     w->config.label, w->page_endings.size(),
                                     std::chrono::duration_cast<std::chrono::seconds>(kPageEndingSpan).count(),
                                     static_cast<int>(reason));
            w->page_endings.clear();
            w->loaded = false;
            w->host->forget_listeners(w->config.label);
            return;
        }
        webview_host_log().warn("window {}: page process ended ({}); reloading", w->config.label, static_cast<int>(reason));
        w->host->forget_listeners(w->config.label);
        // Loaded again where it was, or from its route: a reload repeats
        // only a load the page had committed, and a page whose process
        // ended during its first load (a panel the user just opened, on a
        // busy machine) stayed blank for good.
        const char* uri = webkit_web_view_get_uri(view);
        const std::string again =
            uri != nullptr && is_own_page(uri) ? std::string(uri) : std::string(kAppOrigin) + w->config.route;
        webkit_web_view_load_uri(view, again.c_str());
    }
};

namespace {

// While one lives, the page processes started from here compile to machine
// code only the scripts that run often. Every window's page runs its own
// copy of the same front-end code in the one page process, and by the
// engine's own thresholds each copy of every function that ran a few
// hundred times at start was compiled again per page: about 12 MB of the
// page process for code that then hardly runs. A hot loop (a drawing, a
// long list) still runs as machine code after its first few thousand
// turns. A value the user set for any of these is kept.
class PageProcessJitThresholds {
public:
    PageProcessJitThresholds() {
        for (std::size_t i = 0; i < std::size(kOptions); ++i)
            if (g_getenv(kOptions[i].name) == nullptr) set_[i] = g_setenv(kOptions[i].name, kOptions[i].value, FALSE);
    }
    ~PageProcessJitThresholds() {
        for (std::size_t i = 0; i < std::size(kOptions); ++i)
            if (set_[i]) g_unsetenv(kOptions[i].name);
    }
    PageProcessJitThresholds(const PageProcessJitThresholds&) = delete;
    PageProcessJitThresholds& operator=(const PageProcessJitThresholds&) = delete;

private:
    struct Option {
        const char* name;
        const char* value;
    };
    // The first tier (a function's or loop's count of runs before it is
    // compiled) and the optimising tier.
    static constexpr Option kOptions[] = {
        {"JSC_thresholdForJITAfterWarmUp", "20000"},
        {"JSC_thresholdForJITSoon", "20000"},
        {"JSC_thresholdForOptimizeAfterWarmUp", "50000"},
        {"JSC_thresholdForOptimizeSoon", "50000"},
    };
    bool set_[std::size(kOptions)] = {};
};

// The context every window's page shares and the blank page that started
// its page process.
struct PageProcess {
    WebKitWebContext* context = nullptr;
    WebKitWebView* anchor = nullptr;
};

// A page process started before the host was made, which the host takes.
PageProcess& early_page_process() {
    static PageProcess p;
    return p;
}

PageProcess start_pages() {
    PageProcess p;
    auto data = lifecycle::app_data_folder() / "webview";
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(), "base-cache-directory",
                                        (data / "cache").c_str(), nullptr);
    p.context = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    // A memory cache of a moderate size, which the pages of every window
    // share (without one each page loaded each file again, see
    // serve_scheme); the pages load nothing from the network.
    webkit_web_context_set_cache_model(p.context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(p.context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAppScheme);
    // The page process starts now, with a blank page that is never shown, so
    // the first window's page finds it running.
    WebKitSettings* s = page_settings();
    p.anchor = WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p.context, "settings", s, nullptr)));
    g_object_unref(s);
    // This process's EGL display is open by now (without a driver when the
    // program kept GL out); the page processes inherit the environment and
    // need theirs, but no GL of GTK's (the load starts the page process).
    // Nothing may read the environment on another thread while it changes.
    wait_for_font_setup();
    restore_gl_environment();
    {
        PageProcessGlOff page_gtk_without_gl;
        PageProcessJitThresholds page_jit_for_hot_code;
        webkit_web_view_load_uri(p.anchor, "about:blank");
    }
    return p;
}

}  // namespace

void WebviewHost::start_page_process() {
    if (early_page_process().context == nullptr) early_page_process() = start_pages();
}

WebviewHost::WebviewHost(const AssetTable& assets, CommandTable& commands, Grants grants, HostHooks hooks)
    : assets_(assets), grants_(grants), hooks_(std::move(hooks)), commands_(commands) {
    PageProcess pages = early_page_process().context != nullptr ? std::exchange(early_page_process(), {}) : start_pages();
    context_ = pages.context;
    process_anchor_ = pages.anchor;
    // The windows' views are made after this, so each page finds the scheme.
    webkit_web_context_register_uri_scheme(context_, kAppScheme, serve_scheme, const_cast<AssetTable*>(&assets_),
                                           nullptr);
    dispatcher_ = std::make_unique<Dispatcher>(commands, std::move(grants), this, 4);
    windows_control_ = std::make_unique<HostWindows>(HostWindowHooks{
        [this](const std::string& label) -> GtkWidget* {
            auto it = windows_.find(label);
            return it != windows_.end() ? it->second->window : nullptr;
        },
        [this](const std::string& label, bool activate) { show_window(label, activate); },
        [this](const std::string& label) { close_window(label); },
    });
    register_window_commands();
}

void WebviewHost::end_commands(std::chrono::milliseconds limit) {
    if (!dispatcher_) return;
    dispatcher_->refuse_new();
    turn_main_until([this] { return !dispatcher_->busy(); }, limit);
}

WebviewHost::~WebviewHost() {
    // A command under way reaches this host (its windows, its listeners):
    // it ends before any of them goes.
    if (dispatcher_) dispatcher_->stop();
    // Their handlers reach this host.
    for (const auto& name : window_commands_) commands_.remove(name);
    for (auto& [_, w] : windows_) {
        if (w->wait_timer != 0) g_source_remove(w->wait_timer);
        if (w->renew_timer != 0) g_source_remove(w->renew_timer);
        if (w->show_timer != 0) g_source_remove(w->show_timer);
        // The GTK objects can outlive the host (a page process that ends
        // later still signals its view): none of their signals may reach
        // the window record freed with the host.
        for (gpointer o : {static_cast<gpointer>(w->window), static_cast<gpointer>(w->view),
                           static_cast<gpointer>(w->ucm)})
            if (o != nullptr) g_signal_handlers_disconnect_by_data(o, w.get());
        // The windows go with their host: a GTK top-level is held by GTK's
        // own list until it is destroyed, and one left behind stayed on the
        // screen, an overlay kept above taking the clicks meant for what
        // was shown after it.
        if (w->window != nullptr) gtk_widget_destroy(w->window);
    }
    if (process_anchor_ != nullptr) g_object_unref(process_anchor_);
}

void WebviewHost::create_window(const WindowConfig& c) {
    if (windows_.count(c.label)) return;
    auto w = std::make_unique<Window>();
    w->host = this;
    w->config = c;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, c.title.c_str());
    gtk_window_set_default_size(gw, c.width, c.height);
    gtk_window_set_resizable(gw, c.resizable);
    // A window the user may not resize keeps the size its code gives it, as
    // a later resize does: without the request its first size follows its
    // content's, which the page has not given yet, and it could come up at
    // GTK's fallback size (an overlay meant to be 64 x 44 showed 200 x 200,
    // catching clicks around it).
    if (!c.resizable) gtk_widget_set_size_request(w->window, c.width, c.height);
    gtk_window_set_decorated(gw, c.decorations);
    x11::set_skip_taskbar(w->window, c.skip_taskbar);
    // The program's own overlays (every window kept out of the taskbar: the
    // quib, the chat, the pads at a field) never take the keyboard from the
    // user's program when they show. On Wayland only an overlay surface can
    // promise that: a compositor gives every new window the focus.
    if (c.skip_taskbar && x11::layer_shell()) x11::make_overlay_surface(w->window, c.focusable);
    x11::set_focusable(w->window, c.focusable);
    if (c.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (c.min_size) {
        GdkGeometry g{};
        g.min_width = c.min_size->first;
        g.min_height = c.min_size->second;
        gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // A see-through window needs a compositing manager; without one it is
    // drawn opaque like the others, which is said once.
    w->transparent = c.transparent && x11::make_transparent(w->window);
    // Without one, such a window draws only the parts its page says it
    // shows (a shaped window), never an opaque block of its whole size.
    if (c.transparent && !w->transparent) x11::mark_shaped_when_opaque(w->window);
    if (c.transparent && !w->transparent && !said_opaque_) {
        said_opaque_ = true;
        webview_host_log().warn("window {}: no compositing manager runs on this display, so windows that would be "
                                "see-through are drawn opaque, each only where it shows something",
                                c.label);
    }
    x11::hand_frames_back_promptly(w->window);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(HostCallbacks::on_delete), w.get());
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(HostCallbacks::on_window_state), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(HostCallbacks::on_focus_in), w.get());
    // The dashboard with the keyboard has the quib and the other windows
    // kept above stand back beneath it: they would cover its controls.
    if (c.label == settings_window_config().label) {
        auto back = +[](GtkWidget*, GdkEvent*, gpointer user) -> gboolean {
            static_cast<Window*>(user)->host->windows_control_->stand_back(true);
            return FALSE;
        };
        auto forward = +[](GtkWidget*, GdkEvent*, gpointer user) -> gboolean {
            static_cast<Window*>(user)->host->windows_control_->stand_back(false);
            return FALSE;
        };
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(back), w.get());
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(forward), w.get());
        g_signal_connect(w->window, "unmap-event", G_CALLBACK(forward), w.get());
    }
    g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(HostCallbacks::on_scale_factor), w.get());

    w->ucm = webkit_user_content_manager_new();
    // Scripts that run in the window's top frame before any of the page's own.
    for (const std::string& source : {init_script(c.label), std::string(kPaintWatch)}) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->ucm, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(w->ucm, "script-message-received::tarnwick", G_CALLBACK(HostCallbacks::on_script_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler(w->ucm, "tarnwick");
    g_signal_connect(w->ucm, "script-message-received::tarnwickPaint", G_CALLBACK(HostCallbacks::on_paint_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler(w->ucm, "tarnwickPaint");
    if (w->transparent) {
        g_signal_connect(w->ucm, "script-message-received::tarnwickSurface",
                         G_CALLBACK(HostCallbacks::on_surface_message), w.get());
        webkit_user_content_manager_register_script_message_handler(w->ucm, "tarnwickSurface");
    }

    webview_host_log().debug("window {}: created for {}", c.label, c.route);
    windows_.emplace(c.label, std::move(w));
    if (c.keep_above) (void)windows_control_->set_keep_above(c.label, true);
}

void WebviewHost::make_view(Window& w) {
    if (w.view != nullptr) return;
    // Made on the window's first load or show, not with the window: a view
    // is a page in the page process from its first moment, and most of the
    // program's windows (the sign-in, the onboarding, the caret helpers)
    // are never shown in a start.
    // Every window's page runs in the one page process the host started
    // beside its blank page: the pages are all the program's own, and each
    // further process would cost as much memory as the first. Each window
    // keeps its own script, message handlers and settings.
    // The settings are the view's from its creation: the page is made in the
    // running page process at once, and WebKit does not take a change of
    // drawing mode on a page that was never shown.
    WebKitSettings* s = page_settings();
    w.view = WEBKIT_WEB_VIEW(g_object_new(w.config.resizable ? WEBKIT_TYPE_WEB_VIEW : fixed_view_get_type(),
                                          "related-view", process_anchor_, "user-content-manager", w.ucm, "settings",
                                          s, nullptr));
    g_object_unref(s);
    // The page is drawn over this colour. WebKit, drawing on the CPU, paints
    // each change of a page over what its last frame left wherever the page
    // is see-through, so earlier pages and dialogs would stay visible under
    // it: only a window that must be see-through gets a clear background,
    // every other one an opaque one that each frame covers whole.
    const GdkRGBA background = w.transparent ? GdkRGBA{0, 0, 0, 0} : opaque_background();
    webkit_web_view_set_background_color(w.view, &background);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(HostCallbacks::on_decide_policy), &w);
    g_signal_connect(w.view, "leave-notify-event", G_CALLBACK(HostCallbacks::on_leave), nullptr);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer user) {
                         auto* win = static_cast<Window*>(user);
                         if (e == WEBKIT_LOAD_STARTED) {
                             win->host->forget_listeners(win->config.label);
                             win->load_ended = false;
                         }
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         webview_host_log().debug("window {}: page loaded", win->config.label);
                         win->load_ended = true;
                         win->host->show_waiting(*win);
                         // A page loaded hidden draws nothing until it is
                         // shown: the pages that waited for it load now.
                         if (!gtk_widget_get_mapped(win->window)) win->host->release_waiters(win->config.label);
                     }),
                     &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(HostCallbacks::on_web_process_terminated), &w);
    g_signal_connect(w.view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                              WebKitHitTestResult*, gpointer) -> gboolean {
                         return TRUE;  // no browser menu (reload, inspect) in the program's windows
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    follow_pinches(GTK_WIDGET(w.view), [this, label = w.config.label](const MagnifyStep& s) {
        emit_on_main("tarnwick:magnify", {{"x", s.x}, {"y", s.y}, {"delta", s.delta}}, label);
    });
}

void WebviewHost::first_paint(Window& w) {
    w.painted = true;
    if (auto ms = ms_since_process_start())
        webview_host_log().info("window {}: first paint, {} ms after the program started", w.config.label, *ms);
    else
        webview_host_log().info("window {}: first paint", w.config.label);
    if (hooks_.first_paint) hooks_.first_paint(w.config.label);
    release_waiters(w.config.label);
}

void WebviewHost::release_waiters(const std::string& label) {
    for (auto& [_, other] : windows_) {
        if (other->waits_for != label) continue;
        end_wait(*other);
        load_page(*other);
    }
}

void WebviewHost::end_wait(Window& w) {
    if (w.wait_timer != 0) g_source_remove(w.wait_timer);
    w.wait_timer = 0;
    w.waits_for.clear();
    w.preload_wait = false;
}

bool WebviewHost::has_window(const std::string& label) const { return windows_.count(label) != 0; }

bool WebviewHost::renew_surface(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    Window& w = *it->second;
    // An opaque page covers its whole surface with each frame, and a hidden
    // window draws nothing.
    if (!w.transparent || w.view == nullptr || !gtk_widget_get_mapped(w.window)) return true;
    // The view one pixel shorter or whole again, by turns: each size is a
    // new surface, drawn whole from a clear start, and the window itself
    // keeps its place and size (its last row is see-through either way).
    // Two changes closer together than the page draws would undo each other
    // before it drew the first: a second one waits for the gap to pass.
    const auto now = std::chrono::steady_clock::now();
    if (now - w.renewed_at < kRenewGap) {
        if (w.renew_timer == 0) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRenewGap - (now - w.renewed_at));
            w.renew_timer = g_timeout_add(static_cast<guint>(wait.count()) + 1, HostCallbacks::on_renew_due, &w);
        }
        return true;
    }
    w.renewed_at = now;
    GtkWidget* view = GTK_WIDGET(w.view);
    gtk_widget_set_margin_bottom(view, gtk_widget_get_margin_bottom(view) == 0 ? 1 : 0);
    return true;
}

void WebviewHost::on_close_request(const std::string& label, std::function<void()> fn) {
    if (auto it = windows_.find(label); it != windows_.end()) it->second->close_request = std::move(fn);
}

bool WebviewHost::on_focus_gained(const std::string& label, std::function<void()> fn) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    it->second->focus_gained = std::move(fn);
    return true;
}

bool WebviewHost::on_scale_changed(const std::string& label, std::function<void(int)> fn) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    it->second->scale_changed = std::move(fn);
    return true;
}

bool WebviewHost::on_minimized_changed(const std::string& label, std::function<void()> fn) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    it->second->iconified_changed = std::move(fn);
    return true;
}

std::optional<bool> WebviewHost::window_visible(const std::string& label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return static_cast<bool>(gtk_widget_get_visible(it->second->window));
}

std::optional<bool> WebviewHost::window_painted(const std::string& label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second->painted;
}

std::optional<MonitorInfo> WebviewHost::window_shown_on(const std::string& label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return x11::shown_on(it->second->window);
}

bool WebviewHost::begin_move(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(it->second->window), 1, x, y, GDK_CURRENT_TIME);
    return true;
}

bool WebviewHost::minimize(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    gtk_window_iconify(GTK_WINDOW(it->second->window));
    return true;
}

std::optional<bool> WebviewHost::minimized(const std::string& label) const {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(it->second->window);
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::vector<std::string> WebviewHost::labels() const {
    std::vector<std::string> out;
    for (const auto& [l, _] : windows_) out.push_back(l);
    return out;
}

void WebviewHost::load_page(Window& w) {
    if (w.loaded) return;
    w.loaded = true;
    make_view(w);
    webview_host_log().debug("window {}: page loading", w.config.label);
    std::string url = std::string(kAppOrigin) + w.config.route;
    webkit_web_view_load_uri(w.view, url.c_str());
}

void WebviewHost::preload_window(const WindowConfig& config) {
    create_window(config);
    Window& w = *windows_.at(config.label);
    w.preloaded = true;
    if (!preloads_wait_for_.empty()) {
        wait_for_frame(w, preloads_wait_for_, kLongestPreloadWaitMs);
        w.preload_wait = !w.waits_for.empty();
    }
    if (w.waits_for.empty()) load_page(w);
}

void WebviewHost::hold_preloads_until_drawn(const std::string& first) { preloads_wait_for_ = first; }

void WebviewHost::load_hidden(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->loaded) return;
    end_wait(*it->second);
    load_page(*it->second);
}

void WebviewHost::wait_for_frame(Window& w, const std::string& first, unsigned limit_ms) {
    auto before = windows_.find(first);
    if (w.loaded || !w.waits_for.empty() || before == windows_.end() || before->second.get() == &w ||
        before->second->painted)
        return;
    w.waits_for = first;
    w.wait_timer = g_timeout_add(limit_ms, HostCallbacks::on_wait_over, &w);
}

bool WebviewHost::every_new_window_takes_keyboard() { return x11::on_wayland() && !x11::layer_shell(); }

void WebviewHost::show_window(const std::string& label, std::optional<bool> activate) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& w = *it->second;
    if (!w.showing_without_page || w.loaded) {
        // A preloaded page that waited for another window's frame is wanted now.
        if (w.preload_wait) end_wait(w);
        // A window's page loads when the window is first shown: hidden windows
        // hold no page process until the user meets them.
        if (w.waits_for.empty()) load_page(w);
        // A window shown while its page waits for another's frame shows its
        // blank view in the meantime, in the page's colour.
        make_view(w);
        // The view holds the window's keyboard focus again (hide_toplevel
        // took it away); the page keeps the field that had it.
        if (gtk_window_get_focus(GTK_WINDOW(w.window)) == nullptr) gtk_widget_grab_focus(GTK_WIDGET(w.view));
    }
    // A window preloaded hidden whose page is between its document and the
    // end of its load shows once the load has ended, at most
    // kLongestShowWaitMs later (the dashboard, asked for from the tray as the
    // program starts).
    // WebKit draws a shown view by waiting on this thread, up to half a
    // second, for the page process's frame of it; a page still loading asks
    // this same thread for its style sheets and scripts through the
    // program's scheme, and neither could go on until the wait gave up: the
    // dashboard the user asked for came half a second late in about one
    // start in four.
    if (w.preloaded && w.loaded && !w.load_ended && w.view != nullptr) {
        w.show_when_loaded = activate;
        if (w.show_timer == 0) w.show_timer = g_timeout_add(kLongestShowWaitMs, HostCallbacks::on_show_due, &w);
        return;
    }
    map_window(w, activate);
}

void WebviewHost::show_waiting(Window& w) {
    if (w.show_timer != 0) g_source_remove(w.show_timer);
    w.show_timer = 0;
    if (!w.show_when_loaded) return;
    const std::optional<bool> activate = *w.show_when_loaded;
    w.show_when_loaded.reset();
    map_window(w, activate);
}

void WebviewHost::map_window(Window& w, std::optional<bool> activate) {
    if (x11::is_overlay_surface(w.window)) {
        // An overlay shows without the keyboard unless the program asks for
        // it for the user by name (a pad the user opened to type in).
        x11::show(w.window, activate.value_or(false));
        return;
    }
    if (w.config.skip_taskbar && (!w.config.focusable || !activate.value_or(w.config.focus)) &&
        every_new_window_takes_keyboard()) {
        // A compositor without overlay surfaces (GNOME) gives every window
        // it maps the keyboard, and lets no program place one: a small
        // window shown without the user asking for it (a mark at another
        // program's field, the chat's peek at the screen's edge) would take
        // the keyboard from the user's program, so it is not shown; the
        // user's own request shows it.
        if (!said_no_overlays_) {
            said_no_overlays_ = true;
            webview_host_log().info("window {}: this desktop gives every new window the keyboard and lets no "
                                    "program place one, so the program's small windows show only when the user "
                                    "asks for them",
                                    w.config.label);
        }
        return;
    }
    x11::show(w.window, activate.value_or(w.config.focus));
}

void WebviewHost::show_without_page(const std::string& label, std::function<void(cairo_t*, int, int)> paint,
                                    std::function<void()> press) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& w = *it->second;
    if (!w.loaded && w.view == nullptr) {
        if (!w.stand_in_paint) {
            gtk_widget_set_app_paintable(w.window, TRUE);
            gtk_widget_add_events(w.window, GDK_BUTTON_PRESS_MASK);
            g_signal_connect(w.window, "draw", G_CALLBACK(HostCallbacks::on_stand_in_draw), &w);
            g_signal_connect(w.window, "button-press-event", G_CALLBACK(HostCallbacks::on_stand_in_press), &w);
        }
        w.stand_in_paint = std::move(paint);
        w.stand_in_press = std::move(press);
        gtk_widget_queue_draw(w.window);
    }
    w.showing_without_page = true;
    show_window(label, false);
    w.showing_without_page = false;
}

void WebviewHost::load_after(const std::string& label, const std::string& first) {
    if (auto it = windows_.find(label); it != windows_.end()) wait_for_frame(*it->second, first, kLongestPageWaitMs);
}

void WebviewHost::show_window_after(const std::string& label, const std::string& first) {
    load_after(label, first);
    show_window(label);
}

void WebviewHost::close_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // A show still waiting for its page's load is taken back with it.
    it->second->show_when_loaded.reset();
    hide_toplevel(it->second->window);
}

void WebviewHost::reload_route(const std::string& label, const std::string& path) {
    main_queue_.run([this, label, path] {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->loaded) return;
        evaluate(label, "window.location.href = " + nlohmann::json(path).dump() + ";");
    });
}

void WebviewHost::hide_window(const std::string& label) {
    main_queue_.run([this, label] { close_window(label); });
}

void WebviewHost::quit(const std::string& reason) {
    main_queue_.run([this, reason] {
        if (hooks_.quit) hooks_.quit(reason);
    });
}

void WebviewHost::on_message(Window& w, const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) {
        webview_host_log().warn("bridge: dropped a malformed message from {}", w.config.label);
        return;
    }
    auto label = w.config.label;
    auto cmd = msg.value("cmd", nlohmann::json()).is_string() ? msg["cmd"].get<std::string>() : std::string();
    if (const auto* own = commands_.find_window_command(cmd)) {
        // A window's own command acts on it: it runs here, on the main thread.
        nlohmann::json id = msg["id"];
        if (!grants_.allows(label, cmd)) {
            webview_host_log().warn("bridge: refused {} from window {}", cmd, label);
            resolve(label, id, false, Dispatcher::not_granted_error(cmd, label));
            return;
        }
        auto args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
        CommandContext ctx{cmd, label, this};
        (*own)(args, ctx, [this, label, id](Result<nlohmann::json> r) {
            if (r)
                resolve(label, id, true, *r);
            else
                resolve(label, id, false, r.error().to_string());
        });
        return;
    }
    // The answer's script is written on the worker: the main thread only
    // hands it to the page.
    dispatcher_->dispatch(label, text, [this, label](const nlohmann::json& id, bool ok, const nlohmann::json& value) {
        main_queue_.run([this, label, script = resolve_script(id, ok, value)] { evaluate(label, script); });
    });
}

void WebviewHost::resolve(const std::string& label, const nlohmann::json& id, bool ok, const nlohmann::json& value) {
    evaluate(label, resolve_script(id, ok, value));
}

void WebviewHost::evaluate(const std::string& label, const std::string& script) {
    auto it = windows_.find(label);
    // The window went away, or never had a page: nobody waits.
    if (it == windows_.end() || it->second->view == nullptr) return;
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void WebviewHost::emit(const std::string& event, const nlohmann::json& payload,
                       const std::optional<std::string>& target) {
    main_queue_.run([this, event, payload, target] { emit_on_main(event, payload, target); });
}

void WebviewHost::emit_on_main(const std::string& event, const nlohmann::json& payload,
                               const std::optional<std::string>& target) {
    if (hooks_.emitted) hooks_.emitted(event, payload);
    auto script = js_call("emit", fmt::format("{}, {}", nlohmann::json(event).dump(), payload.dump()));
    for (auto& [label, w] : windows_) {
        if (target && *target != label) continue;
        if (!w->loaded) continue;  // no page yet: nobody listens, and no page process is started for it
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void WebviewHost::emit_behind_keys(const std::string& label, const std::string& event,
                                   const nlohmann::json& payload) {
    main_queue_.run([this, label, event, payload] {
        // A round trip to the display: every key it sent before now is in the
        // program's queue. The event waits below the priority of that queue,
        // so each of those keys has gone to its window before it.
        if (GdkDisplay* d = gdk_display_get_default()) gdk_display_sync(d);
        auto* boxed = new std::function<void()>(
            main_queue_.guarded([this, label, event, payload] { emit_behind_keys_on_main(label, event, payload); }));
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    });
}

void WebviewHost::emit_behind_keys_on_main(const std::string& label, const std::string& event,
                                           const nlohmann::json& payload) {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->loaded) return;  // no page to hear it
    if (hooks_.emitted) hooks_.emitted(event, payload);
    GtkWidget* view = GTK_WIDGET(it->second->view);
    GdkWindow* gdk_window = gtk_widget_get_window(view);
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
    if (!gdk_window || !keyboard) {
        // Without a drawn view no key can reach the page, nor any typed one.
        evaluate(label, js_call("emit", fmt::format("{}, {}", nlohmann::json(event).dump(), payload.dump())));
        return;
    }
    // The page keeps the event until the key below reaches it. WebKit hands
    // a page one key at a time, in order, while a script goes at once: the
    // event sent as a script alone could overtake letters still queued.
    evaluate(label, js_call("emitBehindKeys", fmt::format("{}, {}", nlohmann::json(event).dump(), payload.dump())));
    guint16 keycode = 0;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_F24, &keys, &n) && n > 0)
        keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(gdk_window));
        e->key.send_event = TRUE;
        e->key.time = GDK_CURRENT_TIME;
        e->key.keyval = GDK_KEY_F24;
        e->key.hardware_keycode = keycode;
        // With Shift, Control and Alt held: the page tells this key from an
        // F24 of the user's own keyboard, which must not release the event.
        e->key.state = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK;
        gdk_event_set_device(e, keyboard);
        gtk_widget_event(view, e);
        gdk_event_free(e);
    }
}

void WebviewHost::channel_message(const std::string& label, std::uint64_t id, std::string framed) {
    main_queue_.run([this, label, id, framed = std::move(framed)] {
        auto it = windows_.find(label);
        if (it == windows_.end() || it->second->view == nullptr) return;  // the page went away with its window
        auto script = js_call("channel", fmt::format("{}, {}", id, framed));
        webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
}

bool WebviewHost::listening(const std::string& event) const {
    MutexLock l(listen_mutex_);
    for (const auto& [label, events] : listening_)
        if (events.count(event)) return true;
    return false;
}

bool WebviewHost::listening_in(const std::string& label, const std::string& event) const {
    MutexLock l(listen_mutex_);
    const auto it = listening_.find(label);
    return it != listening_.end() && it->second.count(event) > 0;
}

// What waits is queued under the lock that records the listening (emit only
// queues for the main loop): a later event for the same page, queued once the
// page listens, cannot reach it before the one that waited.
void WebviewHost::emit_when_heard(const std::string& event, const nlohmann::json& payload, const std::string& label) {
    MutexLock l(listen_mutex_);
    const auto it = listening_.find(label);
    if (it == listening_.end() || it->second.count(event) == 0) {
        waiting_events_[{label, event}] = payload;
        return;
    }
    waiting_events_.erase({label, event});
    emit(event, payload, label);
}

void WebviewHost::set_listening(const std::string& label, const std::string& event, bool on) {
    bool added = false;
    {
        MutexLock l(listen_mutex_);
        if (on) added = listening_[label].insert(event).second;
        else if (auto it = listening_.find(label); it != listening_.end()) it->second.erase(event);
        if (added)
            if (auto w = waiting_events_.find({label, event}); w != waiting_events_.end()) {
                emit(event, w->second, label);
                waiting_events_.erase(w);
            }
    }
    if (added && hooks_.listening) hooks_.listening(label, event);
}

void WebviewHost::forget_listeners(const std::string& label) {
    MutexLock l(listen_mutex_);
    listening_.erase(label);
}

void WebviewHost::capture_paused_changed(bool paused, std::optional<long long> recheck_s) {
    record_capture_pause(paused, recheck_s, std::nullopt);
}

std::uint64_t WebviewHost::capture_pause_read_started() {
    MutexLock l(pause_mutex_);
    return pauses_told_;
}

void WebviewHost::capture_pause_read(std::uint64_t started, bool paused, std::optional<long long> recheck_s) {
    record_capture_pause(paused, recheck_s, started);
}

void WebviewHost::record_capture_pause(bool paused, std::optional<long long> recheck_s,
                                       std::optional<std::uint64_t> read_started) {
    MutexLock l(pause_mutex_);
    // A read under way while the user paused or resumed (the health check
    // reads every 30 s, and a busy daemon answers late) may have been
    // answered before the change: its answer would show the old state until
    // the next read.
    if (read_started && *read_started != pauses_told_) {
        webview_host_log().debug("host: a pause state read before the last pause or resume dropped");
        return;
    }
    if (!read_started) ++pauses_told_;
    if (recheck_s && hooks_.pause_recheck) hooks_.pause_recheck(*recheck_s);
    std::int64_t ends = 0;
    if (paused && recheck_s)
        ends = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               std::min<long long>(*recheck_s, 10LL * 365 * 24 * 3600);
    const bool was = capture_paused_.exchange(paused);
    const std::int64_t ended_at = capture_pause_ends_.exchange(ends);
    // The same pause read again (the end is worked out from the seconds
    // left, so it may move by a second) changes nothing shown.
    const bool same_end = ended_at == ends || (ended_at != 0 && ends != 0 && std::llabs(ended_at - ends) <= 2);
    const bool tell_pages = was != paused;
    const bool tell_tray = hooks_.capture_paused && !(was == paused && (!paused || same_end));
    if (!tell_pages && !tell_tray) return;
    // Reports come from several threads (the pause itself, the health
    // check's read, a page's read). What the pages and the tray are told is
    // read when its turn comes on the main loop: the last told is the state
    // held, never a report that was overtaken (a menu saying "paused" beside
    // an icon showing capture on).
    main_queue_.run([this, tell_pages, tell_tray] {
        const bool now = capture_paused_.load();
        if (tell_pages) emit_on_main("tarnwick:capture-paused", now, std::nullopt);
        if (tell_tray) hooks_.capture_paused(now, capture_pause_ends_.load());
    });
}

void WebviewHost::open_settings(const std::optional<std::string>& page) {
    // One request at a time, so a double click makes one window.
    if (settings_opening_.exchange(true)) return;
    main_queue_.run([this, page] { open_settings_on_main(page); });
}

void WebviewHost::open_settings_on_main(std::optional<std::string> page) {
    const auto& cfg = settings_window_config();
    if (has_window(cfg.label)) {
        // A page still loading reads the request when it starts; one already
        // running gets the event.
        if (page) {
            MutexLock l(pending_mutex_);
            pending_page_ = page;
        }
        show_window(cfg.label);
        if (page) emit_on_main("tarnwick:open-settings", {{"page", *page}}, std::nullopt);
    } else {
        {
            MutexLock l(pending_mutex_);
            pending_page_ = page;
        }
        WindowConfig c = cfg;
        if (hooks_.dashboard_in_taskbar) c.skip_taskbar = !hooks_.dashboard_in_taskbar();
        if (auto area = x11::primary_work_area()) c = dashboard_for_work_area(c, area->first, area->second);
        create_window(c);
        show_window(cfg.label);
    }
    settings_opening_ = false;
}

void WebviewHost::set_event_senders(EventSenders senders) {
    MutexLock l(senders_mutex_);
    senders_ = std::move(senders);
}

std::optional<std::string> WebviewHost::take_pending_page() {
    MutexLock l(pending_mutex_);
    auto p = std::move(pending_page_);
    pending_page_.reset();
    return p;
}

Result<void> WebviewHost::open_external(const std::string& url) {
    if (!url_allowed_to_open(url)) return fail(fmt::format("links of this kind are not opened: {}", scheme_of(url)));
    return launch_for_user(url);
}

bool WebviewHost::navigation_allowed(const std::string&, const std::string& uri) {
    if (uri == "about:blank") return true;
    return is_own_page(uri) || uri == kAppOrigin;
}

std::string WebviewHost::ShellCall::text(const char* key) const {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
}

// The windows' own commands ("plugin:<group>|<name>"), in the command table
// every page command is in: each acts on the window whose page asked, on the
// main thread, where on_message runs them.
void WebviewHost::add_window_command(std::initializer_list<const char*> names, ShellHandler handler) {
    auto shared = std::make_shared<ShellHandler>(std::move(handler));
    for (const char* name : names) {
        commands_.add_window_command(name, [this, shared](const nlohmann::json& args, CommandContext& ctx,
                                                          CommandAnswer answer) {
            auto it = windows_.find(ctx.window_label);
            if (it == windows_.end()) return answer(fail(fmt::format("the window {} is gone", ctx.window_label)));
            ShellCall call{*it->second, GTK_WINDOW(it->second->window), ctx.command, args, ctx};
            answer((*shared)(call));
        });
        window_commands_.emplace_back(name);
    }
}

Result<bool> WebviewHost::ShellCall::flag() const { return args::boolean(args, ctx, "value"); }

void WebviewHost::register_window_commands() {
    register_app_and_event_commands();
    register_window_state_commands();
    register_window_geometry_commands();
    register_monitor_commands();
    register_pointer_commands();
    register_menu_and_launch_commands();
}

// The program's name and version; the events a page hears and sends.
void WebviewHost::register_app_and_event_commands() {
    auto add = [this](std::initializer_list<const char*> names, ShellHandler h) { add_window_command(names, std::move(h)); };
    add({"plugin:app|version"}, [](ShellCall&) -> Result<nlohmann::json> { return kVersion; });
    add({"plugin:app|name"}, [](ShellCall&) -> Result<nlohmann::json> { return kProductName; });
    add({"plugin:app|identifier"}, [](ShellCall&) -> Result<nlohmann::json> { return kIdentifier; });
    add({"plugin:app|bundle_type"}, [](ShellCall&) -> Result<nlohmann::json> { return "deb"; });
    add({"plugin:event|listen", "plugin:event|unlisten"}, [this](ShellCall& c) -> Result<nlohmann::json> {
        // The listeners themselves live in the page; the host keeps which
        // events each page hears, for senders that wait for a listener.
        auto event = c.text("event");
        if (event.empty()) return fail("event name missing");
        set_listening(c.w.config.label, event, c.cmd == "plugin:event|listen");
        return nullptr;
    });
    add({"plugin:event|emit", "plugin:event|emit_to"}, [this](ShellCall& c) -> Result<nlohmann::json> {
        auto event = c.text("event");
        if (event.empty()) return fail("event name missing");
        {
            MutexLock l(senders_mutex_);
            if (!senders_.allows(c.w.config.label, event)) {
                webview_host_log().warn("refused the event {} from the window {}: it is not one of its senders", event,
                                c.w.config.label);
                return fail(fmt::format("the window {} may not send {}", c.w.config.label, event));
            }
        }
        std::optional<std::string> target;
        if (c.cmd == "plugin:event|emit_to") {
            auto t = c.args.value("target", nlohmann::json());
            if (t.is_string()) target = t.get<std::string>();
            else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
        }
        emit_on_main(event, c.args.value("payload", nlohmann::json()), target);
        return nullptr;
    });
}

// The window shown, hidden, focused, full screen, and what it says of itself.
void WebviewHost::register_window_state_commands() {
    auto add = [this](std::initializer_list<const char*> names, ShellHandler h) { add_window_command(names, std::move(h)); };
    add({"plugin:window|close"}, [](ShellCall& c) -> Result<nlohmann::json> {
        hide_toplevel(c.w.window);
        return nullptr;
    });
    add({"plugin:window|minimize"}, [](ShellCall& c) -> Result<nlohmann::json> {
        gtk_window_iconify(c.gw);
        return nullptr;
    });
    // With a fresh server time, so that the window manager does not hold the
    // request back as focus stealing.
    add({"plugin:window|set_focus"}, [](ShellCall& c) -> Result<nlohmann::json> {
        x11::take_keyboard_focus(c.w.window);
        return nullptr;
    });
    // A window made to leave the keyboard where it is (the quib) takes it
    // while it shows something to type into.
    add({"plugin:window|set_focusable"}, [](ShellCall& c) -> Result<nlohmann::json> {
        auto focusable = c.flag();
        if (!focusable) return std::unexpected(focusable.error());
        x11::set_focusable(c.w.window, *focusable);
        return nullptr;
    });
    add({"plugin:window|start_dragging"}, [](ShellCall& c) -> Result<nlohmann::json> {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        int x = 0, y = 0;
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        gtk_window_begin_move_drag(c.gw, 1, x, y, GDK_CURRENT_TIME);
        return nullptr;
    });
    add({"plugin:window|theme"}, [](ShellCall&) -> Result<nlohmann::json> { return desktop_prefers_dark() ? "dark" : "light"; });
    add({"plugin:window|is_visible"}, [](ShellCall& c) -> Result<nlohmann::json> { return static_cast<bool>(gtk_widget_get_visible(c.w.window)); });
    add({"plugin:window|is_focused"}, [](ShellCall& c) -> Result<nlohmann::json> { return static_cast<bool>(gtk_window_is_active(c.gw)); });
    add({"plugin:window|is_fullscreen"}, [](ShellCall& c) -> Result<nlohmann::json> { return c.w.fullscreen; });
    add({"plugin:window|set_fullscreen"}, [](ShellCall& c) -> Result<nlohmann::json> {
        auto on = c.flag();
        if (!on) return std::unexpected(on.error());
        c.w.fullscreen = *on;
        if (c.w.fullscreen) gtk_window_fullscreen(c.gw);
        else gtk_window_unfullscreen(c.gw);
        return nullptr;
    });
    add({"plugin:window|is_maximized"}, [](ShellCall& c) -> Result<nlohmann::json> { return static_cast<bool>(gtk_window_is_maximized(c.gw)); });
    add({"plugin:window|is_minimized"}, [](ShellCall& c) -> Result<nlohmann::json> {
        GdkWindow* gdk = gtk_widget_get_window(c.w.window);
        return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
    add({"plugin:window|title"}, [](ShellCall& c) -> Result<nlohmann::json> { return std::string(gtk_window_get_title(c.gw) ? gtk_window_get_title(c.gw) : ""); });
    add({"plugin:window|scale_factor"}, [](ShellCall& c) -> Result<nlohmann::json> { return gtk_widget_get_scale_factor(c.w.window); });
}

// The window's size and place, in the screen's pixels.
void WebviewHost::register_window_geometry_commands() {
    auto add = [this](std::initializer_list<const char*> names, ShellHandler h) { add_window_command(names, std::move(h)); };
    add({"plugin:window|inner_size", "plugin:window|outer_size"}, [](ShellCall& c) -> Result<nlohmann::json> {
        int width = 0, height = 0;
        gtk_window_get_size(c.gw, &width, &height);
        int sf = gtk_widget_get_scale_factor(c.w.window);
        return nlohmann::json{{"width", width * sf}, {"height", height * sf}};
    });
    add({"plugin:window|inner_position", "plugin:window|outer_position"}, [](ShellCall& c) -> Result<nlohmann::json> {
        int x = 0, y = 0;
        gtk_window_get_position(c.gw, &x, &y);
        int sf = gtk_widget_get_scale_factor(c.w.window);
        return nlohmann::json{{"x", x * sf}, {"y", y * sf}};
    });
    add({"plugin:window|set_size", "plugin:window|set_position"}, [](ShellCall& c) -> Result<nlohmann::json> {
        // {"value": {"width"/"x": n, "height"/"y": n}} in logical pixels, or the fields directly.
        const auto& v = c.args.is_object() && c.args.contains("value") ? c.args["value"] : c.args;
        const char* a = c.cmd == "plugin:window|set_size" ? "width" : "x";
        const char* b = c.cmd == "plugin:window|set_size" ? "height" : "y";
        if (!v.is_object() || !v.contains(a) || !v.contains(b) || !v[a].is_number() || !v[b].is_number())
            return fail(fmt::format("{} needs numeric {} and {}", c.cmd, a, b));
        int first = static_cast<int>(v[a].get<double>()), second = static_cast<int>(v[b].get<double>());
        if (c.cmd == "plugin:window|set_size" && x11::is_overlay_surface(c.w.window))
            x11::resize(c.w.window, first * x11::scale_factor(c.w.window), second * x11::scale_factor(c.w.window));
        else if (c.cmd == "plugin:window|set_size")
            gtk_window_resize(c.gw, std::max(1, first), std::max(1, second));
        else if (x11::is_overlay_surface(c.w.window))
            x11::move(c.w.window, {first * x11::scale_factor(c.w.window), second * x11::scale_factor(c.w.window)});
        else
            gtk_window_move(c.gw, first, second);
        return nullptr;
    });
}

// The monitors, the window's and the user's.
void WebviewHost::register_monitor_commands() {
    auto add = [this](std::initializer_list<const char*> names, ShellHandler h) { add_window_command(names, std::move(h)); };
    add({"plugin:window|current_monitor"}, [](ShellCall& c) -> Result<nlohmann::json> {
        auto m = x11::monitor_of(c.w.window);
        return m ? monitor_json(*m) : nlohmann::json();
    });
    // The monitor the user works on, where the desktop tells it (null where
    // it does not, or with one monitor).
    add({"plugin:window|working_monitor"}, [](ShellCall&) -> Result<nlohmann::json> {
        auto m = x11::working_monitor_info();
        return m ? monitor_json(*m) : nlohmann::json();
    });
    add({"plugin:window|primary_monitor"}, [](ShellCall&) -> Result<nlohmann::json> {
        auto m = x11::primary_monitor();
        return m ? monitor_json(*m) : nlohmann::json();
    });
    add({"plugin:window|available_monitors"}, [](ShellCall&) -> Result<nlohmann::json> {
        auto all = nlohmann::json::array();
        for (const auto& m : x11::monitors()) all.push_back(monitor_json(m));
        return all;
    });
    add({"plugin:window|monitor_from_point"}, [](ShellCall& c) -> Result<nlohmann::json> {
        if (!c.args.is_object() || !c.args.contains("x") || !c.args.contains("y") || !c.args["x"].is_number() ||
            !c.args["y"].is_number())
            return fail("monitor_from_point needs numeric x and y");
        auto m = x11::monitor_at({static_cast<int>(c.args["x"].get<double>()), static_cast<int>(c.args["y"].get<double>())});
        return m ? monitor_json(*m) : nlohmann::json();
    });
}

// The pointer: where it is, and which parts of the window take it.
void WebviewHost::register_pointer_commands() {
    auto add = [this](std::initializer_list<const char*> names, ShellHandler h) { add_window_command(names, std::move(h)); };
    add({"plugin:window|cursor_position"}, [](ShellCall&) -> Result<nlohmann::json> {
        auto p = x11::pointer();
        if (!p) return fail("the pointer position cannot be read");
        return nlohmann::json{{"x", p->x}, {"y", p->y}};
    });
    add({"plugin:window|set_ignore_cursor_events"}, [this](ShellCall& c) -> Result<nlohmann::json> {
        auto ignore = c.flag();
        if (!ignore) return std::unexpected(ignore.error());
        TW_TRY(windows_control_->set_ignore_pointer(c.w.config.label, *ignore));
        return nullptr;
    });
    add({"plugin:window|set_input_rects"}, [this](ShellCall& c) -> Result<nlohmann::json> {
        // The parts of the window that take the pointer, in the page's
        // pixels (null: all of it); the pointer anywhere else reaches what
        // lies below. The page's pixels are the window's times the desktop's
        // text size, by which the web view draws.
        static constexpr const char* kShape =
            "invalid args `value` for command `set_input_rects`: expected null or a list of at most 64 rectangles "
            "{x, y, width, height}";
        if (!c.args.is_object() || !c.args.contains("value")) return fail(kShape);
        const auto& v = c.args["value"];
        if (v.is_null()) {
            TW_TRY(windows_control_->set_hit_rects(c.w.config.label, std::nullopt));
            return nullptr;
        }
        if (!v.is_array() || v.size() > 64) return fail(kShape);
        const double text = desktop_text_scale();
        std::vector<ScreenRect> rects;
        for (const auto& r : v) {
            double n[4] = {0, 0, 0, 0};
            const char* keys[4] = {"x", "y", "width", "height"};
            for (int i = 0; i < 4; ++i) {
                if (!r.is_object() || !r.contains(keys[i]) || !r[keys[i]].is_number()) return fail(kShape);
                n[i] = r[keys[i]].get<double>();
                if (!std::isfinite(n[i]) || std::abs(n[i]) > 100000 || (i >= 2 && n[i] < 0)) return fail(kShape);
            }
            const double left = std::floor(n[0] * text), top = std::floor(n[1] * text);
            const double right = std::ceil((n[0] + n[2]) * text), bottom = std::ceil((n[1] + n[3]) * text);
            rects.push_back({static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                             static_cast<int>(bottom - top)});
        }
        TW_TRY(windows_control_->set_hit_rects(c.w.config.label, rects));
        return nullptr;
    });
    add({"plugin:window|is_always_on_top"}, [this](ShellCall& c) -> Result<nlohmann::json> { return windows_control_->keeps_above(c.w.config.label); });
}

// A menu at the window; links opened; the daemon started and stopped.
void WebviewHost::register_menu_and_launch_commands() {
    auto add = [this](std::initializer_list<const char*> names, ShellHandler h) { add_window_command(names, std::move(h)); };
    // Answered when the menu closes, with the chosen entry or null.
    const char* popup = "plugin:menu|popup";
    commands_.add_window_command(popup, [this](const nlohmann::json& args, CommandContext& ctx, CommandAnswer answer) {
        auto it = windows_.find(ctx.window_label);
        if (it == windows_.end()) return answer(fail(fmt::format("the window {} is gone", ctx.window_label)));
        auto entries = menu_entries(args);
        if (!entries) return answer(std::unexpected(entries.error()));
        popup_menu(it->second->window, *entries, [answer](std::optional<std::string> chosen) {
            answer(chosen ? nlohmann::json(*chosen) : nlohmann::json(nullptr));
        });
    });
    window_commands_.emplace_back(popup);
    add({"plugin:opener|open_url"}, [](ShellCall& c) -> Result<nlohmann::json> {
        auto url = c.text("url");
        if (!url_in_opener_scope(url)) return fail(fmt::format("links of this kind are not opened: {}", scheme_of(url)));
        TW_TRY(launch_for_user(url));
        return nullptr;
    });
    add({"plugin:shell|execute", "plugin:shell|kill"}, [this](ShellCall& c) -> Result<nlohmann::json> {
        // Only the daemon, and the host chooses how it runs; the page's own
        // arguments are never used.
        auto program = c.text("program");
        if (program != "binaries/tarnwick_d" && program != "tarnwick_d")
            return fail(fmt::format("program not allowed: {}", program));
        auto hook = c.cmd == "plugin:shell|execute" ? hooks_.start_daemon : hooks_.stop_daemon;
        if (!hook) return fail("the daemon is not supervised in this run");
        TW_TRY(hook());
        return nullptr;
    });
}

}  // namespace tarnwick::gui
