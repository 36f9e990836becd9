#include "gui/settings/source.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"

namespace tarnwick::gui::settings {

namespace fs = std::filesystem;

namespace {

std::int64_t ns_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

std::int64_t wall_ns() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

FileLook look_with(const fs::path& file, bool want_bytes) {
    FileLook l;
    l.stamp = stamp_of(file);
    if (l.stamp.exists && (want_bytes || stamp_is_racy(l.stamp))) {
        if (auto bytes = read_file(file)) l.bytes = std::move(*bytes);
        else l.bytes = std::string();
    }
    return l;
}

}  // namespace

FileStamp stamp_of(const fs::path& file) {
    struct stat st {};
    FileStamp s;
    if (::stat(file.c_str(), &st) != 0) return s;
    s.exists = true;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = ns_of(st.st_mtim);
    s.ctime_ns = ns_of(st.st_ctim);
    return s;
}

bool stamp_is_racy(const FileStamp& stamp) {
    if (!stamp.exists) return false;
    const auto now = wall_ns();
    const auto last = std::max(stamp.mtime_ns, stamp.ctime_ns);
    // A clock set back makes every stamp look recent: compare then, too.
    return now - last < kRacyWindowNs;
}

FileLook look_at(const fs::path& file, bool want_bytes) { return look_with(file, want_bytes); }

bool FileLook::same_as(const FileLook& earlier) const {
    if (!(stamp == earlier.stamp)) return false;
    if (earlier.bytes && bytes) return *earlier.bytes == *bytes;
    // The earlier look was not racy: any later write moved the stamp.
    return !earlier.bytes;
}

struct SettingsSource::Inner {
    fs::path config_file;
    fs::path legacy_file;
    fs::path byok_file;

    mutable Mutex mu;
    bool loaded GUARDED_BY(mu) = false;
    FileLook config_look GUARDED_BY(mu);
    FileLook byok_look GUARDED_BY(mu);
    Result<config::Config> current GUARDED_BY(mu) = fail("the settings were not read yet");
    std::uint64_t reads GUARDED_BY(mu) = 0;

    Mutex listeners_mu;
    std::vector<Listener> listeners GUARDED_BY(listeners_mu);

    // The file monitors; made and dropped on the main thread.
    std::vector<std::pair<GFileMonitor*, gulong>> monitors;

    // Reads the files when they changed; true when a change was read after
    // the first read.
    bool update(Result<config::Config>* out) {
        bool changed = false;
        {
            MutexLock l(mu);
            auto cfg_now = look_with(config_file, loaded && config_look.bytes.has_value());
            auto byok_now = look_with(byok_file, loaded && byok_look.bytes.has_value());
            if (!loaded || !cfg_now.same_as(config_look) || !byok_now.same_as(byok_look)) {
                changed = loaded;
                // The looks are taken before the read: a write during the
                // read is found by the next look.
                current = config::load_config_at(config_file, legacy_file);
                config_look = std::move(cfg_now);
                byok_look = std::move(byok_now);
                loaded = true;
                ++reads;
            } else {
                // An unchanged file that is no longer racy needs no bytes kept.
                if (!stamp_is_racy(cfg_now.stamp)) cfg_now.bytes.reset();
                if (!stamp_is_racy(byok_now.stamp)) byok_now.bytes.reset();
                config_look = std::move(cfg_now);
                byok_look = std::move(byok_now);
            }
            if (out != nullptr) *out = current;
        }
        if (changed) announce();
        return changed;
    }

    void announce() {
        std::vector<Listener> copy;
        {
            MutexLock l(listeners_mu);
            copy = listeners;
        }
        for (const auto& f : copy) f();
    }
};

SettingsSource::SettingsSource() : SettingsSource(config::config_path(), config::legacy_config_path()) {}

SettingsSource::SettingsSource(fs::path config_file, fs::path legacy_file) : inner_(std::make_shared<Inner>()) {
    inner_->byok_file = config_file.parent_path() / "byok.toml";
    inner_->config_file = std::move(config_file);
    inner_->legacy_file = std::move(legacy_file);
}

SettingsSource::~SettingsSource() { stop_watching(); }

Result<config::Config> SettingsSource::load() const {
    Result<config::Config> out = fail("");
    inner_->update(&out);
    return out;
}

config::Config SettingsSource::or_defaults() const {
    auto cfg = load();
    return cfg ? std::move(*cfg) : config::Config::defaults();
}

SettingsRead SettingsSource::reader() const {
    return [inner = inner_]() -> Result<config::Config> {
        Result<config::Config> out = fail("");
        inner->update(&out);
        return out;
    };
}

std::uint64_t SettingsSource::reads() const {
    MutexLock l(inner_->mu);
    return inner_->reads;
}

void SettingsSource::on_change(Listener listener) {
    MutexLock l(inner_->listeners_mu);
    inner_->listeners.push_back(std::move(listener));
}

void SettingsSource::refresh() const { inner_->update(nullptr); }

void SettingsSource::start_watching() {
    if (!inner_->monitors.empty()) return;
    for (const auto* file : {&inner_->config_file, &inner_->byok_file}) {
        GFile* f = g_file_new_for_path(file->c_str());
        GError* err = nullptr;
        GFileMonitor* m = g_file_monitor_file(f, G_FILE_MONITOR_WATCH_MOVES, nullptr, &err);
        g_object_unref(f);
        if (m == nullptr) {
            log::get("tarnwick_lib::settings")
                .warn("settings: {} is not watched ({}); a change is seen at the next use", file->string(),
                      err != nullptr ? err->message : "no monitor");
            if (err != nullptr) g_error_free(err);
            continue;
        }
        auto on_changed = +[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self) {
            if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || event == G_FILE_MONITOR_EVENT_DELETED ||
                event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN ||
                event == G_FILE_MONITOR_EVENT_RENAMED || event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED)
                static_cast<Inner*>(self)->update(nullptr);
        };
        const gulong id = g_signal_connect(m, "changed", G_CALLBACK(on_changed), inner_.get());
        inner_->monitors.emplace_back(m, id);
    }
}

void SettingsSource::stop_watching() {
    for (auto& [m, id] : inner_->monitors) {
        g_signal_handler_disconnect(m, id);
        g_file_monitor_cancel(m);
        g_object_unref(m);
    }
    inner_->monitors.clear();
}

const fs::path& SettingsSource::config_file() const { return inner_->config_file; }

}  // namespace tarnwick::gui::settings
