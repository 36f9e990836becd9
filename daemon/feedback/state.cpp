#include "daemon/feedback/state.h"

#include <nlohmann/json.hpp>

#include "daemon/feedback/outbox.h"

namespace tarnwick::feedback {

using nlohmann::json;

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    const bool there = std::filesystem::exists(p, ec);
    return there && !ec;
}

void FeedbackState::cache_withheld(const std::filesystem::path& dir, const std::optional<std::string>& exempt,
                                   const std::string& rewrite_id, withhold::WithheldInstructions map) {
    if (map.empty()) return;
    MutexLock lock(cache_lock_);
    for (auto& [id, entry] : cache_) {
        if (id != rewrite_id) continue;
        for (auto& [tag, text] : map) entry[tag] = std::move(text);
        return;
    }
    while (cache_.size() >= kCacheCap) {
        auto victim = cache_.end();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (exempt && it->first == *exempt) continue;
            if (!file_exists(outbox_file_path(dir, it->first))) {
                victim = it;
                break;
            }
        }
        if (victim == cache_.end()) victim = cache_.begin();
        cache_.erase(victim);
    }
    cache_.emplace_back(rewrite_id, std::move(map));
}

void FeedbackState::forget_withheld(const std::string& rewrite_id) {
    MutexLock lock(cache_lock_);
    std::erase_if(cache_, [&](const auto& e) { return e.first == rewrite_id; });
}

void FeedbackState::forget_withheld_unless_held(const std::string& rewrite_id) {
    bool is_held = false;
    {
        MutexLock lock(held_lock);
        is_held = held && held->rewrite_id == rewrite_id;
    }
    if (!is_held) forget_withheld(rewrite_id);
}

withhold::WithheldInstructions FeedbackState::cached(const std::string& rewrite_id) {
    MutexLock lock(cache_lock_);
    for (const auto& [id, map] : cache_)
        if (id == rewrite_id) return map;
    return {};
}

std::vector<std::string> FeedbackState::cached_ids() {
    MutexLock lock(cache_lock_);
    std::vector<std::string> out;
    for (const auto& e : cache_) out.push_back(e.first);
    return out;
}

void FeedbackState::replace_held_example(const std::filesystem::path& dir, api::RewriteExample e) {
    std::optional<api::RewriteExample> old = std::move(held);
    held = std::move(e);
    if (old && old->rewrite_id != held->rewrite_id && !file_exists(outbox_file_path(dir, old->rewrite_id)))
        forget_withheld(old->rewrite_id);
}

void FeedbackState::set_event_sink(std::function<void(std::string_view, EventProperties)> sink) {
    MutexLock lock(sink_lock_);
    sink_ = std::move(sink);
}

void FeedbackState::send_event(std::string_view name, EventProperties props) {
    std::function<void(std::string_view, EventProperties)> sink;
    {
        MutexLock lock(sink_lock_);
        sink = sink_;
    }
    if (sink) sink(name, std::move(props));
}

withhold::WithheldInstructions withhold_example_requests(api::RewriteExample& e) {
    withhold::WithheldInstructions out;
    for (auto& request : e.requests) {
        if (request.is_null()) request = json::object();
        // Anything else that is not an object comes only from a foreign
        // client; it is passed over unchanged.
        if (!request.is_object()) continue;
        json& messages = request["messages"];
        for (auto& [tag, text] : withhold::withhold_instructions(messages)) out[tag] = std::move(text);
    }
    return out;
}

bool restore_withheld_instructions(FeedbackState& state, const std::string& rewrite_id, json& example) {
    auto map = state.cached(rewrite_id);
    auto requests = example.find("requests");
    if (requests == example.end() || !requests->is_array()) return false;
    bool marker_left = false;
    for (auto& request : *requests) {
        if (!request.is_object()) continue;
        auto messages = request.find("messages");
        if (messages == request.end() || !messages->is_array()) continue;
        for (auto& m : *messages) {
            if (!m.is_object()) continue;
            auto c = m.find("content");
            if (c == m.end() || !c->is_string()) continue;
            auto tag = withhold::withheld_digest(c->get_ref<const std::string&>());
            if (!tag) continue;
            if (auto hit = map.find(std::string(*tag)); hit != map.end()) {
                *c = hit->second;
            } else {
                marker_left = true;
            }
        }
    }
    return marker_left;
}

}  // namespace tarnwick::feedback
