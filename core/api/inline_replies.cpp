// The reply records of the inline routes: the focused field as it is read,
// the frames of the focused element and of a retained target, the outcome
// of a delivery, and the small replies of the other field operations.
#include <vector>

#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

namespace {

// A screen rectangle; a coordinate that is not a finite number is null.
Type screen_rect() {
    return record_t({"ScreenRect",
                     {optional("h", f64_t()), optional("w", f64_t()), optional("x", f64_t()), optional("y", f64_t())}});
}

// FocusedField, with the keys a route adds after it. Keys the read has no
// value for are left out.
RecordSpec focused_field(std::vector<Field> added) {
    RecordSpec s{"FocusedField",
                 {required("app", string_t()), required("aria_label", string_t()), required("axidentifier", string_t()),
                  required("browser_class", bool_t()), optional_defaulted("bundle_id", string_t()),
                  required("caret_above_body", bool_t()), optional_defaulted("caret_rect", screen_rect()),
                  optional_defaulted("compose_header", array_of(array_of(string_t()))), required("context", string_t()),
                  optional_defaulted("elem_rect", screen_rect()), required("field_label", string_t()),
                  required("frontmost_pid", i32_t()), required("keyboard_only", bool_t()),
                  optional_defaulted("lines_are_blocks", bool_t()), required("local_context", string_t()), required("pid", i32_t()), required("role", string_t()),
                  required("selected_text", string_t()), optional("selection_length", u64_t()),
                  optional("selection_offset", u64_t()), optional_defaulted("target_id", u64_t()),
                  required("url", string_t()), required("value", string_t()), required("window_title", string_t())}};
    for (auto& f : added) s.fields.push_back(std::move(f));
    return s;
}

}  // namespace

const Type& field_read() {
    static const Type t = record_t(focused_field({required("ax_ms", u64_t()), required("capture_excluded", bool_t()),
                                                  required("refine_ms", u64_t()),
                                                  // "skipped", or how the local-context step went
                                                  required("refine_state", string_t())}));
    return t;
}

const Type& field_read_fast() {
    static const Type t = record_t(focused_field({required("capture_excluded", bool_t())}));
    return t;
}

const Type& focus_frame() {
    static const Type t = record_t({"FocusFrame",
                                    {optional_defaulted("anchor_rect", screen_rect()), optional_defaulted("app", string_t()),
                                     optional_defaulted("browser_chrome", bool_t()),
                                     optional_defaulted("caret_at_end", bool_t()), optional("caret_rect", screen_rect()),
                                     optional_defaulted("char_count", u64_t()), optional_defaulted("descriptor", string_t()),
                                     optional_defaulted("domain", string_t()), optional_defaulted("editable", bool_t()),
                                     optional("elem_rect", screen_rect()), optional_defaulted("password", bool_t()),
                                     required("pid", i32_t()), optional_defaulted("role", string_t())}});
    return t;
}

const Type& target_frame() {
    static const Type t = record_t({"TargetFrame",
                                    {required("alive", bool_t()), optional("caret_rect", screen_rect()),
                                     optional("elem_rect", screen_rect()), required("visible", bool_t())}});
    return t;
}

const Type& delivered() {
    static const Type t = record_t({"Reply",
                                    {optional_defaulted("fallback_reason", string_t()), optional("field_after", string_t()),
                                     required("method", string_t()), required("ok", bool_t()),
                                     required("readback_ms", u64_t())}});
    return t;
}

const Type& recovered_prompt() {
    static const Type t = record_t({"Reply", {required("prompt", string_t())}});
    return t;
}

const Type& gmail_woken() {
    static const Type t = record_t(
        {"Reply",
         {required("ok", bool_t()),
          required("outcome", enum_of({"probed_empty", "woke_empty", "skipped_nonempty", "revealed_nonempty", "unknown"}))}});
    return t;
}

const Type& gmail_quote_expanded() {
    static const Type t =
        record_t({"Reply", {required("expanded", bool_t()), optional("pre_expand_text", string_t())}});
    return t;
}

}  // namespace tarnwick::api::replies
