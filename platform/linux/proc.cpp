#include "platform/linux/proc.h"

#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/unicode.h"
#include "platform/errors.h"
#include "base/fs.h"

namespace tarnwick::platform::linux_backend {

namespace fs = std::filesystem;

namespace {

Result<std::string> read_small_file(const fs::path& p, ProcessId pid) {
    auto text = read_file(p);
    if (!text) {
        if (text.error().is("access_denied"))
            return fail("process " + std::to_string(pid) + " may not be inspected", std::string(errc::access_denied));
        return fail("process " + std::to_string(pid) + " does not exist", std::string(errc::element_gone));
    }
    return text;
}

Result<void> check_pid(ProcessId pid) {
    if (pid == 0) return fail("process id 0 is no process", std::string(errc::invalid_argument));
    return {};
}

}  // namespace

std::vector<std::string_view> stat_fields(std::string_view line) {
    std::vector<std::string_view> out;
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return out;
    std::string_view rest = line.substr(close + 1);
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j > i) out.push_back(rest.substr(i, j - i));
        i = j;
    }
    return out;
}

Result<std::string> process_image_path(ProcessId pid, std::size_t buffer_units, const fs::path& proc_root) {
    if (auto ok = check_pid(pid); !ok) return std::unexpected(ok.error());
    const fs::path link = proc_root / std::to_string(pid) / "exe";
    std::vector<char> buf(4096);
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
        const int e = errno;
        if (e == EACCES || e == EPERM)
            return fail("process " + std::to_string(pid) + " may not be inspected", std::string(errc::access_denied));
        if (e == ENOENT && fs::exists(proc_root / std::to_string(pid)))
            // A kernel thread or a zombie has no program file.
            return fail("process " + std::to_string(pid) + " has no program file", std::string(errc::access_denied));
        return fail("process " + std::to_string(pid) + " does not exist", std::string(errc::element_gone));
    }
    std::string path(buf.data(), static_cast<std::size_t>(n));
    // A program replaced while it runs is shown with this mark.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    path = text::from_utf8_lossy(path);
    if (text::utf16_len(path) >= buffer_units)
        return fail("the program path of process " + std::to_string(pid) + " does not fit the buffer",
                    std::string(errc::invalid_argument));
    return path;
}

Result<std::vector<std::string>> process_arguments(ProcessId pid, const fs::path& proc_root) {
    if (auto ok = check_pid(pid); !ok) return std::unexpected(ok.error());
    auto line = read_small_file(proc_root / std::to_string(pid) / "cmdline", pid);
    if (!line) return std::unexpected(line.error());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < line->size()) {
        std::size_t end = line->find('\0', start);
        if (end == std::string::npos) end = line->size();
        out.push_back(text::from_utf8_lossy(std::string_view(*line).substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

Result<ProcessId> parent_process_id(ProcessId pid, const fs::path& proc_root) {
    if (auto ok = check_pid(pid); !ok) return std::unexpected(ok.error());
    auto stat = read_small_file(proc_root / std::to_string(pid) / "stat", pid);
    if (!stat) return std::unexpected(stat.error());
    auto f = stat_fields(*stat);
    if (f.size() < 2) return fail("unreadable stat of process " + std::to_string(pid), std::string(errc::element_gone));
    try {
        return static_cast<ProcessId>(std::stoul(std::string(f[1])));
    } catch (const std::exception&) {
        return fail("unreadable stat of process " + std::to_string(pid), std::string(errc::element_gone));
    }
}

Result<std::uint64_t> process_start_time(ProcessId pid, const fs::path& proc_root) {
    if (auto ok = check_pid(pid); !ok) return std::unexpected(ok.error());
    auto stat = read_small_file(proc_root / std::to_string(pid) / "stat", pid);
    if (!stat) return std::unexpected(stat.error());
    auto f = stat_fields(*stat);
    // starttime is field 22 of the line, index 19 after the name.
    if (f.size() < 20) return fail("unreadable stat of process " + std::to_string(pid), std::string(errc::element_gone));
    auto sys = read_small_file(proc_root / "stat", pid);
    if (!sys) return std::unexpected(sys.error());
    std::uint64_t boot = 0;
    std::istringstream lines(*sys);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("btime ")) boot = std::stoull(line.substr(6));
    if (boot == 0) return fail("the boot time is unknown", std::string(errc::unavailable));
    std::uint64_t ticks = 0;
    try {
        ticks = std::stoull(std::string(f[19]));
    } catch (const std::exception&) {
        return fail("unreadable stat of process " + std::to_string(pid), std::string(errc::element_gone));
    }
    const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    constexpr std::uint64_t unix_epoch_in_1601_units = 116444736000000000ULL;
    const std::uint64_t units = boot * 10000000ULL + ticks * (10000000ULL / static_cast<std::uint64_t>(hz));
    return unix_epoch_in_1601_units + units;
}

}  // namespace tarnwick::platform::linux_backend
