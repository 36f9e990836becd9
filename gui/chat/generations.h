// The generations that can be stopped right now: each streaming generation
// (a chat reply, a day summary) enters its id with its cancel handle for as
// long as it runs, and the page's `chat_cancel` reaches it by that id.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "gui/chat/cancel.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::chat {

class GenerationRegistry;

// Held by a running generation; dropping it takes the generation's entry
// out. Move-only.
class RegistrationGuard {
public:
    RegistrationGuard() = default;
    RegistrationGuard(RegistrationGuard&& o) noexcept;
    RegistrationGuard& operator=(RegistrationGuard&& o) noexcept;
    RegistrationGuard(const RegistrationGuard&) = delete;
    RegistrationGuard& operator=(const RegistrationGuard&) = delete;
    ~RegistrationGuard() { release(); }
    void release();

private:
    friend class GenerationRegistry;
    RegistrationGuard(std::shared_ptr<GenerationRegistry> owner, std::string id, std::shared_ptr<CancelHandle> handle)
        : owner_(std::move(owner)), id_(std::move(id)), handle_(std::move(handle)) {}
    std::shared_ptr<GenerationRegistry> owner_;
    std::string id_;
    std::shared_ptr<CancelHandle> handle_;
};

class GenerationRegistry : public std::enable_shared_from_this<GenerationRegistry> {
public:
    // Enters `id` with `handle`, replacing an entry with the same id.
    RegistrationGuard register_generation(const std::string& id, std::shared_ptr<CancelHandle> handle);
    // Removes the entry with `id` while it still holds `handle` (what a
    // guard does when dropped): a later generation that took over the id
    // stays cancellable when the earlier one ends.
    void unregister_generation(const std::string& id, const CancelHandle* handle);
    // The handle registered under `id`, if any.
    std::shared_ptr<CancelHandle> find(const std::string& id) const;
    // `chat_cancel`: cancels the generation running under `id`. A cancel for
    // an id that has not started yet (the page's Stop can overtake its own
    // send) is kept for a while, and that generation starts cancelled; one
    // for an id that has already finished changes nothing. True when a
    // running generation was reached.
    bool cancel(const std::string& id);

private:
    void remember(std::vector<std::string>& list, const std::string& id) REQUIRES(m_);

    mutable Mutex m_;
    std::map<std::string, std::shared_ptr<CancelHandle>> entries_ GUARDED_BY(m_);
    // The latest ids that finished and the latest cancels that came early,
    // at most kRemembered each.
    std::vector<std::string> finished_ GUARDED_BY(m_), early_cancels_ GUARDED_BY(m_);
    static constexpr std::size_t kRemembered = 64;
};

// `chat_cancel` {generationId}: cancels that generation if it runs; null
// either way.
void register_generation_commands(CommandTable& table, std::shared_ptr<GenerationRegistry> registry);

}  // namespace tarnwick::gui::chat
