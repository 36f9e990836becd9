/* The floor the desktop program's idle cost and first paint are measured
 * against: one GTK 3 window holding one WebKitGTK view, with the settings
 * the program gives its page views (no GPU, no developer tools, the
 * document-browser memory cache, no page cache), showing a local page
 * and doing nothing else.
 *
 *   bare_webkit_window PAGE.html [data-folder]
 *
 * Prints "loaded <ms>" once the page has finished loading (milliseconds
 * since the process started, by the kernel's record of its start, so that
 * loading its libraries counts as it does for the program), "drawn <ms>"
 * after the first frame drawn after that, and "painted <ms>" for the first
 * frame the window drew with the page's content in it: the first whose
 * pixels, read back from the X server once it is drawn, are not all one
 * colour. The frame after the load mostly shows none of the page yet: the
 * page process paints the page's first frame after its load event, and the
 * window drew its blank view meanwhile (in 12 of 16 starts of two runs of
 * bench/cold_start.sh). The page runs no script, so nothing of a page's own
 * but its content is on this figure. SIGHUP hides the window, SIGUSR2
 * shows it again, SIGTERM and SIGINT end the program. Not SIGUSR1: WebKit's
 * JavaScript engine takes it in every process that holds a view, for
 * stopping its own threads, and replaces any handler of the program's, so a
 * window told to hide that way stayed on the screen. The window's title is
 * kBareTitle, which the benches look for to see it hidden. Built by
 * bench/x_session.sh (bare_window_setup). */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static gboolean loaded;

static const char kBareTitle[] = "bare webkit window";

/* Milliseconds since the kernel started this process (field 22 of its stat,
 * in clock ticks since boot). */
static double ms_since_start(void) {
    char buf[1024];
    FILE *f = fopen("/proc/self/stat", "r");
    size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) fclose(f);
    buf[n] = '\0';
    char *p = strrchr(buf, ')');
    for (int field = 2; p && field < 22; ++field) p = strchr(p + 1, ' ');
    if (!p) return -1;
    double start_ms = strtod(p + 1, NULL) * 1000.0 / sysconf(_SC_CLK_TCK);
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - start_ms;
}

/* Whether the window's pixels on the X server hold more than one colour,
 * read in its top left corner only (the side bar's first buttons and the
 * heading: in any frame that shows the page), so that reading them back
 * holds up the window's next frame as little as it can. */
static gboolean shows_content(GtkWidget *w) {
    GdkWindow *gw = gtk_widget_get_window(w);
    if (gw == NULL) return FALSE;
    GdkPixbuf *p = gdk_pixbuf_get_from_window(gw, 0, 0, MIN(gdk_window_get_width(gw), 600),
                                              MIN(gdk_window_get_height(gw), 120));
    if (p == NULL) return FALSE;
    const guchar *px = gdk_pixbuf_read_pixels(p);
    int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
    int width = gdk_pixbuf_get_width(p), height = gdk_pixbuf_get_height(p);
    gboolean varied = FALSE;
    for (int y = 0; y < height && !varied; ++y)
        for (int x = 0; x < width && !varied; ++x) varied = memcmp(px + y * stride + x * n, px, 3) != 0;
    g_object_unref(p);
    return varied;
}

static double last_draw_ms;
static gboolean painted;

/* Run once the frame drawn at last_draw_ms has gone to the X server (the
 * readback is another request on the same connection, so it sees it). */
static gboolean check_painted(gpointer w) {
    if (painted || !shows_content(GTK_WIDGET(w))) return G_SOURCE_REMOVE;
    painted = TRUE;
    printf("painted %.0f\n", last_draw_ms);
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

static gboolean on_draw(GtkWidget *w, cairo_t *cr, gpointer data) {
    (void)cr;
    (void)data;
    static gboolean drawn;
    if (!loaded || painted) return FALSE;
    last_draw_ms = ms_since_start();
    if (!drawn) {
        drawn = TRUE;
        printf("drawn %.0f\n", last_draw_ms);
        fflush(stdout);
    }
    g_idle_add_full(G_PRIORITY_HIGH, check_painted, w, NULL);
    return FALSE;
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer window) {
    (void)view;
    if (event != WEBKIT_LOAD_FINISHED || loaded) return;
    loaded = TRUE;
    printf("loaded %.0f\n", ms_since_start());
    fflush(stdout);
    g_signal_connect_after(window, "draw", G_CALLBACK(on_draw), NULL);
    gtk_widget_queue_draw(GTK_WIDGET(window));
}

static gboolean on_hide(gpointer window) {
    gtk_widget_hide(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

static gboolean on_show(gpointer window) {
    gtk_widget_show_all(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

static gboolean on_quit(gpointer data) {
    (void)data;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s PAGE.html [data-folder]\n", argv[0]);
        return 2;
    }
    const char *data = argc > 2 ? argv[2] : g_get_tmp_dir();
    gchar *base = g_build_filename(data, "data", NULL), *cache = g_build_filename(data, "cache", NULL);
    WebKitWebsiteDataManager *dm =
        webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, NULL);
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(dm);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    WebKitSettings *s = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(s, FALSE);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kBareTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", s, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gchar *uri = g_filename_to_uri(argv[1], NULL, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGHUP, on_hide, window);
    g_unix_signal_add(SIGUSR2, on_show, window);
    g_unix_signal_add(SIGTERM, on_quit, NULL);
    g_unix_signal_add(SIGINT, on_quit, NULL);
    gtk_main();
    g_free(uri);
    g_free(base);
    g_free(cache);
    return 0;
}
