// The reply records of the preference switches, the check-in and capture
// window preferences, and the capture controls.
#include "core/api/body_decode.h"
#include "core/api/preference_replies.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

namespace {

Type rule_list() {
    return array_of(record_t({"BlacklistRule", {required("kind", string_t()), required("pattern", string_t())}}));
}

}  // namespace

const Type& enabled() {
    static const Type t = record_t({"Reply", {required("enabled", bool_t())}});
    return t;
}

const Type& onboarding_active() {
    static const Type t = record_t(record_spec_of<OnboardingActiveReply>("Reply"));
    return t;
}

const Type& builtin_checkins() {
    static const RecordSpec beat{"Beat",
                                 {required("default_prompt", string_t()), required("enabled", bool_t()),
                                  required("prompt", string_t()), required("time", string_t())}};
    static const Type t = record_t({"Reply", {required("evening", record_t(beat)), required("morning", record_t(beat))}});
    return t;
}

const Type& capture_window() {
    static const RecordSpec win{"Win", {required("end", string_t()), required("mode", string_t()), required("start", string_t())}};
    static const Type t = record_t({"Reply", {required("weekday", record_t(win)), required("weekend", record_t(win))}});
    return t;
}

const Type& capture_pause() {
    static const Type t = record_t(record_spec_of<CapturePauseState>("CapturePause"));
    return t;
}

const Type& blacklist_set() {
    static const Type t = record_t({"Reply", {required("already_built_in", rule_list()), required("rules", rule_list())}});
    return t;
}

const Type& blacklist() {
    static const Type t = record_t(
        {"Reply", {required("builtin", rule_list()), required("managed", rule_list()), required("rules", rule_list())}});
    return t;
}

const Type& blacklist_forget() {
    static const Type t = record_t(record_spec_of<BlacklistForgetReply>("Reply"));
    return t;
}

const Type& installed_apps() {
    static const Type t = record_t({"Reply", {required("apps", array_of(string_t()))}});
    return t;
}

const Type& capture_health() {
    static const Type t = record_t({"CaptureHealth",
                                    {required("consecutive_empty", u32_t()), required("consecutive_errors", u32_t()),
                                     required("last_attempt_at", i64_t()), required("last_real_capture_at", i64_t()),
                                     required("real_captures", u64_t()), required("storage_full", bool_t()),
                                     required("storage_full_since", i64_t()), required("total_attempts", u64_t()),
                                     required("paused_rests", u64_t()),
                                     required("interaction_hook_installed", bool_t())}});
    return t;
}

}  // namespace tarnwick::api::replies
