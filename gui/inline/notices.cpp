#include "gui/inline/notices.h"

#include <charconv>
#include <system_error>

#include "base/fs.h"
#include "base/unicode.h"
#include "gui/inline/failure.h"

namespace tarnwick::gui::inline_rewrite {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDone = 4294967295u;

void write_number(const fs::path& folder, const char* name, std::uint32_t n) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    (void)write_file_atomic(folder / name, std::to_string(n));
}

bool keys_unseen(const NoticeDeps& d) { return d.keys_unseen && d.keys_unseen(); }

bool paused(const NoticeDeps& d) {
    return (d.onboarding_complete && !d.onboarding_complete()) || (d.tutorial_active && d.tutorial_active());
}

std::string key_name(std::uint8_t k) { return rewrite_key_label(k); }

}  // namespace

std::optional<std::uint32_t> read_counter(const fs::path& file) {
    auto text = try_read_file(file);
    if (!text) return std::nullopt;
    std::string_view t = text::trim_ws(*text);
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

void first_wild_rewrite_finale(const NoticeDeps& d, std::string_view app_in, std::string_view method) {
    if (method == "final_empty" || method == "noop" || method == "none") return;
    const std::string app(text::trim_ws(app_in));
    if (app.empty() || text::to_lower_ascii(app).find("tarnwick") != std::string::npos) return;
    if (paused(d) || d.app_data.empty()) return;
    const fs::path marker = d.app_data / "first-wild-rewrite.done";
    std::error_code ec;
    if (fs::exists(marker, ec)) return;
    fs::create_directories(d.app_data, ec);
    (void)write_file_atomic(marker, "1");
    if (d.analytics) {
        nlohmann::json props{{"app", app}};
        if (d.attempt_id)
            if (auto id = d.attempt_id()) props["attempt_id"] = *id;
        d.analytics("first_wild_rewrite", props);
    }
    // The correction is the edit pad's: a double-tap of the key, or the
    // user's shortcut for the pad where no key reaches the program.
    const std::string ask = keys_unseen(d) ? "Press " + shortcut_label("--edit")
                                           : "Double-tap " + rewrite_key_label(d.rewrite_key ? d.rewrite_key() : std::nullopt);
    if (d.message)
        d.message("Your rewrite landed in " + app + ". " + ask + " to ask for a correction, like \u2018shorter\u2019. To compare it with the original, ask me \u2018show "
                  "my last rewrite\u2019 while it is still recent.");
}

void five_rewrite_dictation_tip(const NoticeDeps& d) {
    if (d.app_data.empty()) return;
    const auto count = read_counter(d.app_data / "rewrite-count");
    if (!count || *count <= 3) {
        write_number(d.app_data, "rewrite-count", count ? *count + 1 : 1);
        return;
    }
    if (*count == kDone) return;
    write_number(d.app_data, "rewrite-count", kDone);
    if (d.dictation_enabled && d.dictation_enabled()) return;
    const std::uint8_t dk = d.dictation_key ? d.dictation_key() : 0;
    std::string second;
    if (keys_unseen(d)) {
        second = "Turn on dictation in Settings, then press " + shortcut_label("--dictate") +
                 " and speak into any text box (press it again to stop).";
    } else if (dk == 0) {
        second = "Turn on dictation in Settings, pick a dictation key, then hold it and speak into any text box.";
    } else {
        const auto rk = d.rewrite_key ? d.rewrite_key() : std::nullopt;
        const std::uint8_t rewrite = !rk ? 6 : *rk > 8 ? 2 : *rk;
        if (rewrite != 0 && rewrite == dk)
            second = "Turn on dictation in Settings, then LONG-press " + key_name(dk) +
                     " and speak into any text box (a short press stays the rewrite).";
        else
            second = "Turn on dictation in Settings, then hold " + key_name(dk) + " and speak into any text box.";
    }
    if (d.message)
        d.message("Five rewrites in, you've got the key down. One more trick when you're ready: you can talk to me "
                  "instead of typing. " +
                  second);
}

std::uint32_t bump_wild_rewrite_total(const NoticeDeps& d) {
    if (d.app_data.empty()) return 0;
    const auto count = read_counter(d.app_data / "wild-rewrite-total");
    const std::uint32_t next = !count ? 1 : *count == kDone ? kDone : *count + 1;
    write_number(d.app_data, "wild-rewrite-total", next);
    return next;
}

void esc_hint_after_cancel(const NoticeDeps& d) {
    // Where no key reaches the program Esc does not stop a rewrite: the
    // lesson would be untrue there.
    if (paused(d) || d.app_data.empty() || keys_unseen(d)) return;
    if (!claim_once_marker(d.app_data, "esc-hint.done")) return;
    if (d.message)
        d.message("You stopped me mid-write. Esc (or Backspace) always does that, instantly. Your keyboard stays yours.");
}

}  // namespace tarnwick::gui::inline_rewrite
