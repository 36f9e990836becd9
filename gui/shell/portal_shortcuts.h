// The desktop's global shortcuts through its portal
// (org.freedesktop.portal.GlobalShortcuts, served by KDE Plasma and by GNOME
// 48 and later): the program asks for its three shortcuts, the desktop asks
// the user in its own dialog and picks the keys, and then tells the program
// when one goes down and up. The shortcuts belong to the program with the
// desktop entry, so the connection says the entry's app id first.
//
// Every portal call answers through a Request object: its Response signal
// is subscribed (at the path the handle_token predicts) before the call, so
// a fast answer is not missed.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/shell/key_commands.h"
#include "platform/app_id.h"

namespace tarnwick::gui {

struct PortalShortcut {
    std::string id;           // rewrite, edit, dictate
    std::string option;       // of the command entry that does the same
    std::string readable;     // the preferred keys as the user reads them
    std::string description;  // what the desktop's dialog lists
    std::string preferred;    // the trigger asked for, in the shortcuts' text form
};

// The program's three: the rewrite, the edit pad, and dictation held down.
const std::vector<PortalShortcut>& portal_shortcuts();

// What a shortcut's key going down or up asks of the program: the rewrite
// and the edit pad on the way down, dictation down and up as its key is
// held; none for the rest.
std::optional<KeyCommand> portal_key_command(const std::string& id, bool down);

// A shortcut as the desktop bound it: its keys as the desktop says them
// (empty when it gave none).
struct PortalBinding {
    std::string id;
    std::string keys;
};

class PortalShortcuts {
public:
    // `id` of the shortcut, and whether it went down (else up).
    using KeyEvent = std::function<void(const std::string& id, bool down)>;

    // The activations are delivered on the main context of the thread that
    // makes this object (the program's main loop).
    PortalShortcuts(GDBusConnection* bus, KeyEvent on_key);
    ~PortalShortcuts();
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // Whether the session's portal serves global shortcuts.
    bool available();

    // Creates the session and binds the three shortcuts; waits (on the
    // calling thread, never the main one) until the desktop answers. The
    // keys the desktop gave; errors: code "refused" when the user said no,
    // "unavailable" without the portal.
    Result<std::vector<PortalBinding>> bind();

    // The keys of the last bind that succeeded (none before one).
    std::optional<std::vector<PortalBinding>> bound() const;

    // Ends a wait for the desktop's answer (the program is stopping) and
    // hears no more keys.
    void stop();

    // Called (on the main context) when the desktop ends the session: its
    // keys are gone, bound() is empty again, and the next bind asks anew.
    void on_closed(std::function<void()> closed);

private:
    struct Reply {
        guint32 code = 2;
        GVariant* results = nullptr;  // owned
    };
    // Calls `method` with the parameters `params` makes around the request's
    // handle_token, and waits for the request's Response.
    Result<Reply> request(const char* method, const std::function<GVariant*(const std::string& token)>& params);
    void register_app_once();
    void close_session(const std::string& session);
    bool stopping() const;
    static void on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                  GVariant*, gpointer self);
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* params, gpointer self);

    GDBusConnection* bus_;
    KeyEvent on_key_;
    guint activated_ = 0;
    guint deactivated_ = 0;
    guint closed_ = 0;
    std::function<void()> on_closed_ GUARDED_BY(mu_);
    mutable Mutex mu_;
    std::string session_ GUARDED_BY(mu_);
    std::optional<std::vector<PortalBinding>> bound_ GUARDED_BY(mu_);
    bool registered_ GUARDED_BY(mu_) = false;
    bool stopped_ GUARDED_BY(mu_) = false;
    GMainContext* waiting_ GUARDED_BY(mu_) = nullptr;  // of the request waited for
    unsigned tokens_ GUARDED_BY(mu_) = 0;
    Mutex bind_mu_;  // one bind at a time
};

}  // namespace tarnwick::gui
