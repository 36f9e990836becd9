// The clipboard work of inline field access: open with retries, read the
// plain text, write plain text with an optional HTML flavour, paste with
// Ctrl+V, copy a selection with Ctrl+C, and put the user's clipboard back.
//
// The user's clipboard is saved whole (every format) before the daemon
// writes to it, and is put back whole afterwards on every path: after a
// successful paste 2.5 s later (so the target application has read the
// paste), at once after a failure. A restore stands down when somebody put
// something new on the clipboard in between (the sequence number moved).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/inline/runtime.h"
#include "platform/clipboard.h"

namespace tarnwick::inline_windows::clip {

// After a paste the user's clipboard is theirs again once the field shows
// the paste (restore_now) where the caller watches the field, else as soon
// as the program that pasted has read the result (`read_grace` after its
// last read, for the other flavours it may ask for, and `read_limit` after
// its first at the latest: anything else reading the clipboard meanwhile, a
// clipboard manager or a program that polls, must not keep the user's copy
// away); a program that never reads it gets `restore_delay`. A
// fixed short delay was no choice: a browser busy with a long draft read
// the clipboard late and pasted the user's own copy into the draft. The
// delay outlasts the watch of a paste not read yet (`unread_paste_watch`),
// so a late read still finds the result there, not the user's copy.
inline constexpr std::chrono::milliseconds unread_paste_watch{8000};
inline constexpr std::chrono::milliseconds restore_delay{9000};
inline constexpr std::chrono::milliseconds read_grace{150};
inline constexpr std::chrono::milliseconds read_limit{450};
// How long after a read the clipboard is watched for late answers to the
// copies it gave up on: the rest of the rewrite (the model's answer and the
// paste), and longer than any program was seen to take with a copy.
inline constexpr std::chrono::milliseconds late_copy_watch{20000};

Result<std::unique_ptr<platform::ClipboardSession>> open_with_retry(platform::Clipboard& cb);
std::optional<std::string> read_text(platform::Clipboard& cb);
// Every format of the clipboard with its bytes.
ClipboardSave save(platform::Clipboard& cb);
// Empties the clipboard and puts the saved formats back; true on success.
bool put_back(platform::Clipboard& cb, const ClipboardSave& saved);
// What the HTML flavour of the clipboard holds for a fragment: bare HTML,
// as this desktop's receivers of text/html read it.
std::string html_payload(std::string_view fragment);
bool write_text_and_html(platform::Clipboard& cb, const std::optional<std::string>& html, std::string_view text);

// Saves the clipboard, writes the text (and HTML), settles extra + 80 ms and
// presses Ctrl+V, and has the user's clipboard put back once the paste
// read it (see `restore_delay`). Fails "failed to write clipboard" with the user's
// clipboard put back.
// `verify`, when given, runs right before Ctrl+V (after the settle): a
// failure there puts the user's clipboard back and is returned unchanged,
// so nothing is pasted into a field that lost the focus meanwhile.
// `watched`: the caller watches the field and calls restore_now once the
// paste shows (or leaves its result there, announced); the program's reads
// then bring nothing back early.
enum class FieldWatch : bool { none, by_caller };
IResult<ClipboardSnapshot> paste_text(Runtime& rt, std::string_view text, const std::optional<std::string>& html,
                                      std::uint64_t extra_settle_ms, FieldWatch watched,
                                      const std::function<IResult<void>()>& verify = {});
// Puts the saved clipboard back when the sequence number still reads as
// the snapshot's (nobody copied anything since).
void restore_if_unchanged(platform::Clipboard& cb, const ClipboardSnapshot& s);
// Puts it back `restore_delay` from now (a paste made without paste_text).
void restore_later(Runtime& rt, ClipboardSnapshot s);
void restore_now(Runtime& rt, const ClipboardSnapshot& s);

// Ctrl+C in the focused application; the copied text when the clipboard
// changed within the time-out (and holds at most 16000 characters). The
// clipboard as saved is put back.
// Ctrl+C in the focused application, of any length: the copied text, none
// when the clipboard did not change within the time-out (nothing selected,
// or a program that copies nothing). The clipboard as saved is put back.
// What one read's copies came to: how many it asked for, and the text of
// each that came (without carriage returns).
struct CopyLedger {
    std::uint32_t asked = 0;
    std::vector<std::string> answers;
    // When the last copy that went unanswered was asked for.
    std::optional<std::chrono::steady_clock::time_point> unanswered_at;
};
std::optional<std::string> copy_selection_any_length(Runtime& rt, const ClipboardSave& saved,
                                                     std::chrono::milliseconds timeout, CopyLedger* ledger = nullptr);
std::optional<std::string> copy_selection_via_clipboard(Runtime& rt, const ClipboardSave& saved,
                                                        std::chrono::milliseconds timeout, CopyLedger* ledger = nullptr);

// What the program shows of the keys sent before a copy, asked while the
// copy is waited for: still moving (it is still working through them),
// showing their whole effect (it took them all; the copy is the key it has
// left), standing still short of it, or changed in a way those keys do not
// make.
enum class KeysProgress { moving, arrived, still, departed };
// How long a copy is waited for: `patience` from the key, and again from
// each look (`progress`, asked every `probe_every`) that finds the program
// still working through the keys sent before it or showing their whole
// effect, but never past `cap` from the key. A `departed` ends the wait at
// once.
struct CopyWait {
    std::chrono::milliseconds patience{0};
    std::chrono::milliseconds cap{0};
    std::function<KeysProgress()> progress;
    std::chrono::milliseconds probe_every{250};
};
// Why a copy waited for so did not come.
enum class CopyMissed { none, unanswered, departed };
// copy_selection_any_length with that wait; `missed` tells why none came.
std::optional<std::string> copy_selection_waiting(Runtime& rt, const ClipboardSave& saved, const CopyWait& wait,
                                                  CopyMissed* missed = nullptr, CopyLedger* ledger = nullptr);

}  // namespace tarnwick::inline_windows::clip
