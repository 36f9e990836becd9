// What the program teaches after a rewrite, each lesson at most once and
// never while the guided tutorial runs: the first rewrite that lands in
// another program, a dictation tip after the fifth, the count of landed
// rewrites the onboarding profile uses, and the Esc hint after the first
// rewrite the user stopped. The markers and counters are small files in the
// application-data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::gui::inline_rewrite {

struct NoticeDeps {
    std::filesystem::path app_data;  // empty: the folder cannot be had
    std::function<bool()> onboarding_complete;
    std::function<bool()> tutorial_active;
    // Whether dictation is on, and its key (0: none chosen, else 1..8).
    std::function<bool()> dictation_enabled;
    std::function<std::uint8_t()> dictation_key;
    // The rewrite key's setting (none: the default right Shift).
    std::function<std::optional<std::uint8_t>()> rewrite_key;
    // True on a session without key state (Wayland): no key of the
    // program's reaches it, and the lessons name the user's desktop
    // shortcuts for the commands instead.
    std::function<bool()> keys_unseen;
    std::function<void(const std::string& text)> message;
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics;
    // The onboarding record's attempt id, when it holds one.
    std::function<std::optional<std::string>()> attempt_id;
    // A completed rewrite outside onboarding and tutorials raised the
    // total to this (the makers' profile question hangs on it).
    std::function<void(std::uint32_t total)> rewrite_total;
};

// A counter file's number; none when missing, empty or not a number.
std::optional<std::uint32_t> read_counter(const std::filesystem::path& file);

void first_wild_rewrite_finale(const NoticeDeps& d, std::string_view app, std::string_view method);
void five_rewrite_dictation_tip(const NoticeDeps& d);
std::uint32_t bump_wild_rewrite_total(const NoticeDeps& d);
void esc_hint_after_cancel(const NoticeDeps& d);

}  // namespace tarnwick::gui::inline_rewrite
