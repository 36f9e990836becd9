// What a failed rewrite session tells the user and records: the error of a
// session, the one sentence shown for it, its failure kind for analytics and
// the trace record, and the in-app notice with its repeat suppression.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/client/daemon_error.h"

namespace tarnwick::gui::inline_rewrite {

// The error a session ends with: its own message, the causes it wraps, and
// what the daemon said when the failure came from it.
struct SessionError {
    std::string message;              // the error's own display text
    std::vector<std::string> causes;  // outer to inner, after the message
    std::optional<client::DaemonError> daemon;
    bool cancelled = false;  // a rewrite cancelled by the user
    bool for_user = false;   // the message is already the sentence to show

    static SessionError plain(std::string m) { return SessionError{std::move(m), {}, std::nullopt, false}; }
    static SessionError user_cancel() { return SessionError{"rewrite cancelled by user", {}, std::nullopt, true}; }
    // A refusal that says in its own words what the user must do.
    static SessionError told(std::string m) { return SessionError{std::move(m), {}, std::nullopt, false, true}; }
    static SessionError from_client(const client::ClientError& e);
    static SessionError from_error(const Error& e);
    // The message and every cause, joined by ": ".
    std::string chain() const;
};

// The rewrite key's name in messages ("right Shift", "left Ctrl", ...), by
// the key code 0..8 of the settings (none: the default right Shift).
std::string rewrite_key_label(std::optional<std::uint8_t> key);
// On a session that gives the program no key state no key of its own
// reaches it: what the user presses instead is their own desktop shortcut
// for the command, named by the command ("your shortcut for tarnwick
// --rewrite"), never a key the session cannot deliver.
std::string shortcut_label(std::string_view option);

std::string secure_input_message(std::string_view key_label);
bool is_secure_input_error(std::string_view lower_text);
bool is_daemon_connection_error(std::string_view lower_text);
// The "error" member of a daemon reply body quoted inside the text.
std::optional<std::string> daemon_error_message(std::string_view text);
bool is_user_cancel(const SessionError& e);
// The one sentence for a failed session (empty: nothing is shown).
// `service_domain` is the hosted service's domain, empty when none is set.
std::string failure_message(const SessionError& e, std::string_view key_label, std::string_view service_domain);

// The failure kind of an error without a daemon kind, from the session's
// stage and the error's message.
client::InlineErrorKind classify_failure(std::string_view stage, std::string_view message,
                                         std::string_view service_domain);
bool is_expected_abort(std::string_view message);
bool mentions_no_text_area(std::string_view message);

// The in-app notice of the rewrite: the same text for the same event
// again within a minute is not shown twice. `event` names what the notice
// is about (a rewrite session's number); a notice about another event is
// news to the user even in the same words (a second result left on the
// clipboard) and is always shown. Returns false for a suppressed repeat.
class NoticeGate {
public:
    bool should_show(std::string_view text, std::optional<std::uint64_t> event = std::nullopt,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The Secure Keyboard Entry notice: at most once per 600 seconds.
    bool should_show_secure(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    Mutex mu_;
    std::string last_ GUARDED_BY(mu_);
    std::optional<std::uint64_t> last_event_ GUARDED_BY(mu_);
    std::optional<std::chrono::steady_clock::time_point> last_at_ GUARDED_BY(mu_);
    Mutex secure_mu_;
    std::optional<std::chrono::steady_clock::time_point> secure_at_ GUARDED_BY(secure_mu_);
};

// Creates the marker file `name` in `folder` with the content "1": true only
// when it was created now.
bool claim_once_marker(const std::filesystem::path& folder, std::string_view name);

}  // namespace tarnwick::gui::inline_rewrite
