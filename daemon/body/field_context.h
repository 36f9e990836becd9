// Cleaning the context texts of an inline field read with what body
// learning knows of the surface: the learned boilerplate lines come off the
// page part and chat rows are rendered, section by section; the field's own
// text around the cursor is never touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/body/dictionary.h"

namespace tarnwick::body {

// The field text and the page context under the heading
// "SURROUNDING PAGE / APP CONTEXT:"; either alone when the other is blank.
std::string with_page_context(std::string field, std::string page);

// `text` without the entry's boilerplate lines, chat rows rendered between
// the section markers of a field context. Never fails.
std::string clean_field_context(const BodyState& state, const DictionaryEntry& entry, std::string_view app,
                                const std::optional<std::string>& domain, std::string_view text);

struct RefinedText {
    std::string text;
    std::string freshness;  // "fresh", "stale" or "cold"
};

// One context text of a read cleaned with the surface's loaded dictionary;
// a surface with none loaded is "cold" and keeps its text. Reads no
// database.
RefinedText refine_context(const BodyState& state, std::string_view app, const std::optional<std::string>& domain,
                           std::string_view text);

struct RefinedRead {
    std::string local_context;
    std::string context;
    std::string freshness;  // of the local context
};
RefinedRead refine_read_context(const BodyState& state, std::string_view app, const std::optional<std::string>& domain,
                                std::string_view local_context, std::string_view context);

}  // namespace tarnwick::body
