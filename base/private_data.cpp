#include "base/private_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace tarnwick::private_data {

namespace {

// One entry, never through a link: returns 1 when its mode was changed.
std::size_t tighten_entry(const fs::path& p, bool& is_dir) {
    struct stat st{};
    is_dir = false;
    if (::lstat(p.c_str(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return 0;
    is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) return 0;
    if ((st.st_mode & 077) == 0) return 0;
    // fchmodat without following links is not available on Linux; the
    // lstat above has already refused a link at this name.
    return ::chmod(p.c_str(), st.st_mode & 07700) == 0 ? 1 : 0;
}

}  // namespace

void restrict_new_files() {
    const mode_t started_with = ::umask(077);
    // A program of ours started by another of ours inherits 077: the user's
    // umask is the one the first of them recorded.
    if (std::getenv(kUserUmaskVariable) == nullptr) {
        char text[8];
        std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(started_with & 0777));
        ::setenv(kUserUmaskVariable, text, 0);
    }
}

mode_t user_umask() {
    const char* text = std::getenv(kUserUmaskVariable);
    if (text != nullptr) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 8);
        if (end != text && *end == '\0' && v <= 0777) return static_cast<mode_t>(v);
    }
    // Not recorded (restrict_new_files never ran): the umask of now, read
    // without changing it (the kernel shows it in the status file).
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned v = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::sscanf(line, "Umask: %o", &v) == 1;
        std::fclose(f);
        if (found && v <= 0777) return static_cast<mode_t>(v);
    }
    return 022;
}

Tightened tighten(const std::vector<fs::path>& trees, const std::vector<fs::path>& files) {
    Tightened t;
    auto one = [&](const fs::path& p) {
        bool dir = false;
        std::size_t n = tighten_entry(p, dir);
        (dir ? t.folders : t.files) += n;
        return dir;
    };
    for (const auto& root : trees) {
        if (!one(root)) continue;
        std::error_code ec;
        // The iterator does not descend through links to folders.
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            one(it->path());
        }
    }
    for (const auto& f : files) one(f);
    return t;
}

}  // namespace tarnwick::private_data
