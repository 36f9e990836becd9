#include "gui/settings/source.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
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

    // The watch: an inotify descriptor of its own, read from the main loop;
    // made, read and dropped on the main thread. The folder of the files is
    // watched only for names that come and go (created, deleted, moved in
    // or out), each file itself for a finished write, a change of its
    // attributes and its own end. So a file written in place beside them
    // (the program's heartbeat, each minute) wakes nothing, while every way
    // of changing a settings file (written in place, replaced by a rename,
    // deleted, created) is seen.
    int watch_fd = -1;
    GSource* watch_source = nullptr;
    int folder_wd = -1;
    std::map<int, fs::path> file_wds;  // watch -> file

    // (Re)places the watches: the folder (or, while it does not exist, the
    // nearest folder above it that does), and each file that exists now.
    void arm() {
        if (watch_fd < 0) return;
        const fs::path folder = config_file.parent_path();
        fs::path dir = folder.empty() ? fs::path(".") : folder;
        std::error_code ec;
        while (!fs::is_directory(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir) dir = dir.parent_path();
        if (folder_wd >= 0) ::inotify_rm_watch(watch_fd, folder_wd);
        folder_wd = ::inotify_add_watch(watch_fd, dir.c_str(),
                                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                            IN_MOVE_SELF | IN_ONLYDIR);
        for (const auto* file : {&config_file, &byok_file}) {
            const int wd = ::inotify_add_watch(watch_fd, file->c_str(),
                                               IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
            if (wd >= 0) file_wds[wd] = *file;
        }
    }

    // The watch's descriptor is readable: what its events name is read.
    void on_events() {
        alignas(struct inotify_event) char buf[4096];
        bool relevant = false, rearm = false;
        for (;;) {
            const ssize_t n = ::read(watch_fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    relevant = rearm = true;
                } else if (e->mask & IN_IGNORED) {
                    file_wds.erase(e->wd);
                    if (e->wd == folder_wd) {
                        folder_wd = -1;
                        rearm = true;
                    }
                } else if (e->wd == folder_wd) {
                    const std::string name = e->len ? std::string(e->name) : std::string();
                    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                        relevant = rearm = true;
                    } else if (name == config_file.filename().string() || name == byok_file.filename().string()) {
                        relevant = rearm = true;
                    } else if (!fs::exists(config_file.parent_path())) {
                        // Watching a folder above the files' own, which may
                        // have appeared now.
                        rearm = true;
                    }
                } else if (file_wds.contains(e->wd)) {
                    relevant = true;
                    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) rearm = true;
                }
            }
        }
        // A file that appeared is watched before it is read: a write after
        // the read is then seen.
        if (rearm) arm();
        if (relevant) update(nullptr);
    }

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
    auto& in = *inner_;
    if (in.watch_fd >= 0) return;
    in.watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in.watch_fd < 0) {
        log::get("tarnwick_lib::settings")
            .warn("settings: {} is not watched ({}); a change is seen at the next use", in.config_file.string(),
                  std::strerror(errno));
        return;
    }
    in.arm();
    in.watch_source = g_unix_fd_source_new(in.watch_fd, G_IO_IN);
    g_source_set_name(in.watch_source, "settings watch");
    GUnixFDSourceFunc on_ready = +[](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<Inner*>(self)->on_events();
        return G_SOURCE_CONTINUE;
    };
    // A unix descriptor source calls its callback with the descriptor and
    // the condition; GLib's own cast, as G_SOURCE_FUNC does it.
    g_source_set_callback(in.watch_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_ready)), &in,
                          nullptr);
    g_source_attach(in.watch_source, g_main_context_get_thread_default());
}

void SettingsSource::stop_watching() {
    auto& in = *inner_;
    if (in.watch_source != nullptr) {
        g_source_destroy(in.watch_source);
        g_source_unref(in.watch_source);
        in.watch_source = nullptr;
    }
    if (in.watch_fd >= 0) ::close(in.watch_fd);
    in.watch_fd = -1;
    in.folder_wd = -1;
    in.file_wds.clear();
}

const fs::path& SettingsSource::config_file() const { return inner_->config_file; }

}  // namespace tarnwick::gui::settings
