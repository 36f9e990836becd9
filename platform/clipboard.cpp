#include "platform/clipboard.h"

#include "platform/errors.h"

namespace tarnwick::platform {

Result<std::vector<ClipboardFormat>> ClipboardSession::formats() {
    return fail("this clipboard cannot list its formats", std::string(errc::not_supported));
}

}  // namespace tarnwick::platform
