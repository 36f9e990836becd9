#include "gui/chat/generations.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::chat {

namespace {
const auto& generations_log() {
    static const auto l = log::get("tarnwick_lib::chat");
    return l;
}
}  // namespace

RegistrationGuard::RegistrationGuard(RegistrationGuard&& o) noexcept
    : owner_(std::move(o.owner_)), id_(std::move(o.id_)), handle_(std::move(o.handle_)) {}

RegistrationGuard& RegistrationGuard::operator=(RegistrationGuard&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        id_ = std::move(o.id_);
        handle_ = std::move(o.handle_);
    }
    return *this;
}

void RegistrationGuard::release() {
    if (!owner_) return;
    owner_->unregister_generation(id_, handle_.get());
    owner_.reset();
    handle_.reset();
}

RegistrationGuard GenerationRegistry::register_generation(const std::string& id, std::shared_ptr<CancelHandle> handle) {
    bool cancelled_early = false;
    {
        MutexLock l(m_);
        entries_.insert_or_assign(id, handle);
        std::erase(finished_, id);
        cancelled_early = std::erase(early_cancels_, id) > 0;
    }
    if (cancelled_early) handle->cancel();
    return RegistrationGuard(shared_from_this(), id, std::move(handle));
}

void GenerationRegistry::unregister_generation(const std::string& id, const CancelHandle* handle) {
    MutexLock l(m_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.get() == handle) {
        entries_.erase(it);
        remember(finished_, id);
    }
}

void GenerationRegistry::remember(std::vector<std::string>& list, const std::string& id) {
    std::erase(list, id);
    if (list.size() >= kRemembered) list.erase(list.begin());
    list.push_back(id);
}

bool GenerationRegistry::cancel(const std::string& id) {
    std::shared_ptr<CancelHandle> handle;
    {
        MutexLock l(m_);
        if (auto it = entries_.find(id); it != entries_.end()) handle = it->second;
        else if (std::find(finished_.begin(), finished_.end(), id) == finished_.end()) remember(early_cancels_, id);
    }
    if (!handle) return false;
    handle->cancel();
    return true;
}

std::shared_ptr<CancelHandle> GenerationRegistry::find(const std::string& id) const {
    MutexLock l(m_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
}

void register_generation_commands(CommandTable& table, std::shared_ptr<GenerationRegistry> registry) {
    register_command(table, "chat_cancel", [registry](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        const std::string id = TW_TRY(args::text(a, ctx, "generationId"));
        if (registry->find(id)) generations_log().debug("chat: cancel requested for generation {}", id);
        registry->cancel(id);
        return nullptr;
    });
}

}  // namespace tarnwick::gui::chat
