#include "daemon/app/boot_log.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "daemon/app/version.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace tarnwick::boot_log {

std::optional<fs::path> path() {
    auto base = platform::roaming_appdata_dir();
    if (!base) return std::nullopt;
    return *base / "tarnwick" / "boot.log";
}

std::optional<fs::path> folder() {
    auto p = path();
    if (!p || !p->has_parent_path()) return std::nullopt;
    return p->parent_path();
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    auto nanos = duration_cast<nanoseconds>(t - secs).count();
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss hms{secs - days};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                  unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                  hms.minutes().count(), hms.seconds().count());
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::string format_line(std::chrono::system_clock::time_point t, std::string_view message) {
    return fmt::format("[{}] v{} linux {}\n", rfc3339_utc(t), app::kVersion, message);
}

void append_line_to(const std::optional<fs::path>& file, std::string_view message) {
    std::string line = format_line(std::chrono::system_clock::now(), message);
    bool written = false;
    if (file && file->has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file->parent_path(), ec);
        if (!ec) {
            // One write per line, in append mode, so concurrent writers never
            // interleave within a line.
            if (std::FILE* f = std::fopen(file->c_str(), "ab")) {
                written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
                written = (std::fclose(f) == 0) && written;
            }
        }
    }
    if (!written) {
        std::string_view trimmed = line;
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ' ||
                                    trimmed.back() == '\r' || trimmed.back() == '\t'))
            trimmed.remove_suffix(1);
        std::string fallback = fmt::format("tarnwick_d boot: {}\n", trimmed);
        std::fwrite(fallback.data(), 1, fallback.size(), stderr);
        std::fflush(stderr);
    }
}

void append_line(std::string_view message) { append_line_to(path(), message); }

std::string format_args(int argc, char** argv) {
    std::string out = "[";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) out += ", ";
        out += '"';
        for (unsigned char c : std::string_view(argv[i])) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        out += fmt::format("\\u{{{:x}}}", c);
                    else
                        out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    out += "]";
    return out;
}

namespace {
std::terminate_handler previous_terminate = nullptr;

void log_and_terminate() {
    std::string report = "terminate called without an active exception";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            report = fmt::format("terminate called after throwing an exception: {}", ex.what());
        } catch (...) {
            report = "terminate called after throwing a non-standard exception";
        }
    }
    append_line(fmt::format("PANIC: {}", report));
    if (previous_terminate) previous_terminate();
    std::abort();
}
}  // namespace

void install_terminate_handler() { previous_terminate = std::set_terminate(log_and_terminate); }

void record_uncaught_exception(std::string_view where, std::string_view what) {
    std::string report = fmt::format("{}: {}", where, what);
    append_line(fmt::format("PANIC: {}", report));
    std::fprintf(stderr, "tarnwick_d: uncaught exception in %s\n", report.c_str());
}

}  // namespace tarnwick::boot_log
