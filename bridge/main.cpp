#include "bridge/bridge_main.h"

#include <cstdio>
#include <cstdlib>

#include "base/private_data.h"

int main(int argc, char** argv) {
    if (auto status = tarnwick::bridge::answer_flags(argc, argv, stdout)) {
        std::fflush(stdout);
        return *status;
    }
    // A bridge started before the daemon makes the data folder and the
    // token: they are for this user alone, as the daemon makes them.
    tarnwick::private_data::restrict_new_files();
    // Exit without running destructors: background senders may still hold
    // shared state, and the process ends here in any case.
    std::_Exit(tarnwick::bridge::bridge_main());
}
