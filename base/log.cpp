#include "base/log.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/unicode.h"
#include "base/thread_name.h"

namespace tarnwick::log {
namespace fs = std::filesystem;

std::string_view level_name(Level l) {
    switch (l) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        case Level::off: return "OFF";
    }
    return "?";
}

namespace {

std::optional<Level> parse_level(std::string_view s) {
    std::string l = text::to_lower_ascii(s);
    if (l == "trace") return Level::trace;
    if (l == "debug") return Level::debug;
    if (l == "info") return Level::info;
    if (l == "warn" || l == "warning") return Level::warn;
    if (l == "error") return Level::error;
    if (l == "off") return Level::off;
    return std::nullopt;
}

// A directive applies to every target that begins with its text, so
// "tarnwick" covers "tarnwick_d::db" and "tarnwick_mcp".
bool covers(std::string_view prefix, std::string_view target) { return target.starts_with(prefix); }

}  // namespace

Filter Filter::parse(std::string_view text) {
    Filter f;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string_view d = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        d = text::trim_ws(d);
        if (d.empty()) continue;
        // "target[span]=level": the span part is not supported and ignored.
        size_t eq = d.find('=');
        std::string_view target = d.substr(0, std::min(eq, d.find('[')));
        target = text::trim_ws(target);
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(d)) {
                f.directives_.push_back({"", *l});
            } else {
                f.directives_.push_back({std::string(target), Level::trace});
            }
            continue;
        }
        if (auto l = parse_level(text::trim_ws(d.substr(eq + 1)))) f.directives_.push_back({std::string(target), *l});
    }
    return f;
}

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!covers(d.target, target)) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : Level::error;
}

Level Filter::most_verbose() const {
    Level v = Level::off;
    for (const auto& d : directives_) v = std::min(v, d.level);
    return v;
}

bool no_color_requested() {
    const char* v = std::getenv("NO_COLOR");
    return v && v[0] != '\0';
}

namespace {

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC, whatever the local zone.
std::string utc_stamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto us = floor<microseconds>(t);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss hms{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

// Writes queued lines to the daily file from one thread.
class FileWriter {
public:
    FileWriter(fs::path dir, std::string prefix, size_t keep, size_t cap)
        : dir_(std::move(dir)), prefix_(std::move(prefix)), keep_(keep), cap_(cap) {}

    Result<void> open_today() {
        std::error_code ec;
        fs::create_directories(dir_, ec);
        if (ec) return fail("cannot create log folder " + dir_.string() + ": " + ec.message(), "io");
        return rotate_to(today());
    }

    void start() {
        thread_ = std::thread([this] {
            name_this_thread("log-writer");
            run();
        });
    }

    bool push(std::string line) {
        MutexLock lk(mu_);
        if (stopping_ || queue_.size() >= cap_) return false;
        queue_.push_back(std::move(line));
        ++pushed_;
        cv_.notify_one();
        return true;
    }

    void flush() {
        MutexLock lk(mu_);
        const uint64_t target = pushed_;
        done_cv_.wait(mu_, [&]() REQUIRES(mu_) { return written_ >= target || !thread_.joinable(); });
    }

    void stop() {
        {
            MutexLock lk(mu_);
            stopping_ = true;
            cv_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        if (file_) std::fclose(file_);
        file_ = nullptr;
        done_cv_.notify_all();
    }

    ~FileWriter() { stop(); }

private:
    static std::string today() { return utc_stamp(std::chrono::system_clock::now()).substr(0, 10); }

    Result<void> rotate_to(const std::string& day) {
        fs::path p = dir_ / (prefix_ + "." + day);
        FILE* f = std::fopen(p.c_str(), "a");
        if (!f) return fail("cannot open " + p.string() + ": " + std::strerror(errno), "io");
        if (file_) std::fclose(file_);
        file_ = f;
        day_ = day;
        prune();
        return {};
    }

    void prune() {
        std::set<std::string> names;
        std::error_code ec;
        const std::string lead = prefix_ + ".";
        for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string n = it->path().filename().string();
            if (n.size() == lead.size() + 10 && n.starts_with(lead)) names.insert(n);
        }
        while (names.size() > keep_) {
            fs::remove(dir_ / *names.begin(), ec);
            names.erase(names.begin());
        }
    }

    void run() {
        std::vector<std::string> batch;
        for (;;) {
            {
                MutexLock lk(mu_);
                cv_.wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
                if (queue_.empty() && stopping_) return;
                batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
                queue_.clear();
            }
            std::string d = today();
            if (d != day_) (void)rotate_to(d);
            for (const auto& l : batch)
                if (file_) std::fwrite(l.data(), 1, l.size(), file_);
            if (file_) std::fflush(file_);
            {
                MutexLock lk(mu_);
                written_ += batch.size();
            }
            done_cv_.notify_all();
            batch.clear();
        }
    }

    fs::path dir_;
    std::string prefix_;
    size_t keep_;
    size_t cap_;
    FILE* file_ = nullptr;
    std::string day_;
    Mutex mu_;
    CondVar cv_, done_cv_;
    std::deque<std::string> queue_ GUARDED_BY(mu_);
    uint64_t pushed_ GUARDED_BY(mu_) = 0;
    uint64_t written_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::thread thread_;
};

struct Pipeline {
    Filter filter = Filter::parse("info");
    bool console = true;
    bool console_to_stderr = true;  // before init, only standard error is safe to use
    bool colour = false;
    std::unique_ptr<FileWriter> file;
    Level hook_level = Level::warn;
    SourcedHook hook;
    std::function<std::string(std::string_view)> mask;
};

SharedMutex g_mu;
Pipeline g_pipe GUARDED_BY(g_mu);
struct Observer {
    std::size_t id;
    Level level;
    SourcedHook hook;
};
std::vector<Observer> g_observers GUARDED_BY(g_mu);
std::size_t g_next_observer GUARDED_BY(g_mu) = 1;
std::atomic<size_t> g_dropped{0};
std::atomic<uint64_t> g_generation{1};
// One console line at a time.
Mutex g_console_mu;

std::string format_line(Level l, std::string_view target, std::string_view msg, bool colour) {
    std::string_view colour_on, colour_off;
    if (colour) {
        switch (l) {
            case Level::trace: colour_on = "\x1b[35m"; break;
            case Level::debug: colour_on = "\x1b[34m"; break;
            case Level::info: colour_on = "\x1b[32m"; break;
            case Level::warn: colour_on = "\x1b[33m"; break;
            default: colour_on = "\x1b[31m"; break;
        }
        colour_off = "\x1b[0m";
    }
    return fmt::format("{} {}{:>5}{} {}: {}\n", utc_stamp(std::chrono::system_clock::now()), colour_on, level_name(l),
                       colour_off, target, msg);
}

}  // namespace

struct Logger::Target {
    std::string name;
    std::atomic<uint64_t> generation{0};
    std::atomic<int> level{static_cast<int>(Level::info)};
};

namespace {
Mutex g_targets_mu;
std::map<std::string, std::shared_ptr<Logger::Target>, std::less<>> g_targets GUARDED_BY(g_targets_mu);
const std::string g_empty;

void refresh_level(Logger::Target& t) {
    uint64_t gen = g_generation.load(std::memory_order_acquire);
    if (t.generation.load(std::memory_order_acquire) == gen) return;
    ReaderLock lk(g_mu);
    t.level.store(static_cast<int>(g_pipe.filter.level_for(t.name)), std::memory_order_relaxed);
    t.generation.store(gen, std::memory_order_release);
}
}  // namespace

Logger get(std::string_view target) {
    MutexLock lk(g_targets_mu);
    auto it = g_targets.find(target);
    if (it == g_targets.end()) {
        auto t = std::make_shared<Logger::Target>();
        t->name = std::string(target);
        it = g_targets.emplace(t->name, t).first;
    }
    return Logger(it->second);
}

const std::string& Logger::target() const { return t_ ? t_->name : g_empty; }

bool Logger::enabled(Level l) const {
    if (!t_ || l == Level::off) return false;
    refresh_level(*t_);
    return static_cast<int>(l) >= t_->level.load(std::memory_order_relaxed);
}

namespace {

// The part of this file's own name that comes before "base/log.cpp" is how
// the compiler names the root of the source tree; every file of the tree is
// compiled the same way.
std::string_view source_root() {
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view tail = "base/log.cpp";
    return self.ends_with(tail) ? self.substr(0, self.size() - tail.size()) : std::string_view{};
}

SourcedHook ignore_source(EventHook hook) {
    if (!hook) return nullptr;
    return [hook = std::move(hook)](Level l, std::string_view target, std::string_view message, std::string_view) {
        hook(l, target, message);
    };
}

}  // namespace

std::string source_text(const std::source_location& where) {
    std::string_view file = where.file_name();
    const std::string_view root = source_root();
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
    while (file.starts_with("./") || file.starts_with("../")) file.remove_prefix(file.find('/') + 1);
    return fmt::format("{}:{}", file, where.line());
}

void Logger::write(Level l, std::string_view message, const std::source_location& where) const {
    if (!enabled(l)) return;
    // Messages may carry text from outside; keep the log valid UTF-8.
    std::string clean = text::is_valid_utf8(message) ? std::string(message) : text::from_utf8_lossy(message);
    ReaderLock lk(g_mu);
    if (g_pipe.mask) clean = g_pipe.mask(clean);
    if (g_pipe.console) {
        std::string line = format_line(l, t_->name, clean, g_pipe.colour);
        MutexLock clk(g_console_mu);
        std::fwrite(line.data(), 1, line.size(), g_pipe.console_to_stderr ? stderr : stdout);
        std::fflush(g_pipe.console_to_stderr ? stderr : stdout);
    }
    if (g_pipe.file && !g_pipe.file->push(format_line(l, t_->name, clean, false)))
        g_dropped.fetch_add(1, std::memory_order_relaxed);
    const bool to_hook = g_pipe.hook && l >= g_pipe.hook_level;
    const bool to_observers =
        std::any_of(g_observers.begin(), g_observers.end(), [l](const Observer& o) { return l >= o.level; });
    if (!to_hook && !to_observers) return;
    const std::string source = source_text(where);
    if (to_hook) g_pipe.hook(l, t_->name, clean, source);
    for (const auto& o : g_observers)
        if (l >= o.level) o.hook(l, t_->name, clean, source);
}

Result<void> init(const Options& options) {
    Pipeline p;
    p.filter = Filter::parse(options.filter.empty() ? std::string_view("info") : std::string_view(options.filter));
    p.console = options.console;
    p.console_to_stderr = false;
    p.colour = options.colour;
    p.mask = options.mask;
    if (!options.dir.empty()) {
        p.file = std::make_unique<FileWriter>(options.dir, options.file_prefix, options.keep, options.queue_lines);
        TW_TRY(p.file->open_today());
        p.file->start();
    }
    std::unique_ptr<FileWriter> old;
    {
        WriterLock lk(g_mu);
        old = std::move(g_pipe.file);
        p.hook = std::move(g_pipe.hook);
        p.hook_level = g_pipe.hook_level;
        g_pipe = std::move(p);
        g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    if (old) old->stop();
    return {};
}

void set_event_hook(Level min_level, SourcedHook hook) {
    WriterLock lk(g_mu);
    g_pipe.hook_level = min_level;
    g_pipe.hook = std::move(hook);
}

void set_event_hook(Level min_level, EventHook hook) { set_event_hook(min_level, ignore_source(std::move(hook))); }

void set_event_hook(Level min_level, std::nullptr_t) { set_event_hook(min_level, SourcedHook{}); }

std::size_t add_event_observer(Level min_level, EventHook observer) {
    return add_event_observer(min_level, ignore_source(std::move(observer)));
}

std::size_t add_event_observer(Level min_level, SourcedHook observer) {
    WriterLock lk(g_mu);
    const std::size_t id = g_next_observer++;
    g_observers.push_back({id, min_level, std::move(observer)});
    return id;
}

void remove_event_observer(std::size_t id) {
    WriterLock lk(g_mu);
    std::erase_if(g_observers, [id](const Observer& o) { return o.id == id; });
}

void flush() {
    ReaderLock lk(g_mu);
    if (g_pipe.file) g_pipe.file->flush();
}

void shutdown() {
    std::unique_ptr<FileWriter> old;
    {
        WriterLock lk(g_mu);
        old = std::move(g_pipe.file);
    }
    if (old) old->stop();
}

size_t dropped_lines() { return g_dropped.load(std::memory_order_relaxed); }

}  // namespace tarnwick::log
