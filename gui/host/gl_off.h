// The program's own process draws nothing with OpenGL: its windows are
// plain GTK windows, and their pages are drawn by the page process, on the
// CPU (see the host's page settings). Yet GTK probes GLX when it opens the
// display and WebKit opens an EGL display for its views, and each loads the
// system's GL driver; Mesa's software driver alone brings libLLVM (over
// 40 MB resident) and a tenth of a second of start-up work.
#pragma once

#include <string>

namespace tarnwick::gui {

// Whether GL in this machine's page processes draws on a GPU: a DRM render
// node (renderD*) is in dri_dir and software GL is not forced (a value of
// LIBGL_ALWAYS_SOFTWARE, given as always_software, other than empty, "0" or
// "false"). Without a render node Mesa draws with its software driver,
// which the pages then keep out of (their WebGL cannot tell: WebKit names
// every renderer the same to the page).
bool gl_on_gpu(const std::string& dri_dir, const char* always_software);
// The same for this machine: /dev/dri and the environment.
bool gl_on_gpu();

// Turns GL off for this process: tells GTK not to probe GLX and gives EGL
// no driver to load. Called first thing, before gtk_init and before the
// host exists. A value the user set for either variable is kept.
void keep_gl_out_of_program();

// Puts back the environment that keep_gl_out_of_program changed, so that the
// page processes (which need EGL) and every program started from here get
// the user's own. The host calls it once its own EGL display is open and
// before its first page process starts (WebKit's network process, which
// draws nothing, may have started before); later calls do nothing.
void restore_gl_environment();

// Returns once fontconfig has started. Pango starts it on a thread of its
// own as soon as a font map exists, and that thread reads the environment:
// a variable set or removed meanwhile can leave it reading a list already
// freed, and the program dies at start. Called before the environment is
// changed once threads run.
void wait_for_font_setup();

// While one lives, GTK in the processes started from here opens no GL
// (GDK_GL=disable, unless the user set GDK_GL). The page processes draw on
// the CPU and need EGL only, yet their GTK would probe GLX when it opens the
// display and so load the system's GL driver, with Mesa's software driver
// libLLVM, and build a context: a quarter of a second and more of every page
// process's start, before the first window can draw. The host holds one
// while its page process starts; afterwards the programs started from here
// get the user's environment again.
class PageProcessGlOff {
public:
    PageProcessGlOff();
    ~PageProcessGlOff();
    PageProcessGlOff(const PageProcessGlOff&) = delete;
    PageProcessGlOff& operator=(const PageProcessGlOff&) = delete;

private:
    bool set_ = false;
};

}  // namespace tarnwick::gui
