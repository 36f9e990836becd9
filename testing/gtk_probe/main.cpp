// A small GTK 3 program for the Linux desktop tests and benchmarks: a window
// with an entry, a multi-line text view, a password entry and a button; a
// second window to switch to; and, for benchmarks, a given number of extra
// labelled elements. It prints what the tests need to know on standard
// output: where its button is on the screen, its clicks and every change of
// its entry.
//
//   tarnwick_gtk_probe [--title T] [--second T2] [--elements N] [--entry TEXT]
//                      [--notes TEXT] [--password TEXT] [--focus password]
//                      [--counter 1] [--select START:LENGTH] [--stamp 1] [--at X,Y]
//                      [--menu N] [--busy-on-usr1 MS]
//
// --focus password starts with the password entry focused; --counter 1
// adds a label "Counter N" that counts up twice a second; --select selects
// that range of the entry's characters once it has the focus (by default
// the whole entry is selected, as GTK does on focus); --stamp 1 prints, for
// every change of the entry, "entry-at: NS LENGTH" (the monotonic clock in
// nanoseconds and the entry's length in bytes) instead of its text; --at places the window's top-left corner there;
// --menu N adds a menu bar whose "Document" menu has a "Filetype" submenu of
// N items, as a text editor's has; --busy-on-usr1 keeps the program busy
// for MS milliseconds when it is first sent SIGUSR1 (it prints "busy: MS" as
// it begins), as a loaded machine stalls a program: what asks it anything
// meanwhile (its accessibility tree) waits for the answer. A test makes it
// busy before the key it presses, so that what the press starts meets it
// busy however late the machine hands the probe its own events. SIGUSR2
// puts the probe back as it started: its menus closed, its entry's, notes'
// and password's texts as given, the focus where it began (the whole entry
// selected), and prints "reset: N" (N counting the resets): tests that share
// one probe each start from that, whatever the test before clicked or typed.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

namespace {

void on_entry_changed(GtkEditable* e, gpointer stamp) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(e));
    if (stamp != nullptr) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("entry-at: %lld %zu\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                    std::strlen(text));
    } else {
        std::printf("entry: %s\n", text);
    }
    std::fflush(stdout);
}

// Prints where the button's middle is on the screen, once it is shown and
// again each time the window manager moves the window, so that a test clicks
// where the button is now, not where it was first placed.
gboolean report_button(gpointer data) {
    static int last_x = -1, last_y = -1;
    GtkWidget* b = GTK_WIDGET(data);
    GdkWindow* w = gtk_widget_get_window(b);
    if (!w || !gtk_widget_get_mapped(b)) return G_SOURCE_CONTINUE;
    GtkAllocation a;
    gtk_widget_get_allocation(b, &a);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(b)), &ox, &oy);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(b, gtk_widget_get_toplevel(b), a.width / 2, a.height / 2, &x, &y);
    if (ox + x != last_x || oy + y != last_y) {
        last_x = ox + x;
        last_y = oy + y;
        std::printf("button-at: %d %d\n", last_x, last_y);
        std::fflush(stdout);
    }
    return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer button) {
    // The new origin is known once GTK has handled the event: look then.
    g_idle_add(report_button, button);
    return FALSE;
}

void on_button_clicked(GtkButton*, gpointer) {
    std::printf("button clicked\n");
    std::fflush(stdout);
}

gboolean tick(gpointer data) {
    static int n = 0;
    const std::string t = "Counter " + std::to_string(++n);
    gtk_label_set_text(GTK_LABEL(data), t.c_str());
    return G_SOURCE_CONTINUE;
}

long busy_on_usr1_ms = 0;

// What SIGUSR2 puts back.
struct Start {
    GtkWidget* entry = nullptr;
    GtkWidget* view = nullptr;
    GtkWidget* password = nullptr;
    GtkWidget* focus = nullptr;
    std::string entry_text, notes, password_text;
    long resets = 0;
} start;

gboolean on_usr2(gpointer) {
    // A menu left open (a right click's) holds the keyboard: it goes first.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
        if (GTK_IS_WINDOW(l->data) && gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
            if (child != nullptr && GTK_IS_MENU_SHELL(child)) gtk_menu_shell_deactivate(GTK_MENU_SHELL(child));
        }
    g_list_free(all);
    if (std::string(gtk_entry_get_text(GTK_ENTRY(start.entry))) != start.entry_text)
        gtk_entry_set_text(GTK_ENTRY(start.entry), start.entry_text.c_str());
    GtkTextBuffer* notes = gtk_text_view_get_buffer(GTK_TEXT_VIEW(start.view));
    GtkTextIter from, to;
    gtk_text_buffer_get_bounds(notes, &from, &to);
    gchar* now = gtk_text_buffer_get_text(notes, &from, &to, FALSE);
    if (start.notes != now) gtk_text_buffer_set_text(notes, start.notes.c_str(), -1);
    g_free(now);
    if (std::string(gtk_entry_get_text(GTK_ENTRY(start.password))) != start.password_text)
        gtk_entry_set_text(GTK_ENTRY(start.password), start.password_text.c_str());
    gtk_widget_grab_focus(start.focus);
    std::printf("reset: %ld\n", ++start.resets);
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

gboolean on_usr1(gpointer) {
    if (busy_on_usr1_ms > 0) {
        std::printf("busy: %ld\n", busy_on_usr1_ms);
        std::fflush(stdout);
        g_usleep(static_cast<gulong>(busy_on_usr1_ms) * 1000);
        busy_on_usr1_ms = 0;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // A steady caret, so that two pictures of the screen can be compared.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    std::string title = "Tarnwick Probe", second, entry_text, notes = "", password;
    long elements = 0, notes_lines = 0, menu_items = 0, hidden_list = 0;
    bool focus_password = false, counter = false, stamp = false;
    long select_start = -1, select_length = 0;
    int at_x = -1, at_y = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--title") title = argv[i + 1];
        else if (k == "--second") second = argv[i + 1];
        else if (k == "--elements") elements = std::strtol(argv[i + 1], nullptr, 10);
        else if (k == "--entry") entry_text = argv[i + 1];
        else if (k == "--notes") notes = argv[i + 1];
        else if (k == "--notes-lines") notes_lines = std::strtol(argv[i + 1], nullptr, 10);
        else if (k == "--password") password = argv[i + 1];
        else if (k == "--focus") focus_password = std::string(argv[i + 1]) == "password";
        else if (k == "--counter") counter = std::string(argv[i + 1]) == "1";
        else if (k == "--stamp") stamp = std::string(argv[i + 1]) == "1";
        else if (k == "--select") {
            char* rest = nullptr;
            select_start = std::strtol(argv[i + 1], &rest, 10);
            if (rest && *rest == ':') select_length = std::strtol(rest + 1, nullptr, 10);
        }
        else if (k == "--at") std::sscanf(argv[i + 1], "%d,%d", &at_x, &at_y);
        else if (k == "--menu") menu_items = std::strtol(argv[i + 1], nullptr, 10);
        else if (k == "--busy-on-usr1") busy_on_usr1_ms = std::strtol(argv[i + 1], nullptr, 10);
        else if (k == "--hidden-list") hidden_list = std::strtol(argv[i + 1], nullptr, 10);
    }

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), 640, 480);
    if (at_x >= 0 && at_y >= 0) gtk_window_move(GTK_WINDOW(win), at_x, at_y);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(win), box);
    if (menu_items > 0) {
        GtkWidget* bar = gtk_menu_bar_new();
        GtkWidget* doc = gtk_menu_item_new_with_label("Document");
        GtkWidget* doc_menu = gtk_menu_new();
        GtkWidget* types = gtk_menu_item_new_with_label("Filetype");
        GtkWidget* types_menu = gtk_menu_new();
        GSList* group = nullptr;
        for (long n = 1; n <= menu_items; ++n) {
            GtkWidget* item = gtk_radio_menu_item_new_with_label(group, ("Filetype " + std::to_string(n)).c_str());
            group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
            gtk_menu_shell_append(GTK_MENU_SHELL(types_menu), item);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(types), types_menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(doc_menu), types);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(doc), doc_menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), doc);
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    }

    if (hidden_list > 0) {
        // A button whose popover (not open) holds a list of that many rows,
        // as an editor's language chooser does: the list makes its rows'
        // elements when a reader asks for them.
        GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
        for (long n = 1; n <= hidden_list; ++n)
            gtk_list_store_insert_with_values(store, nullptr, -1, 0, ("Language " + std::to_string(n)).c_str(), -1);
        GtkWidget* tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
        g_object_unref(store);
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree), gtk_tree_view_column_new_with_attributes(
                                                            "Language", gtk_cell_renderer_text_new(), "text", 0, nullptr));
        GtkWidget* chooser = gtk_menu_button_new();
        gtk_button_set_label(GTK_BUTTON(chooser), "Plain Text");
        GtkWidget* pop = gtk_popover_new(chooser);
        gtk_container_add(GTK_CONTAINER(pop), tree);
        gtk_widget_show_all(tree);
        gtk_menu_button_set_popover(GTK_MENU_BUTTON(chooser), pop);
        gtk_box_pack_start(GTK_BOX(box), chooser, FALSE, FALSE, 0);
    }

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), entry_text.c_str());
    g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), stamp ? GINT_TO_POINTER(1) : nullptr);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

    GtkWidget* view = gtk_text_view_new();
    for (long i = 1; i <= notes_lines; ++i) notes += "\nLine " + std::to_string(i) + " of the notes";
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), notes.c_str(), -1);
    if (notes_lines > 0) {
        // Long notes scroll inside a box of their own height.
        GtkWidget* pane = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(pane), 120);
        gtk_container_add(GTK_CONTAINER(pane), view);
        gtk_box_pack_start(GTK_BOX(box), pane, FALSE, FALSE, 0);
    } else {
        gtk_widget_set_size_request(view, -1, 120);
        gtk_box_pack_start(GTK_BOX(box), view, FALSE, FALSE, 0);
    }

    GtkWidget* pw = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(pw), FALSE);
    gtk_entry_set_text(GTK_ENTRY(pw), password.c_str());
    gtk_box_pack_start(GTK_BOX(box), pw, FALSE, FALSE, 0);

    GtkWidget* button = gtk_button_new_with_label("Save draft");
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    g_signal_connect(button, "clicked", G_CALLBACK(on_button_clicked), nullptr);

    if (counter) {
        GtkWidget* label = gtk_label_new("Counter 0");
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
        g_timeout_add(500, tick, label);
    }

    if (elements > 0) {
        GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
        GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(scroll), list);
        for (long i = 0; i < elements; ++i) {
            const std::string t = "Row " + std::to_string(i) + " of the benchmark list";
            gtk_box_pack_start(GTK_BOX(list), gtk_label_new(t.c_str()), FALSE, FALSE, 0);
        }
    }

    gtk_widget_show_all(win);
    gtk_widget_grab_focus(focus_password ? pw : entry);
    start.entry = entry;
    start.view = view;
    start.password = pw;
    start.focus = focus_password ? pw : entry;
    start.entry_text = entry_text;
    start.notes = notes;
    start.password_text = password;
    g_unix_signal_add(SIGUSR2, on_usr2, nullptr);
    if (select_start >= 0 && !focus_password)
        gtk_editable_select_region(GTK_EDITABLE(entry), static_cast<gint>(select_start),
                                   static_cast<gint>(select_start + select_length));
    g_timeout_add(100, report_button, button);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), button);

    if (!second.empty()) {
        GtkWidget* w2 = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w2), second.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w2), 400, 200);
        gtk_window_move(GTK_WINDOW(w2), 700, 40);
        GtkWidget* label = gtk_label_new("Second window with the travel checklist for Lisbon");
        gtk_container_add(GTK_CONTAINER(w2), label);
        gtk_widget_show_all(w2);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
