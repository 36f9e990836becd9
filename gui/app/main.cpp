#include <cstdio>
#include <exception>

#include "gui/app/run.h"

int main(int argc, char** argv) {
    try {
        return tarnwick::gui::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick: %s\n", e.what());
        return 101;
    }
}
