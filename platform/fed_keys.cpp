#include "platform/fed_keys.h"

#include <utility>

#include "base/log.h"

namespace tarnwick::platform {

namespace {

const auto& feed_log() {
    static const auto l = log::get("tarnwick_lib::platform::key_feed");
    return l;
}

}  // namespace

FedKeys::FedKeys(std::shared_ptr<Input> input, std::vector<Key> keys, std::string who)
    : input_(std::move(input)), who_(std::move(who)) {
    feed_ = input_->open_key_feed(keys);
    if (!feed_) return;
    const auto initial = feed_->initial();
    for (std::size_t i = 0; i < keys.size() && i < initial.size(); ++i)
        if (initial[i]) state_.set(static_cast<std::size_t>(keys[i]));
    feed_log().info("{}: keys followed by the desktop's key events", who_);
}

bool FedKeys::fed() {
    if (feed_ && !feed_->alive()) {
        feed_log().warn("{}: the desktop's key events ended; the keys are looked at again", who_);
        feed_.reset();
    }
    return feed_ != nullptr;
}

std::vector<FedKeys::Change> FedKeys::take() {
    std::vector<Change> out;
    if (!fed()) return out;
    for (const auto& c : feed_->take()) {
        state_.set(static_cast<std::size_t>(c.key), c.down);
        out.push_back({c.key, c.down, c.at, state_});
    }
    return out;
}

FedKeys::Down FedKeys::look(std::span<const Key> keys) {
    Down out;
    const auto down = input_->keys_down(keys);
    for (std::size_t i = 0; i < keys.size() && i < down.size(); ++i)
        if (down[i]) out.set(static_cast<std::size_t>(keys[i]));
    return out;
}

bool FedKeys::wait(std::optional<std::chrono::milliseconds> timeout, const std::stop_token& stop) {
    if (fed()) return feed_->wait(timeout, stop);
    return input_->wait_for_key_activity(timeout.value_or(std::chrono::minutes(1)), stop);
}

}  // namespace tarnwick::platform
