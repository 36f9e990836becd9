// After an update, one in-app message tells the user what changed since the
// version they last ran: the notices of the releases in between, from a
// table built into the program, newest first and at most a few parts long.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::gui::update_notice {

struct UpdateNotice {
    std::string_view version;
    std::string_view dedupe_key;
    std::string_view text;  // " ||| " separates the parts of one message
    std::string_view cta_label;
    std::string_view cta_page;
};

// Every release's entry, newest first.
const std::vector<UpdateNotice>& notice_table();

// The notices the user has not seen, newest first, one per dedupe key.
std::vector<UpdateNotice> pending_notices(const std::optional<std::string>& recorded);
// The longest leading run within `budget` parts; never empty for a
// non-empty list.
std::vector<UpdateNotice> fit_to_budget(const std::vector<UpdateNotice>& notices, std::size_t budget);

struct Message {
    std::string text;
    std::optional<std::string> cta_label, cta_page;
};
// The message for a recorded version; nothing when there is nothing to say.
std::optional<Message> compose(const std::optional<std::string>& recorded);

// The recorded version in `last-seen-version` (trimmed; none when missing,
// unreadable or empty).
std::optional<std::string> read_last_seen(const std::filesystem::path& app_data);
// Writes the running version there; failures are ignored.
void record_last_seen_version(const std::filesystem::path& app_data);

// What a start does about the notices, a few seconds in: nothing before the
// onboarding is finished or when this version was seen already; otherwise
// the message of what changed since the recorded version goes to `post`,
// and the version counts as seen once that message reached a page (`post`
// calls `seen` then). A run that ends first leaves the notice for the next
// one; with nothing to tell, or a message `post` refuses (false), the
// version counts as seen at once.
void catch_up(const std::filesystem::path& app_data, bool onboarding_complete,
              const std::function<bool(const Message&, std::function<void()> seen)>& post);

}  // namespace tarnwick::gui::update_notice
