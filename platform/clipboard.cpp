#include "platform/clipboard.h"

#include <thread>

#include "platform/errors.h"

namespace tarnwick::platform {

Result<std::vector<ClipboardFormat>> ClipboardSession::formats() {
    return fail("this clipboard cannot list its formats", std::string(errc::not_supported));
}

std::vector<ClipboardChange> Clipboard::changes_since(std::uint32_t after) {
    const std::uint32_t now = sequence_number();
    if (now == 0 || now == after) return {};
    return {ClipboardChange{now, owner_process(), std::chrono::steady_clock::now()}};
}

bool Clipboard::wait_for_change(std::uint32_t after, std::chrono::milliseconds timeout) {
    if (sequence_number() != after) return true;
    std::this_thread::sleep_for(timeout);
    return sequence_number() != after;
}

}  // namespace tarnwick::platform
