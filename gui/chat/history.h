// The chat history: one JSON document per thread in the folder `chats`
// beside the database file, written by the pages through the history
// commands. The program stores, fetches, merges, lists, archives and
// deletes documents; their content is the pages'. Every write (a save, a
// merge, an archive, a delete, the listing's tidying and its one-time
// masking of stored secrets, the data reset's wipe) holds the history lock,
// and every write ends in a rename, so a reader never sees half a file.
//
// Files: «stem».json (a live thread), «stem».json.tmp (a write in
// progress), «stem».json.broken (a file that was not JSON, kept aside and
// never read again), archive/«stem».json, and the marker `.redact_swept_v3`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/commands/command.h"
#include "gui/settings/source.h"

namespace tarnwick::redact {
class Redactor;
}

namespace tarnwick::gui::chat {

inline constexpr std::size_t kMaxChatBytes = 16u * 1024u * 1024u;
inline constexpr std::string_view kSweepMarker = ".redact_swept_v3";

// The history folder for a database path: its last component replaced by
// `chats`.
std::filesystem::path chats_dir_for(const std::filesystem::path& db_path);

// «id».json when the id is 1 to 80 ASCII letters, digits, "-" or "_";
// otherwise "h" and the 64-bit FNV-1a hash of the id in 16 hex digits.
std::filesystem::path thread_path(const std::filesystem::path& folder, std::string_view id);

// Replaces the file's content through «x».json.tmp and a rename; creates the
// folder. Failure texts: "no parent for {path}", "create {folder}: {error}",
// "write {tmp}: {error}", "rename {path}: {error}".
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Compact JSON with the keys of every object in byte order.
std::string compact_sorted(const nlohmann::json& value);

// Masks secrets in the keys a thread document may carry them in (`title`,
// `workflowReport`, and `content`, `attachment`, `tools` of each message);
// true when anything changed.
bool mask_thread_secrets(const redact::Redactor& redactor, nlohmann::json& document);

struct HistoryOptions {
    // The history folder, worked out afresh for each command (the settings'
    // database path, or the default one when the settings cannot be read).
    std::function<std::filesystem::path()> folder;
    // Whether stored secrets are masked (the settings' `redact_sensitive`);
    // nothing when the settings cannot be read.
    std::function<std::optional<bool>()> redact_sensitive;
};

// The settings-backed options of a running program.
HistoryOptions settings_history_options(settings::SettingsRead settings);

class ChatHistory {
public:
    explicit ChatHistory(HistoryOptions options);
    ~ChatHistory();
    ChatHistory(const ChatHistory&) = delete;
    ChatHistory& operator=(const ChatHistory&) = delete;

    std::filesystem::path folder() const { return options_.folder(); }

    // The history lock, for the data reset's wipe of the whole folder.
    template <class F>
    auto with_lock(F&& f) {
        MutexLock l(lock_);
        return f();
    }

    // `chat_history_save`: replaces the thread's document with `body`. A
    // body that is JSON has its secrets masked first (when masking is on);
    // a live file that is not JSON is moved aside to «stem».json.broken
    // instead of being overwritten.
    Result<void> save(const std::string& id, const std::string& body);
    // `chat_history_get`: the stored text, or nothing without a file.
    Result<std::optional<std::string>> get(const std::string& id) const;
    Result<void> archive(const std::string& id);
    Result<void> remove(const std::string& id);
    // `chat_history_merge`: the page's version merged into the stored one;
    // the merged text, exactly as written.
    Result<std::string> merge(const std::string& id, const std::string& body);
    // `chat_history_load`: {"quarantined":N} and one live document per line.
    Result<std::string> load();

    // The one-time masking of stored secrets (run by load()); public for
    // tests.
    void redact_sweep(const std::filesystem::path& folder);

private:
    const redact::Redactor& redactor();
    bool masking_on() const;

    HistoryOptions options_;
    Mutex lock_;  // one reader or writer of the stored files at a time
};

// Merges the page's document into the stored one (both objects): stored
// messages stay as stored, the page's new ones are inserted after the last
// message they follow, title, creation and update times by their
// precedence rules.
nlohmann::json merge_documents(nlohmann::json stored, nlohmann::json page);

// `chat_history_load`, `_get`, `_save`, `_merge`, `_archive`, `_delete`.
void register_history_commands(CommandTable& table, std::shared_ptr<ChatHistory> history);

}  // namespace tarnwick::gui::chat
