// The program's icon in the desktop's status area (StatusNotifierItem via
// libayatana-appindicator) and its menu. The icon shows the capture state:
// while capture is paused it asks for attention and its title says so.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/tray_menu.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace tarnwick::gui {

class Tray {
public:
    using OnItem = std::function<void(const std::string& id)>;
    // Creates the icon (id "tarnwick-tray", title "Tarnwick") with its menu.
    // `icon_dir` holds "tarnwick-tray.png" and "tarnwick-tray-paused.png".
    Tray(const std::string& icon_dir, const std::vector<TrayItem>& items, OnItem on_item);
    ~Tray();

    // Replaces the whole menu (on the main thread).
    void set_menu(const std::vector<TrayItem>& items);
    // The icon's title (its tooltip), e.g. a health notice.
    void set_title(const std::string& title);
    void set_capture_paused(bool paused);

private:
    AppIndicator* indicator_ = nullptr;
    OnItem on_item_;
};

// Writes the program's icons (the default window icon and the two tray
// states) into `dir`; returns false when they cannot be written.
bool write_program_icons(const std::string& dir);

}  // namespace tarnwick::gui
