#include "gui/inline/failure.h"

#include <array>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "gui/inline/text_measures.h"
#include "core/desktop/errors.h"
#include "core/settings/config.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using client::InlineErrorKind;
using K = client::InlineErrorKind;

template <std::size_t N>
bool has_any(std::string_view s, const std::array<std::string_view, N>& parts) {
    for (auto p : parts)
        if (contains_text(s, p)) return true;
    return false;
}

constexpr std::array<std::string_view, 10> kWriteRefusals{
    "inline deliver", "axerror", "activate refused", "no running application for pid", "no keycode",
    "unsafe clear cascade", "stale cascade", "cascade fallback unavailable", "edit bar holds keyboard focus",
    "refusing to paste"};

// Whether a text reads as words for a user rather than as a log line.
bool reads_as_words(std::string_view t) {
    t = text::trim_ws(t);
    if (t.empty() || t.size() > 240) return false;
    int digits = 0;
    for (char c : t) {
        // A colon alone is no mark of a log line: the daemon's own sentences
        // use one ("Tarnwick doesn't write into xterm: ...").
        if (c == '{' || c == '}' || c == '(' || c == ')' || c == '[' || c == '=' || c == '_') return false;
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits >= 3) return false;
    }
    return !contains_text(text::to_lower(t), "inline ");
}

}  // namespace

SessionError SessionError::from_client(const client::ClientError& e) {
    SessionError out;
    out.message = e.message;
    out.daemon = e.daemon;
    out.cancelled = e.daemon && e.daemon->kind == K::Cancelled;
    return out;
}

SessionError SessionError::from_error(const Error& e) {
    SessionError out;
    const auto& ctx = e.contexts();
    if (ctx.empty()) {
        out.message = e.message();
    } else {
        out.message = ctx.back();
        for (auto it = ctx.rbegin() + 1; it != ctx.rend(); ++it) out.causes.push_back(*it);
        out.causes.push_back(e.message());
    }
    return out;
}

std::string SessionError::chain() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
}

std::string rewrite_key_label(std::optional<std::uint8_t> key) {
    // The keys by their names on this desktop's keyboards.
    switch (key.value_or(6)) {
        case 0: return "Fn";
        case 1: return "left Alt";
        case 2: return "right Alt";
        case 3: return "left Super";
        case 4: return "right Super";
        case 5: return "left Shift";
        case 6: return "right Shift";
        case 7: return "left Ctrl";
        case 8: return "right Ctrl";
        default: return "Alt";
    }
}

std::string shortcut_label(std::string_view option) {
    return "your shortcut for tarnwick " + std::string(option);
}

std::string secure_input_message(std::string_view key) {
    return "This terminal has secure keyboard input on, so Tarnwick will not type here in case it is a password "
           "prompt. Turn it off in the terminal's menu, then press " +
           std::string(key) + " again.";
}

bool is_secure_input_error(std::string_view l) { return contains_text(l, "secure input") || contains_text(l, "secure event input"); }

bool is_daemon_connection_error(std::string_view l) {
    return contains_text(l, "error sending request") &&
           (contains_text(l, "[timeout]") || contains_text(l, "[connect]") || contains_text(l, "[send]") || contains_text(l, "127.0.0.1"));
}

std::optional<std::string> daemon_error_message(std::string_view t) {
    const auto at = t.find("{\"error\":");
    if (at == std::string_view::npos) return std::nullopt;
    auto body = nlohmann::json::parse(text::trim_ws(t.substr(at)), nullptr, false);
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("error");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    auto m = std::string(text::trim_ws(it->get<std::string>()));
    if (m.empty()) return std::nullopt;
    return m;
}

bool is_user_cancel(const SessionError& e) {
    if (e.cancelled) return true;
    if (e.daemon && e.daemon->kind == K::Cancelled) return true;
    const auto l = text::to_lower(e.message);
    return contains_text(l, "user requested cancel") || contains_text(l, "cancelled before paste");
}

std::string failure_message(const SessionError& e, std::string_view key, std::string_view service_domain) {
    const std::string raw = e.chain();
    const std::string l = text::to_lower(raw);
    const std::string k(key);
    if (e.for_user) return e.message;
    if (contains_text(l, "user requested cancel")) return "";
    if (contains_text(l, "double-tap")) return e.message;
    if (auto m = errors::own_endpoint_message(Error{raw}, errors::model_endpoint_in(config::data_dir() / "byok.toml")))
        return *m;
    if (auto m = errors::endpoint_failure_message(Error{raw})) return *m;
    if (contains_text(l, "still starting up") || contains_text(l, "503 service unavailable"))
        return "Tarnwick is still waking up \xE2\x80\x94 give it a few seconds and try again.";
    if (contains_text(l, "focus changed") || contains_text(l, "frontmost app changed"))
        return "Please don't switch windows while Tarnwick is loading \xE2\x80\x94 the rewrite was cancelled.";
    if (contains_text(l, "focus left text input")) return "The text area lost focus \xE2\x80\x94 the rewrite was cancelled.";
    if (is_secure_input_error(l)) return secure_input_message(key);
    if (contains_text(l, "the draft is too large to clear safely"))
        return "This draft is too long for Tarnwick to replace safely. Select the part you want rewritten and try again.";
    if (contains_text(l, "compose read stale"))
        return "Tarnwick got conflicting reads from this Gmail draft, so nothing was changed. Click where you were "
               "typing, then press " +
               k + " again.";
    if (contains_text(l, "accessibility not ready"))
        return "Accessibility is still waking up for this app \xE2\x80\x94 wait a moment, then press " + k + " again.";
    if (contains_text(l, "shows no text to other programs"))
        return "Tarnwick can't read any text in what has the focus (this app shows none of it to other programs), so "
               "it changed nothing.";
    if (contains_text(l, "no text area found")) return "Click into a text field first, then press " + k + ".";
    // The daemon's refusal arrives inside its reply: the sentence is shown,
    // never the reply around it.
    if (contains_text(l, "couldn't read the text at your cursor") && contains_text(l, "may still be selected"))
        return "Tarnwick couldn't read the text at your cursor, and the text it selected to read may still be "
               "selected. Click into the editor text before you type, then try again.";
    if (contains_text(l, "couldn't read the text at your cursor"))
        return "Tarnwick couldn't read the text at your cursor. Click into the editor text and try again.";
    // The rewrite is in the field with one character of the old text still
    // in front of it: the user is told to look, not that nothing went in.
    if (contains_text(l, "first character of the old text could not be removed"))
        return "Tarnwick put the rewrite in, but could not take out the first character of your old text in front of "
               "it: check the start of the rewritten line.";
    if (contains_text(l, "model returned no text"))
        return "Tarnwick couldn't read enough of this app's text to write something trustworthy. Select the text you "
               "want it to work from, then press " +
               k + " again.";
    if (contains_text(l, "does not read as a rewrite"))
        return "The model's answer did not read as a rewrite of your text, so Tarnwick left the field as it was. Press " +
               k + " to try again.";
    if (contains_text(l, "foreign listener on daemon port"))
        return "Another app on this computer is using Tarnwick's local port. Tarnwick is moving to a free one. Try "
               "again in a few seconds.";
    if (contains_text(l, "is on your clipboard")) {
        std::string reason = "The text box this rewrite started in went away.";
        if (contains_text(l, "did not come back to the front"))
            reason = "You switched apps before the rewrite finished.";
        else if (contains_text(l, "draft changed while the rewrite was running"))
            reason = "You kept typing while the rewrite was running, so Tarnwick left your draft alone.";
        else if (const auto at = l.find("the text box takes no more than "); at != std::string::npos) {
            // The count is the field's own, said as the daemon read it.
            const auto from = at + std::string_view("the text box takes no more than ").size();
            const auto digits = l.find_first_not_of("0123456789", from);
            const std::string n = l.substr(from, digits == std::string::npos ? std::string::npos : digits - from);
            reason = n.empty() ? "This text box takes fewer characters than the rewrite has, so Tarnwick left it as it was."
                               : "This text box takes no more than " + n +
                                     " characters, fewer than the rewrite has, so Tarnwick left it as it was.";
        } else if (contains_text(l, "copies its whole line when nothing is selected"))
            reason = "This editor copies its whole line when nothing is selected, so Tarnwick could not tell what you "
                     "had selected and left your text alone. Select the words you want rewritten and try again.";
        else if (contains_text(l, "the keys selected was not the text that was read"))
            reason = "The text Tarnwick selected to replace was not the text it had read, so it left your text alone.";
        else if (contains_text(l, "could not be read to check it"))
            reason = "Tarnwick could not read this text box's text to check it, so it left the text box alone.";
        else if (contains_text(l, "moved on to another window"))
            reason = "You moved on to another window before the rewrite finished, so Tarnwick left it alone.";
        else if (contains_text(l, "took another text than the rewrite") && contains_text(l, "put back as it was"))
            reason = "The app pasted another text than Tarnwick's rewrite, so Tarnwick put your text back as it was.";
        else if (contains_text(l, "took another text than the rewrite"))
            reason = "The app pasted another text than Tarnwick's rewrite, and Tarnwick could not take it out safely: "
                     "check your text.";
        else if (contains_text(l, "would lose the tables, lists or formatting"))
            reason = "AbiWord would lose the tables, lists or formatting between your paragraphs if Tarnwick wrote "
                     "across them, so it left your text alone.";
        else if (contains_text(l, "did not take the paste") || contains_text(l, "could not be selected with keys"))
            reason = "The text box did not take Tarnwick's paste.";
        return reason + " The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it.";
    }
    if (errors::is_auth_connection_error(raw, service_domain)) {
        if (service_domain.empty()) return "Tarnwick can't reach its servers. Check your internet connection.";
        return "Tarnwick can't reach its servers. Check your internet connection. If you're on a work network, it may "
               "be blocking " +
               std::string(service_domain) + ".";
    }
    if (is_daemon_connection_error(l)) {
        if (contains_text(l, "[timeout]")) return "Tarnwick took too long reading this field. Press " + k + " to try again.";
        return "Tarnwick's background service isn't responding \xE2\x80\x94 it may be starting up or restarting. Wait a "
               "couple of seconds, then press " +
               k + " again.";
    }
    if (contains_text(l, "error sending request")) return "Tarnwick lost the connection to its servers. Press " + k + " to try again.";
    if (contains_text(l, "focused element is a password field")) return "This looks like a password field. Tarnwick will not write here.";
    if (contains_text(l, "highlight was lost"))
        if (auto m = daemon_error_message(raw)) return *m;
    if (has_any(l, kWriteRefusals))
        return "Tarnwick could not put the text into this app. Try again, or use a different text box, then press " + k +
               ".";
    // What is left is shown in its own words only when they are words for
    // a user: a log line of the daemon or the program (a "step: detail"
    // chain, a window or process number, a JSON body) never reaches the
    // notice.
    const std::string own = daemon_error_message(raw).value_or(e.message);
    if (reads_as_words(own)) return "Couldn't rewrite: " + own;
    return "Couldn't rewrite: Tarnwick could not finish this rewrite. Press " + k + " to try again.";
}

bool mentions_no_text_area(std::string_view message) { return contains_text(text::to_lower(message), "no text area found"); }

InlineErrorKind classify_failure(std::string_view stage, std::string_view message, std::string_view service_domain) {
    const std::string l = text::to_lower(message);
    if (is_secure_input_error(l)) return K::SecureInput;
    if (contains_text(l, "compose read stale")) return K::GmailStaleEmptyRead;
    if (contains_text(l, "focused element is a password field")) return K::PasswordField;
    if (contains_text(l, "user requested cancel") || contains_text(l, "rewrite cancelled by user")) return K::Cancelled;
    if (contains_text(l, "another inline rewrite is already in progress")) return K::Busy;
    if (has_any(l, std::array<std::string_view, 5>{"focus changed", "frontmost app changed", "focus left text input",
                                                   "the focused app changed", "did not come frontmost"}))
        return K::FocusChanged;
    if (mentions_no_text_area(l) || contains_text(l, "no focused ui element") || contains_text(l, "couldn't find the text field being edited") ||
        contains_text(l, "couldn't get back to your text field"))
        return K::NoFocusedField;
    if (contains_text(l, "couldn't read the line at your cursor") ||
        contains_text(l, "couldn't read the text at your cursor"))
        return K::DocsUnreadable;
    if (contains_text(l, "accessibility not ready")) return K::AxNotReady;
    if (contains_text(l, "no llm api key configured")) return K::NoApiKey;
    if (contains_text(l, "still starting up") || contains_text(l, "503 service unavailable")) return K::DaemonStarting;
    if (contains_text(l, "foreign listener on daemon port")) return K::ForeignListener;
    if (is_daemon_connection_error(l)) return contains_text(l, "[timeout]") ? K::DaemonTimeout : K::DaemonUnreachable;
    if (errors::is_auth_connection_error(message, service_domain)) return K::GatewayUnreachable;
    if (errors::endpoint_failure_message(Error{std::string(message)})) return K::GatewayLimited;
    if (contains_text(l, "empty edit instruction")) return K::EmptyInstruction;
    if (contains_text(l, "the draft is too large to clear safely")) return K::DraftTooLarge;
    if (contains_text(l, "model returned no text")) return K::EmptyModelOutput;
    if (contains_text(l, "the edit didn't apply cleanly")) return K::EditBlocksFailed;
    if (contains_text(l, "is on your clipboard") || (contains_text(l, "target") && contains_text(l, "expired")) ||
        contains_text(l, "field content no longer relates"))
        return K::FieldLost;
    if (contains_text(l, "made no change to axvalue")) return K::VerifyMismatch;
    if (has_any(l, kWriteRefusals) ||
        has_any(l, std::array<std::string_view, 5>{"write refused", "select refused", "did not take app-internal focus",
                                                   "no replace range", "nothing to paste"}))
        return K::WriteRejected;
    if (stage == "config") return K::ConfigError;
    if (stage == "mcp_connect") return K::DaemonUnreachable;
    if (stage == "read_focus" || stage == "gmail_wake_stale_empty_read") return K::AxReadFailed;
    if (stage == "finalize") return K::WriteRejected;
    if (stage == "orchestrator") return (contains_text(l, "timed out") || contains_text(l, "timeout")) ? K::LlmTimeout : K::LlmError;
    return K::Other;
}

bool is_expected_abort(std::string_view message) {
    static constexpr std::array<std::string_view, 13> phrases{
        "focused app changed", "frontmost app changed", "focus changed", "focus left text input",
        "another inline rewrite is already in progress", "user requested cancel", "rewrite cancelled by user",
        "no text area found", "couldn't read the line at your cursor", "compose read stale", "secure input",
        "secure event input", "axsecuretextfield"};
    return has_any(text::to_lower(message), phrases);
}

bool NoticeGate::should_show(std::string_view t, std::optional<std::uint64_t> event,
                             std::chrono::steady_clock::time_point now) {
    const auto trimmed = text::trim_ws(t);
    if (trimmed.empty()) return false;
    MutexLock l(mu_);
    if (last_at_ && last_ == trimmed && last_event_ == event && now - *last_at_ < std::chrono::seconds(60)) return false;
    last_ = std::string(trimmed);
    last_event_ = event;
    last_at_ = now;
    return true;
}

bool NoticeGate::should_show_secure(std::chrono::steady_clock::time_point now) {
    MutexLock l(secure_mu_);
    if (secure_at_ && now - *secure_at_ < std::chrono::seconds(600)) return false;
    secure_at_ = now;
    return true;
}

bool claim_once_marker(const std::filesystem::path& folder, std::string_view name) {
    if (folder.empty()) return false;
    std::error_code ec;
    const auto path = folder / std::string(name);
    if (std::filesystem::exists(path, ec) || ec) return false;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "1";
    return static_cast<bool>(out.flush());
}

}  // namespace tarnwick::gui::inline_rewrite
