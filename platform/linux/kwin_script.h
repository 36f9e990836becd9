// A script of ours running inside KWin that reports to this process: KWin
// tells a program on Wayland nothing of its windows or outputs, but its
// scripts can read them and call a D-Bus object. The script is written to
// a folder of the user's runtime folder, loaded through KWin's scripting
// interface under its plugin name and started; it calls one method of an
// object on a connection of this one's own, with one text. Calls from
// anyone but KWin are refused. The script is unloaded again when this
// ends, unless a newer one of this process loaded it under the same name.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace tarnwick::platform::linux_backend {

struct KwinScriptSetup {
    const char* plugin_name;  // KWin's name for the loaded script
    const char* object_path;
    const char* interface;
    const char* method;       // the one method the script calls, with one text
    // The script's text; "@SERVICE@", "@PATH@" and "@INTERFACE@" in it are
    // this connection's bus name, the object's path and its interface.
    const char* script;
    const char* folder;       // below the runtime folder
    const char* file_name;
    const char* thread_name;
    const char* refusal;      // what a caller other than KWin is told
    const char* not_a_report; // what KWin is told of a text `on_report` refused
};

class KwinScript {
public:
    // Called on the script's own thread with each text the script sends;
    // false when the text is no report.
    // KWin has its answer before `after_reply` runs (a report's consequence,
    // such as moving a window): so the script's call is over, on KWin's
    // side, before the program acts on what it said, as with a loader of
    // each script's own.
    using OnReport = std::function<bool(std::string_view)>;
    using AfterReply = std::function<void()>;

    // "unavailable" when the session bus has no KWin, or KWin takes no
    // script.
    static Result<std::unique_ptr<KwinScript>> open(const KwinScriptSetup& setup, OnReport on_report,
                                                    AfterReply after_reply = {});
    ~KwinScript();
    KwinScript(const KwinScript&) = delete;
    KwinScript& operator=(const KwinScript&) = delete;

    // KWin's bus name has lost the owner this script was loaded into.
    bool kwin_gone() const { return gone_.load(); }

private:
    KwinScript(const KwinScriptSetup& setup, GDBusConnection* bus, OnReport on_report, AfterReply after_reply);
    Result<void> start();
    void unload_if_ours();
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer data);
    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer data);

    const KwinScriptSetup setup_;
    GDBusConnection* bus_;
    GMainContext* context_;
    OnReport on_report_;
    AfterReply after_reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Set before the thread starts; read only after.
    std::string kwin_;
    guint registration_ = 0, owner_watch_ = 0;
    std::filesystem::path script_;
    bool loaded_ = false;
    // Which load of the plugin this one's is.
    std::uint64_t generation_ = 0;
    std::atomic<bool> gone_{false};
};

}  // namespace tarnwick::platform::linux_backend
