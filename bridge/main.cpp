#include "bridge/bridge_main.h"

#include <cstdlib>

int main() {
    // Exit without running destructors: background senders may still hold
    // shared state, and the process ends here in any case.
    std::_Exit(tarnwick::bridge::bridge_main());
}
