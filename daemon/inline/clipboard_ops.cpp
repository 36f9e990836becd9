#include "daemon/inline/clipboard_ops.h"

#include <thread>

#include "base/unicode.h"
#include "daemon/inline/inline_text.h"
#include "daemon/inline/keys.h"

namespace tarnwick::inline_windows::clip {

namespace pf = tarnwick::platform;
using namespace std::chrono_literals;

Result<std::unique_ptr<pf::ClipboardSession>> open_with_retry(pf::Clipboard& cb) {
    for (int attempt = 1;; ++attempt) {
        auto s = cb.open();
        if (s || attempt == 11) return s;
        std::this_thread::yield();
    }
}

std::optional<std::string> read_text(pf::Clipboard& cb) {
    auto s = open_with_retry(cb);
    if (!s) return std::nullopt;
    auto t = (*s)->text();
    if (!t) return std::nullopt;
    return *t;
}

ClipboardSave save(pf::Clipboard& cb) {
    ClipboardSave out;
    auto s = open_with_retry(cb);
    if (!s) return out;
    auto formats = (*s)->formats();
    if (formats) {
        for (pf::ClipboardFormat f : *formats) {
            auto bytes = (*s)->data(f);
            if (bytes) out.formats.emplace_back(f, std::move(*bytes));
        }
        out.readable = true;
    } else {
        // A clipboard that cannot list its formats: its text is what can be saved.
        auto bytes = (*s)->data(pf::unicode_text_format);
        if (bytes) out.formats.emplace_back(pf::unicode_text_format, std::move(*bytes));
        out.readable = bytes || bytes.error().is("not_found");
    }
    if (auto t = (*s)->text()) out.text = *t;
    return out;
}

bool put_back(pf::Clipboard& cb, const ClipboardSave& saved) {
    auto s = open_with_retry(cb);
    if (!s) return false;
    if (!(*s)->empty()) return false;
    bool ok = true;
    for (const auto& [f, bytes] : saved.formats) ok = (*s)->set_data(f, bytes).has_value() && ok;
    return ok;
}

std::string html_payload(std::string_view fragment) {
    // This desktop's text/html target holds bare HTML: receivers parse what
    // they are handed as markup, so any header in front of it would reach
    // the field as text. The charset is named the way browsers name it in
    // what they put there themselves, so no receiver guesses another one.
    std::string out = "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">";
    out += fragment;
    return out;
}

namespace {

// What this program puts on the clipboard is no copy of the user's: the
// mark keeps the clipboard watcher (and clipboard histories) from recording
// it. A clipboard that cannot take the mark still gets the text.
void mark_as_own(pf::Clipboard& cb, pf::ClipboardSession& s) {
    const pf::ClipboardFormat f = cb.register_format(pf::exclude_from_monitor_format);
    if (f == 0 || !s.set_data(f, std::string())) ilog().debug("inline paste: the clipboard took no mark of its writer");
}

}  // namespace

bool write_text_and_html(pf::Clipboard& cb, const std::optional<std::string>& html_in, std::string_view text_in) {
    // Text read from a Gecko field carries padding after each character
    // outside the BMP; what is written never does (it would split an emoji
    // from its skin tone in the field).
    const std::string text = ::tarnwick::text::strip_astral_padding(text_in);
    const std::optional<std::string> html =
        html_in ? std::optional<std::string>(::tarnwick::text::strip_astral_padding(*html_in)) : std::nullopt;
    if (html && !html->empty()) {
        const pf::ClipboardFormat f = cb.register_format(pf::html_format);
        if (f == 0) {
            ilog().warn("inline paste: the HTML clipboard format could not be registered");
        } else if (auto s = open_with_retry(cb); !s) {
            ilog().warn("inline paste: clipboard busy, could not open it: {}", s.error().message());
        } else if (auto e = (*s)->empty(); !e || !(*s)->set_text(text)) {
            ilog().warn("inline paste: plain clipboard flavor refused");
        } else if (auto h = (*s)->set_data(f, html_payload(*html)); !h) {
            ilog().warn("inline paste: HTML clipboard flavor refused: {}", h.error().message());
        } else {
            mark_as_own(cb, **s);
            return true;
        }
    }
    auto s = open_with_retry(cb);
    if (!s) return false;
    if (!(*s)->empty()) return false;
    if (!(*s)->set_text(text)) return false;
    mark_as_own(cb, **s);
    return true;
}

IResult<ClipboardSnapshot> paste_text(Runtime& rt, std::string_view text, const std::optional<std::string>& html,
                                      std::uint64_t extra_settle_ms, FieldWatch watched,
                                      const std::function<IResult<void>()>& verify) {
    auto sv = rt.services();
    if (!sv || !sv->clipboard || !sv->input) return plain_error("failed to write clipboard");
    pf::Clipboard& cb = *sv->clipboard;
    ClipboardSnapshot snap;
    snap.field_watched = watched == FieldWatch::by_caller;
    // A read's copy answered late is not what the user had there: it is
    // taken off before the user's content is saved for after the paste.
    (void)rt.check_late_copies();
    snap.previous = save(cb);
    // A clipboard that could not be saved is never overwritten: it could
    // not be given back.
    if (!snap.previous.readable) return plain_error("failed to write clipboard");
    if (!write_text_and_html(cb, html, text)) {
        put_back(cb, snap.previous);
        return plain_error("failed to write clipboard");
    }
    snap.sequence = cb.sequence_number();
    rt.sleep(std::chrono::milliseconds(extra_settle_ms + 80));
    if (verify) {
        if (auto ok = verify(); !ok) {
            restore_now(rt, snap);
            return std::unexpected(ok.error());
        }
    }
    // What the paste key pastes is what the clipboard holds when the key
    // goes: a busy program answering an earlier copy late, or anybody
    // else, may have taken it since it was written. Written once more, and
    // no key while it does not hold the text.
    if (cb.sequence_number() != snap.sequence) {
        ilog().warn("inline paste: the clipboard changed before the paste key; writing the text again");
        if (!write_text_and_html(cb, html, text)) {
            restore_now(rt, snap);
            return plain_error("failed to write clipboard");
        }
        snap.sequence = cb.sequence_number();
        rt.sleep(std::chrono::milliseconds(80));
        if (cb.sequence_number() != snap.sequence) {
            restore_now(rt, snap);
            return plain_error("the clipboard kept changing before the paste");
        }
    }
    snap.reads_at_paste = cb.reads_by_others();
    if (auto sent = keys::send(*sv->input, keys::ctrl_chord(pf::Key::v)); !sent) {
        restore_now(rt, snap);
        return plain_error("failed to write clipboard");
    }
    // Watched from the key, not from whenever the caller is done watching
    // the field: a big field shows its paste late, and the user's clipboard
    // must not wait for that.
    restore_later(rt, snap);
    return snap;
}

void restore_if_unchanged(pf::Clipboard& cb, const ClipboardSnapshot& s) {
    if (cb.sequence_number() != s.sequence) return;
    put_back(cb, s.previous);
}

void restore_later(Runtime& rt, ClipboardSnapshot s) { rt.schedule_restore(std::move(s), restore_delay); }

void restore_now(Runtime& rt, const ClipboardSnapshot& s) {
    if (auto sv = rt.services(); sv && sv->clipboard) restore_if_unchanged(*sv->clipboard, s);
}

std::optional<std::string> copy_selection_via_clipboard(Runtime& rt, const ClipboardSave& saved,
                                                        std::chrono::milliseconds timeout, CopyLedger* ledger) {
    auto copied = copy_selection_any_length(rt, saved, timeout, ledger);
    if (copied && text::char_count(*copied) > 16000) return std::nullopt;
    return copied;
}

std::optional<std::string> copy_selection_any_length(Runtime& rt, const ClipboardSave& saved,
                                                     std::chrono::milliseconds timeout, CopyLedger* ledger) {
    return copy_selection_waiting(rt, saved, CopyWait{timeout, timeout, {}, {}}, nullptr, ledger);
}

std::optional<std::string> copy_selection_waiting(Runtime& rt, const ClipboardSave& saved, const CopyWait& wait,
                                                  CopyMissed* missed, CopyLedger* ledger) {
    if (missed) *missed = CopyMissed::none;
    auto sv = rt.services();
    if (!sv || !sv->clipboard || !sv->input) return std::nullopt;
    pf::Clipboard& cb = *sv->clipboard;
    // An earlier read's late answer that is on the clipboard already is
    // taken off before this copy looks for its own.
    (void)rt.check_late_copies();
    rt.hold_late_copies();
    struct Release {
        Runtime& rt;
        ~Release() { rt.release_late_copies(); }
    } release{rt};
    const std::uint32_t base = cb.sequence_number();
    if (!keys::send(*sv->input, keys::ctrl_chord(pf::Key::c))) return std::nullopt;
    if (ledger) ++ledger->asked;
    const auto asked_at = rt.mono();
    const auto cap_at = asked_at + std::max(wait.cap, wait.patience);
    auto give_up_at = asked_at + wait.patience;
    auto probe_at = asked_at + wait.probe_every;
    int moves = 0, arrivals = 0;
    const auto unanswered = [&](CopyMissed why) -> std::optional<std::string> {
        if (ledger) ledger->unanswered_at = asked_at;
        if (missed) *missed = why;
        if (wait.progress)
            ilog().info("inline copy: none came after {} ms ({} looks found the keys still going in, {} their whole "
                        "effect{})",
                        std::chrono::duration_cast<std::chrono::milliseconds>(rt.mono() - asked_at).count(), moves,
                        arrivals, why == CopyMissed::departed ? "; the field changed otherwise" : "");
        return std::nullopt;
    };
    for (;;) {
        const std::uint32_t now = cb.sequence_number();
        if (base != 0 ? now != base : now != 0) break;
        if (wait.progress && rt.mono() >= probe_at) {
            const KeysProgress p = wait.progress();
            const auto at = rt.mono();
            probe_at = at + wait.probe_every;
            if (p == KeysProgress::departed) return unanswered(CopyMissed::departed);
            if (p == KeysProgress::moving || p == KeysProgress::arrived) {
                ++(p == KeysProgress::moving ? moves : arrivals);
                give_up_at = std::min(at + wait.patience, cap_at);
            }
            continue;  // the probe took time: the clipboard is looked at again first
        }
        if (rt.mono() >= give_up_at) return unanswered(CopyMissed::unanswered);
        rt.sleep(20ms);
    }
    if (wait.progress && moves + arrivals > 0)
        ilog().info("inline copy: came after {} ms ({} looks found the keys still going in, {} their whole effect)",
                    std::chrono::duration_cast<std::chrono::milliseconds>(rt.mono() - asked_at).count(), moves,
                    arrivals);
    std::optional<std::string> copied = read_text(cb);
    put_back(cb, saved);
    if (ledger && copied) ledger->answers.push_back(inline_text::without_cr(*copied));
    return copied;
}

}  // namespace tarnwick::inline_windows::clip
