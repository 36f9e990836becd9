#include <cstdio>
#include <exception>

#include "base/private_data.h"
#include "gui/app/run.h"
#include "gui/shell/lifecycle.h"

int main(int argc, char** argv) {
    using namespace tarnwick;
    // Before anything is created: what the program, its web views' processes
    // and the daemon it starts store is for this user alone, and what an
    // earlier run left readable by others in the program's own folder is
    // made so (the daemon does the same for the data folder).
    private_data::restrict_new_files();
    private_data::tighten({gui::lifecycle::app_data_folder()}, {});
    try {
        return gui::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick: %s\n", e.what());
        return 70;  // EX_SOFTWARE: an internal error
    }
}
