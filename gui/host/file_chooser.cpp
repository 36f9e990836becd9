#include "gui/host/file_chooser.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "base/unicode.h"
#include "gui/host/main_thread.h"

namespace tarnwick::gui {

std::optional<std::string> choose_path(bool directory) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = answer->get_future();
    run_on_main([answer, directory] {
        GtkFileChooserNative* d = gtk_file_chooser_native_new(
            directory ? "Choose a folder to import" : "Choose a file to import", nullptr,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
        std::optional<std::string> chosen;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)); f != nullptr) {
                // Paths that are not UTF-8 reach the page with the broken bytes replaced.
                std::string path = text::from_utf8_lossy(f);
                g_free(f);
                if (!path.empty()) chosen = std::move(path);
            }
        }
        g_object_unref(d);
        answer->set_value(std::move(chosen));
    });
    return result.get();
}

}  // namespace tarnwick::gui
