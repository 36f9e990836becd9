// The small questions about the focused field and a retained field: which
// field has the focus (with a dictation fingerprint), a richer description,
// and where a field and its caret are on screen.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/api/focus_frame.h"
#include "core/api/inline_replies.h"
#include "daemon/inline/runtime.h"

namespace tarnwick::inline_windows {

api::FocusInfoReply focus_info(Runtime& rt, bool dictation);
IResult<api::FocusRichReply> focus_rich(Runtime& rt);
api::FocusRichReply focus_plain(Runtime& rt);
api::TargetFrameReply target_frame(Runtime& rt, std::uint64_t target_id);
api::FocusFrame focus_frame(Runtime& rt, std::int32_t pid, bool identity);

}  // namespace tarnwick::inline_windows
