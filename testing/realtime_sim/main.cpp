// Runs the realtime transcription stand-in on 127.0.0.1 (the port given as
// the first argument, or a free one), prints "port N" once it listens, and
// serves until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testing/realtime_test_server.h"

int main(int argc, char** argv) {
    const unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (port > 65535) {
        std::cerr << "port out of range\n";
        return 2;
    }
    auto sim = tarnwick::testing::RealtimeTestServer::start(static_cast<std::uint16_t>(port));
    if (!sim) {
        std::cerr << sim.error().message() << "\n";
        return 1;
    }
    std::cout << "port " << (*sim)->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
