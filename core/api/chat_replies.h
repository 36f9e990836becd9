// Reply record of the chat panel's flush of its conversations into the
// memory as a C++ type the daemon writes through one field list
// (core/api/typed_record.h); replies::chat_flushed() in client_replies.cpp
// is its wire form.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// POST /chat/flush: how many conversations and turns were stored.
struct ChatFlushedReply {
    bool ok = true;
    std::uint64_t threads = 0;
    std::uint64_t turns = 0;
    bool operator==(const ChatFlushedReply&) const = default;
};
constexpr auto record_fields(const ChatFlushedReply*) {
    using R = ChatFlushedReply;
    return std::tuple{field("ok", &R::ok), field("threads", &R::threads), field("turns", &R::turns)};
}

}  // namespace tarnwick::api
