// The keys of this desktop session: its key state and clipboard, the
// desktop portal's shortcuts on Wayland, shortcut recording, and the key
// actions a later start asks for.
#include "gui/app/context.h"
#include <glib.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <thread>
#include "core/settings/config.h"
#include "gui/handlers/messages.h"
#include "gui/handlers/rich_copy.h"
#include "gui/handlers/shortcut_recording.h"
#include "gui/inline/key_gestures.h"
#include "gui/shell/desktop_keys.h"
#include "gui/shell/key_commands.h"
#include "gui/shell/portal_shortcuts.h"
#include "gui/shell/shell_commands.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/transcription/dictation.h"
#include "platform/linux/backend.h"

namespace tarnwick::gui {

// On a Wayland session the desktop's portal may give the program its
// shortcuts; they are asked for only after the user's yes (on the Inline
// rewrite page, kept for later starts, when the desktop knows them).
void wire_portal_shortcuts(const KeyActions& keys, SharedServices& sv, ShortcutControls& controls) {
    if (!wayland_keys_notice_here()) return;
    // A connection of its own: the portal takes the program's app id only
    // before any other portal call of a connection, and GTK's own calls (its
    // settings) go over the shared one.
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &e)
                : nullptr;
    g_free(address);
    if (!bus) {
        app_log().warn("desktop shortcuts: no session bus: {}", e ? e->message : "unknown error");
        g_clear_error(&e);
        return;
    }
    controls.portal_shortcuts = std::make_shared<PortalShortcuts>(bus, [keys](const std::string& id, bool down) {
        if (auto c = portal_key_command(id, down)) keys.run_key_command(*c);
    });
    g_object_unref(bus);
    // The desktop ended the session: its keys are gone. Said to the user;
    // the Inline rewrite page offers to ask again, and the next start does.
    controls.portal_shortcuts->on_closed([&sv] {
        app_log().warn("desktop shortcuts: the desktop ended the shortcuts' session; their keys do nothing now");
        if (sv.messages)
            sv.messages->post("The desktop took Tarnwick's shortcuts back, so their keys do nothing now. Ask for them "
                                "again on the Inline rewrite page.",
                                std::string("inline"));
    });
    std::error_code ec;
    if (!fs::exists(portal_yes_file(config::data_dir()), ec)) return;
    sv.workers.spawn("desktop shortcuts", [portal = controls.portal_shortcuts] {
        auto r = portal->bind();
        if (r)
            app_log().info("desktop shortcuts bound again through the portal ({})", r->size());
        else
            app_log().warn("desktop shortcuts not bound again: {}", r.error().to_string());
    });
}

// The key state and clipboard of this desktop session, opened when a command
// first needs them (most runs never do).
Result<platform::Services> desktop_services(SharedServices& sv) {
    MutexLock l(sv.desktop_mu);
    if (!sv.desktop) sv.desktop = TW_TRY(platform::linux_backend::open_keyboard_and_clipboard());
    return *sv.desktop;
}

void register_desktop_commands(SharedServices& sv, const ShortcutControls& controls) {
    handlers::register_clipboard_commands(
        sv.commands, [&sv]() -> Result<std::shared_ptr<platform::Clipboard>> {
            auto s = TW_TRY(desktop_services(sv));
            if (!s.clipboard) return fail("this desktop session has no clipboard");
            return s.clipboard;
        });
    handlers::register_shortcut_recording(
        sv.commands,
        [&sv]() -> Result<handlers::KeyPoller> {
            auto s = TW_TRY(desktop_services(sv));
            if (!s.input) return fail("this desktop session gives no key state");
            handlers::KeyPoller k;
            k.is_down = [in = s.input](platform::Key key) { return in->is_key_down(key); };
            k.now = [] { return std::chrono::steady_clock::now(); };
            k.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
            return k;
        },
        controls.recording);
}

// The keys the pages choose: the rewrite's chord and the dictation switch
// follow them.
void register_shortcut_page_commands(SharedServices& sv, const ShortcutControls& controls,
                                     const ShortcutPeers& peers) {
    shortcut_keys::register_shortcut_key_commands(
        sv.commands, {controls.keys, peers.rewriting.chord, peers.dictation.on_off, analytics_capture(sv)});
}

void KeyActions::run_key_command(KeyCommand c) const {
    const KeyCommandPeers& p = peers;
    // A dictation toggle resolves against the command's own last press, in
    // the order the commands came (this runs on the hand-over's thread).
    std::optional<KeyCommand> what;
    {
        MutexLock l(p.controls.key_command_mu);
        what = p.controls.key_command_press.resolve(c);
    }
    if (!what) {
        app_log().info("key command {}: no press of the command is down — nothing to release", key_command_option(c));
        return;
    }
    app_log().info("key command {}", key_command_option(*what));
    switch (*what) {
        case KeyCommand::Rewrite:
            run_on_main([p] { rewrite_from_shortcut(p.shared, p.rewriting, p.edit, kCommandTrigger); });
            return;
        case KeyCommand::Edit:
            run_on_main([&rewriting = p.rewriting] {
                if (rewriting.gestures) rewriting.gestures->open_edit(kCommandTrigger);
            });
            return;
        case KeyCommand::DictatePress:
            if (p.dictation.engine) p.dictation.engine->command_press();
            return;
        case KeyCommand::DictateRelease:
            if (p.dictation.engine) p.dictation.engine->command_release();
            return;
        case KeyCommand::DictateToggle: return;  // resolved above
    }
}

}  // namespace tarnwick::gui
