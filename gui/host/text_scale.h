// The desktop's text-size setting, as a factor on top of the display scale:
// GNOME keeps it as org.gnome.desktop.interface text-scaling-factor; other
// desktops raise the Xft.dpi resource above 96 dots per inch per unit of the
// display scale. A window laid out in page units (the drop) grows its page
// by this factor, as the desktop's own text grows.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::gui {

// The factor is kept between 100 % and 225 % of the usual text size.
inline constexpr double kLeastTextScale = 1.0;
inline constexpr double kMostTextScale = 2.25;

// The Xft.dpi value in the text of the X resource database ("Xft.dpi:\t120"
// on a line of its own); nothing when it is missing or not a positive number.
std::optional<double> xft_dpi_in(std::string_view resources);

// The factor from GNOME's setting (when it is set to other than 1) or else
// from Xft.dpi at a display scale of `window_scale`; 1 without either; kept
// within the bounds above.
double text_scale_from(std::optional<double> gnome_factor, std::optional<double> xft_dpi, int window_scale);

// The desktop's factor now, read afresh (GNOME's setting and the root
// window's resource database). Main thread.
double desktop_text_scale(int window_scale);

}  // namespace tarnwick::gui
