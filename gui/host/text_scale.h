// The desktop's text-size setting, as a factor on top of the display scale.
// GTK holds it as gtk-xft-dpi (from the desktop's settings daemon, which
// GNOME's text-scaling-factor feeds, or from the Xft.dpi resource), and the
// web views draw their pages zoomed by it: a window laid out in page units
// (the drop) counts its units by the same factor, so that what its page
// draws and where it takes the pointer agree.
#pragma once

namespace tarnwick::gui {

// The factor of a gtk-xft-dpi value (1024ths of a dot per inch; 0 or less
// is GTK's default of 96).
double text_scale_of_xft_dpi(int xft_dpi);

// The desktop's factor now, read afresh. Main thread.
double desktop_text_scale();

}  // namespace tarnwick::gui
