// Logging: named targets ("tarnwick_d::capture"), a level filter read from
// the environment, a console output and a daily rolling file written by a
// background thread that never blocks the caller.
//
// Usage:
//     static const auto log = tarnwick::log::get("tarnwick_d::capture");
//     log.info("frame stored id={} dur_ms={}", id, ms);
//
// Before init() runs, events at info and above go to standard error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/result.h"

namespace tarnwick::log {

enum class Level { trace = 0, debug, info, warn, error, off };

std::string_view level_name(Level l);

// A parsed filter such as "tarnwick=info,info" or "debug,tarnwick_d::db=trace".
// Directives are comma-separated "target=level" pairs or bare levels (the
// default); the longest directive target that the event's target begins
// with decides. A bare word that is not a level is a target at
// trace. Unknown levels are ignored.
class Filter {
public:
    static Filter parse(std::string_view text);
    Level level_for(std::string_view target) const;
    // The most verbose level any directive lets through.
    Level most_verbose() const;

private:
    struct Directive {
        std::string target;  // empty: the default
        Level level;
    };
    std::vector<Directive> directives_;
};

struct Options {
    // Filter text; empty means "info".
    std::string filter;
    // Console output to standard output; colours unless `colour` is false.
    bool console = true;
    bool colour = true;
    // Rolling file: "<dir>/<file_prefix>.YYYY-MM-DD" by UTC day, `keep`
    // files kept. No file output when `dir` is empty.
    std::filesystem::path dir;
    std::string file_prefix = "tarnwick.log";
    size_t keep = 7;
    // Lines waiting for the file writer; beyond this new lines are dropped
    // rather than blocking the caller.
    size_t queue_lines = 128'000;
    // Applied to every message before it is written anywhere (console, file,
    // hook, observers): the programs mask secrets that text from outside
    // brings into a message. Must be safe to call from any thread.
    std::function<std::string(std::string_view)> mask;
};

// Installs the pipeline. Fails when the log folder cannot be created or the
// file cannot be opened. Later calls replace the earlier pipeline.
Result<void> init(const Options& options);

// True when the environment variable NO_COLOR is set to a non-empty value.
bool no_color_requested();

// Writes out everything queued for the file and stops the writer thread.
void shutdown();
// Waits until every line queued so far has reached the file.
void flush();

// Observer for every event at `min_level` and above that passes the filter
// (error telemetry). Pass nullptr to remove. The hook must not log.
using EventHook = std::function<void(Level, std::string_view target, std::string_view message)>;
// The same with the place in the code that logged: "path:line", the path
// relative to the source tree.
using SourcedHook =
    std::function<void(Level, std::string_view target, std::string_view message, std::string_view source)>;
void set_event_hook(Level min_level, EventHook hook);
void set_event_hook(Level min_level, SourcedHook hook);
void set_event_hook(Level min_level, std::nullptr_t);
// Further observers beside the hook (the in-memory ring of recent warnings
// and errors); they stay installed across init(). The id removes one again.
// An observer must not log.
std::size_t add_event_observer(Level min_level, EventHook observer);
std::size_t add_event_observer(Level min_level, SourcedHook observer);
void remove_event_observer(std::size_t id);

// "path:line" of a place in the code, the path relative to the source tree
// (as far as the compiler's file name allows).
std::string source_text(const std::source_location& where);

// A format string checked at compile time together with the place that
// logs it, taken where the logging call is written.
template <class... A>
struct FormatAt {
    template <class S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval FormatAt(const S& s, std::source_location at = std::source_location::current()) : format(s), where(at) {}
    FormatAt(fmt::basic_runtime<char> r, std::source_location at = std::source_location::current())
        : format(r), where(at) {}
    fmt::format_string<A...> format;
    std::source_location where;
};

// Lines dropped because the file queue was full.
size_t dropped_lines();

class Logger {
public:
    Logger() = default;

    bool enabled(Level l) const;
    void write(Level l, std::string_view message,
               const std::source_location& where = std::source_location::current()) const;
    const std::string& target() const;

    template <class... A>
    void trace(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { emit(Level::trace, f, std::forward<A>(a)...); }
    template <class... A>
    void debug(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { emit(Level::debug, f, std::forward<A>(a)...); }
    template <class... A>
    void info(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { emit(Level::info, f, std::forward<A>(a)...); }
    template <class... A>
    void warn(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { emit(Level::warn, f, std::forward<A>(a)...); }
    template <class... A>
    void error(FormatAt<std::type_identity_t<A>...> f, A&&... a) const { emit(Level::error, f, std::forward<A>(a)...); }

    struct Target;

private:
    friend Logger get(std::string_view target);
    explicit Logger(std::shared_ptr<Target> t) : t_(std::move(t)) {}

    template <class... A>
    void emit(Level l, const FormatAt<std::type_identity_t<A>...>& f, A&&... a) const {
        if (enabled(l)) write(l, fmt::format(f.format, std::forward<A>(a)...), f.where);
    }
    std::shared_ptr<Target> t_;
};

// The logger of a target; cheap to copy, safe from any thread.
Logger get(std::string_view target);

}  // namespace tarnwick::log
