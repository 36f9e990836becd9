#include "gui/host/popup_menu.h"

#include <gtk/gtk.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tarnwick::gui {

namespace {

const auto& menu_log() {
    static const auto l = log::get("tarnwick_lib::windows");
    return l;
}

constexpr std::size_t kMaxItems = 32;
constexpr std::size_t kMaxText = 200;

// While another program holds the pointer (a window manager's grab for the
// click that asked for the menu, slow to let go on a busy machine) the menu
// cannot take it; it is tried again every 50 ms for up to 5 s, and answers
// nothing after that.
constexpr guint kRetryMs = 50;
constexpr gint64 kPointerPatienceUs = 5'000'000;

struct Pending {
    std::function<void(std::optional<std::string>)> done;
    std::optional<std::string> chosen;
    GtkWidget* menu = nullptr;
    GtkWidget* parent = nullptr;
    gint64 asked_at_us = 0;
    int tries = 0;
    std::size_t entries = 0;
    bool shown = false;
    bool answering = false;
};

// The menu closes before its chosen entry is activated: the answer waits
// until both have happened.
gboolean answer_menu(gpointer user) {
    auto* p = static_cast<Pending*>(user);
    menu_log().info("popup menu: closed, {}", p->chosen ? "an entry chosen" : "nothing chosen");
    if (p->done) p->done(std::move(p->chosen));
    gtk_widget_destroy(p->menu);
    g_object_unref(p->menu);
    g_object_unref(p->parent);
    delete p;
    return G_SOURCE_REMOVE;
}

void on_menu_entry(GtkMenuItem* item, gpointer user) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarnwick-id"));
    if (id != nullptr) static_cast<Pending*>(user)->chosen = id;
}

void answer_soon(Pending* p) {
    if (std::exchange(p->answering, true)) return;
    g_idle_add(answer_menu, p);
}

void on_menu_closed(GtkMenuShell*, gpointer user) {
    auto* p = static_cast<Pending*>(user);
    if (p->shown) answer_soon(p);
}

// Opens the menu as if by a right click where the pointer is now (the page
// asked by message, not from inside a button event); true when it is up.
bool popup_at_pointer(Pending* p) {
    GdkWindow* gw = gtk_widget_get_window(p->parent);
    if (gw == nullptr) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(gw));
    ev->button.send_event = TRUE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.button = 3;
    if (pointer != nullptr) {
        gdk_event_set_device(ev, pointer);
        double x = 0, y = 0;
        gdk_window_get_device_position_double(gw, pointer, &x, &y, nullptr);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gw, &ox, &oy);
        ev->button.x = x;
        ev->button.y = y;
        ev->button.x_root = ox + x;
        ev->button.y_root = oy + y;
    }
    ++p->tries;
    gtk_menu_popup_at_pointer(GTK_MENU(p->menu), ev);
    gdk_event_free(ev);
    p->shown = gtk_widget_get_visible(p->menu);
    return p->shown;
}

gboolean try_popup(gpointer user) {
    auto* p = static_cast<Pending*>(user);
    if (popup_at_pointer(p)) {
        menu_log().info("popup menu: shown with {} entries (try {})", p->entries, p->tries);
        return G_SOURCE_REMOVE;
    }
    if (g_get_monotonic_time() - p->asked_at_us < kPointerPatienceUs) return G_SOURCE_CONTINUE;
    // Still held elsewhere (or the window went): not up, and the answer is
    // nothing.
    menu_log().warn("popup menu: the pointer stayed held elsewhere for {} tries, so the menu of {} entries was not "
                    "shown",
                    p->tries, p->entries);
    answer_soon(p);
    return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::vector<MenuEntry>> menu_entries(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("items") || !args["items"].is_array())
        return std::unexpected(Error("invalid args `items` for command `plugin:menu|popup`: expected an array"));
    const auto& items = args["items"];
    if (items.size() > kMaxItems)
        return std::unexpected(Error("invalid args `items` for command `plugin:menu|popup`: more than 32 items"));
    std::vector<MenuEntry> out;
    bool any = false;
    for (const auto& it : items) {
        if (it.is_object() && it.value("separator", false) == true) {
            out.push_back({});
            continue;
        }
        const bool ok = it.is_object() && it.contains("id") && it["id"].is_string() && it.contains("text") &&
                        it["text"].is_string();
        if (!ok)
            return std::unexpected(
                Error("invalid args `items` for command `plugin:menu|popup`: each item needs an `id` and a `text`"));
        MenuEntry e{it["id"].get<std::string>(), it["text"].get<std::string>()};
        if (e.id.empty() || e.text.empty() || e.text.size() > kMaxText)
            return std::unexpected(Error(
                "invalid args `items` for command `plugin:menu|popup`: an item's id or text is empty or too long"));
        out.push_back(std::move(e));
        any = true;
    }
    if (!any)
        return std::unexpected(Error("invalid args `items` for command `plugin:menu|popup`: nothing to choose"));
    return out;
}

void popup_menu(GtkWidget* parent, const std::vector<MenuEntry>& entries,
                std::function<void(std::optional<std::string>)> done) {
    if (parent == nullptr || gtk_widget_get_window(parent) == nullptr) {
        if (done) done(std::nullopt);
        return;
    }
    // Both held until the answer, which may come after a wait for the pointer.
    auto* p = new Pending{std::move(done), std::nullopt, GTK_WIDGET(g_object_ref_sink(gtk_menu_new())),
                          GTK_WIDGET(g_object_ref(parent))};
    p->asked_at_us = g_get_monotonic_time();
    p->entries = entries.size();
    for (const auto& e : entries) {
        GtkWidget* item = e.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
        if (!e.id.empty()) {
            g_object_set_data_full(G_OBJECT(item), "tarnwick-id", g_strdup(e.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_menu_entry), p);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(p->menu), item);
    }
    gtk_widget_show_all(p->menu);
    gtk_menu_attach_to_widget(GTK_MENU(p->menu), parent, nullptr);
    g_signal_connect(p->menu, "deactivate", G_CALLBACK(on_menu_closed), p);
    if (try_popup(p) == G_SOURCE_CONTINUE) g_timeout_add(kRetryMs, try_popup, p);
}

}  // namespace tarnwick::gui
