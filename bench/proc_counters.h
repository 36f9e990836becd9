// Counters the kernel keeps per process, read from /proc, for the benchmarks
// that report how often a program wakes and how much it writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::bench {

// The /proc folder of a process: the benchmark's own or another's.
inline std::filesystem::path proc_dir(pid_t pid = 0) {
    return std::filesystem::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid));
}

// Context switches of all the process's threads: each is a wake-up.
inline std::uint64_t context_switches(pid_t pid = 0) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(proc_dir(pid) / "task", ec)) {
        std::ifstream in(t.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                n += std::stoull(line.substr(line.find(':') + 1));
    }
    return n;
}

// The bytes the process caused to be written to storage.
inline std::uint64_t write_bytes(pid_t pid = 0) {
    std::ifstream in(proc_dir(pid) / "io");
    std::string key;
    std::uint64_t v = 0;
    while (in >> key >> v)
        if (key == "write_bytes:") return v;
    return 0;
}

}  // namespace tarnwick::bench
