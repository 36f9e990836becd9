#include "bridge/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/mutex.h"

namespace tarnwick::bridge {

namespace {
Mutex& log_mutex() {
    static Mutex m;
    return m;
}
std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> s;
    return s;
}
}  // namespace

void log_line(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 17);
    line += "[tarnwick-mcp] ";
    line += message;
    line += '\n';
    MutexLock lock(log_mutex());
    if (sink()) {
        sink()(line);
        return;
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void set_log_sink(std::function<void(std::string_view)> s) {
    MutexLock lock(log_mutex());
    sink() = std::move(s);
}

}  // namespace tarnwick::bridge
