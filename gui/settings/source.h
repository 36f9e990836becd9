// The desktop program's one view of the user's settings: config.toml with
// byok.toml applied, read when one of the files changed since the last read
// and otherwise served from memory. The application owns one and hands it
// (or its reader) to every service; no service reads the settings files
// itself. A change of either file, found by a read or by the watch on the
// files, is announced once to the listeners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/settings/config.h"

namespace tarnwick::gui::settings {

// What a file looks like from outside: enough to tell that it changed
// without reading it. A stamp taken within `kRacyWindow` of the file's last
// change cannot tell a second write of the same size in the same clock tick
// apart, so such a file is compared by its content as well.
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::filesystem::path& file);
inline constexpr std::int64_t kRacyWindowNs = 2'000'000'000;
// True when the stamp was taken so soon after the file's last change that a
// change in the same tick would leave it equal.
bool stamp_is_racy(const FileStamp& stamp);

// A file's stamp and, while the stamp is racy, its bytes: equal for two
// looks at an unchanged file.
struct FileLook {
    FileStamp stamp;
    std::optional<std::string> bytes;
    bool same_as(const FileLook& earlier) const;
};
// `want_bytes`: read the bytes even when the stamp is not racy (to compare
// with an earlier look that holds them).
FileLook look_at(const std::filesystem::path& file, bool want_bytes = false);

using SettingsRead = std::function<Result<config::Config>()>;

class SettingsSource {
public:
    // The files of this user: config.toml (migrated from its earlier place
    // on the first read) and byok.toml beside it.
    SettingsSource();
    SettingsSource(std::filesystem::path config_file, std::filesystem::path legacy_file);
    ~SettingsSource();
    SettingsSource(const SettingsSource&) = delete;
    SettingsSource& operator=(const SettingsSource&) = delete;

    // The settings as the files hold them now: read from disk only when a
    // file changed since the last read (a failed read is kept the same way,
    // so an invalid file is reported once per change, not at every use).
    Result<config::Config> load() const;
    // The settings, or the defaults while the files cannot be read.
    config::Config or_defaults() const;
    // A reader for services that take one; it keeps the source alive.
    SettingsRead reader() const;
    // How many times the files were read (1 after the first read).
    std::uint64_t reads() const;

    // Called, on the thread that found the change, after a read that found
    // either file changed (not after the first read).
    using Listener = std::function<void()>;
    void on_change(Listener listener);
    // Looks at the files now: a change is read and announced.
    void refresh() const;
    // Watches both files from the thread's main loop (inotify), so that a
    // change is announced even while nothing reads the settings; a write of
    // another file in their folder wakes nothing. Stopped by stop_watching
    // or the destructor, on the main thread.
    void start_watching();
    void stop_watching();

    const std::filesystem::path& config_file() const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

}  // namespace tarnwick::gui::settings
