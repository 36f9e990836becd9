// The developer's latency probe of the hosted gateway (bench/latency_probe.h
// says what it measures and prints): reads the daemon's settings and runs.
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "bench/latency_probe.h"
#include "core/settings/config.h"

int main(int argc, char** argv) {
    using namespace tarnwick;
    // The probe speaks only through its own lines; library log lines would garble them.
    log::Options quiet;
    quiet.filter = "off";
    quiet.console = false;
    if (auto r = log::init(quiet); !r) {
        std::cerr << r.error().to_string() << "\n";
        return 1;
    }
    auto cfg = config::load_config();
    if (!cfg) {
        std::cerr << cfg.error().to_string() << "\n";
        return 1;
    }
    const std::vector<std::string> args(argv, argv + argc);
    if (auto r = latency_probe::run(*cfg, args, std::cout); !r) {
        std::cerr << r.error().to_string() << "\n";
        return 1;
    }
    return 0;
}
