// The system clipboard.
//
// The sequence number changes whenever the content changes; 0 means the
// clipboard is not available at all. Formats are numbers: the standard
// Unicode text format, or a format registered by name (the same name always
// gives the same number). Reading and writing need the clipboard opened,
// which fails while another program holds it ("busy"); a session closes
// the clipboard when it is destroyed, on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::platform {

using ClipboardFormat = std::uint32_t;
// UTF-16 text, the standard text format.
inline constexpr ClipboardFormat unicode_text_format = 13;

// Marker formats that copying programs set to keep content out of clipboard
// monitors, history and cloud sync.
inline constexpr std::string_view exclude_from_monitor_format = "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view can_include_in_history_format = "CanIncludeInClipboardHistory";
inline constexpr std::string_view can_upload_to_cloud_format = "CanUploadToCloudClipboard";
inline constexpr std::string_view html_format = "HTML Format";

class ClipboardSession {
public:
    virtual ~ClipboardSession() = default;
    // Raw bytes of a format; "not_found" when the format is not present.
    virtual Result<std::string> data(ClipboardFormat format) = 0;
    // The Unicode text format decoded to UTF-8 (invalid UTF-16 becomes
    // U+FFFD) and cut at its first NUL; "not_found" when no text is present.
    virtual Result<std::string> text() = 0;
    // Removes every format; this session becomes the owner.
    virtual Result<void> empty() = 0;
    // Puts a format's bytes; only after empty().
    virtual Result<void> set_data(ClipboardFormat format, std::string bytes) = 0;
    // Puts UTF-8 text as the Unicode text format (UTF-16 with a final NUL).
    virtual Result<void> set_text(std::string_view utf8) = 0;
    // Every format on the clipboard now, so that a caller can save the whole
    // content and put it back; "not_supported" where the backend cannot
    // list them.
    virtual Result<std::vector<ClipboardFormat>> formats();
};

// One change of the clipboard's owner, as the desktop made it.
struct ClipboardChange {
    std::uint32_t sequence = 0;  // the sequence number right after it
    // Whose content the clipboard holds from then on (this process for its
    // own); none where the backend cannot tell, or nobody holds it.
    std::optional<std::int32_t> owner;
    // When the desktop made it, on the clock the key feeds stamp with.
    std::chrono::steady_clock::time_point at;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual std::uint32_t sequence_number() = 0;
    // Has `changed` called after each change of the sequence number (one
    // listener; a second call replaces it), from a thread of the clipboard's
    // own, so that a watcher can rest until there is something to look at
    // instead of looking on a timer. `changed` must return at once.
    virtual void notify_changes(std::function<void()> changed) = 0;
    // Registered number of a named format; 0 when it cannot be registered.
    virtual ClipboardFormat register_format(std::string_view name) = 0;
    // Whether the format is present, without opening the clipboard.
    virtual bool is_format_available(ClipboardFormat format) = 0;
    // One attempt to open the clipboard (callers retry).
    virtual Result<std::unique_ptr<ClipboardSession>> open() = 0;
    // How many times other programs have fetched content this program put
    // on the clipboard (a paste reading it), counted since the start; none
    // where the backend cannot tell.
    virtual std::optional<std::uint64_t> reads_by_others() { return std::nullopt; }
    // The process whose content the clipboard holds now (this process for
    // its own); none where the backend cannot tell or nobody holds it.
    virtual std::optional<std::int32_t> owner_process() { return std::nullopt; }
    // The changes after the one that made sequence number `after`, oldest
    // first, in the order the desktop made them (the last few dozen are
    // kept): two changes between two looks are both told, each with its
    // own owner. A backend that keeps no such record tells the present
    // alone, as one change made now.
    virtual std::vector<ClipboardChange> changes_since(std::uint32_t after);
    // Sleeps until the sequence number is no longer `after` or the time is
    // up: true on a change. A backend that cannot be waited on sleeps the
    // whole time and then looks.
    virtual bool wait_for_change(std::uint32_t after, std::chrono::milliseconds timeout);
};

}  // namespace tarnwick::platform
