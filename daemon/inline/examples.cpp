#include "daemon/inline/examples.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tarnwick::inline_windows {

using json = nlohmann::json;

Result<std::vector<InlineExample>> list_active_inline_examples(db::Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT example_id, surface, label, text, created_at FROM inline_examples WHERE retired_at IS NULL "
        "ORDER BY (surface = 'all surfaces' COLLATE NOCASE) ASC, surface COLLATE NOCASE ASC, created_at DESC, "
        "example_id DESC"));
    std::vector<InlineExample> out;
    while (TW_TRY(st.step()))
        out.push_back({TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3)), TW_TRY(st.int64(4))});
    return out;
}

Result<StoredExamples> store_inline_examples(db::Connection& c, const std::vector<std::string>& examples,
                                             std::string_view surface, std::string_view label, std::int64_t now) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    StoredExamples out;
    const std::string submitted_label(text::trim_ws(label));
    const std::string stored_label(text::truncate_chars(submitted_label, kExampleLabelChars));
    for (const auto& raw : examples) {
        const std::string_view submitted = text::trim_ws(raw);
        const std::string stored(text::truncate_chars(submitted, kExampleTextChars));
        if (stored.empty()) return std::unexpected(Error("example text is empty"));
        const std::string key = normalize_space_join(stored);
        const auto active = TW_TRY(list_inline_examples(c, surface));
        std::optional<std::int64_t> same;
        for (const auto& e : active)
            if (normalize_space_join(e.text) == key) {
                same = e.example_id;
                break;
            }
        std::int64_t id = 0;
        if (same) {
            auto up = TW_TRY(c.cached(
                "UPDATE inline_examples SET created_at = ?1, text = ?2, label = CASE WHEN ?3 = '' THEN label ELSE ?3 END "
                "WHERE example_id = ?4"));
            TW_TRY(up.bind_all(now, stored, stored_label, *same));
            TW_TRY(up.run());
            id = *same;
        } else {
            auto ins = TW_TRY(c.cached("INSERT INTO inline_examples(surface, label, text, created_at) VALUES (?1, ?2, ?3, ?4)"));
            TW_TRY(ins.bind_all(surface, stored_label, stored, now));
            TW_TRY(ins.run());
            id = c.last_insert_rowid();
            if (active.size() >= kMaxExamplesPerSurface) {
                // The new row is the newest, so the oldest ones beyond the cap go.
                auto retire = TW_TRY(c.cached(
                    "UPDATE inline_examples SET retired_at = ?1 WHERE example_id IN (SELECT example_id FROM "
                    "inline_examples WHERE surface = ?2 COLLATE NOCASE AND retired_at IS NULL ORDER BY created_at ASC, "
                    "example_id ASC LIMIT ?3)"));
                TW_TRY(retire.bind_all(now, surface,
                                       static_cast<std::int64_t>(active.size() + 1 - kMaxExamplesPerSurface)));
                TW_TRY(retire.run());
            }
        }
        out.saved.push_back({id, submitted_label, text::char_count(submitted), std::string(text::truncate_chars(submitted, 80))});
    }
    for (const auto& e : TW_TRY(list_inline_examples_for_api(c, {std::string(surface)})))
        if (e.surface == surface) ++out.active_on_surface;
    TW_TRY(tx.commit());
    return out;
}

Result<std::int64_t> retire_inline_examples(db::Connection& c, std::optional<std::int64_t> example_id,
                                            std::string_view surface, std::int64_t now) {
    if (example_id) {
        auto st = TW_TRY(c.cached("UPDATE inline_examples SET retired_at = ?1 WHERE example_id = ?2 AND retired_at IS NULL"));
        TW_TRY(st.bind_all(now, *example_id));
        return TW_TRY(st.run());
    }
    auto st = TW_TRY(c.cached(
        "UPDATE inline_examples SET retired_at = ?1 WHERE surface = ?2 COLLATE NOCASE AND retired_at IS NULL"));
    TW_TRY(st.bind_all(now, surface));
    return TW_TRY(st.run());
}

std::vector<api::InlineExampleReply> inline_example_replies(const std::vector<InlineExample>& examples) {
    std::vector<api::InlineExampleReply> out;
    for (const auto& e : examples)
        out.push_back({.created_at = e.created_at,
                       .example_id = e.example_id,
                       .label = e.label,
                       .surface = e.surface,
                       .text = e.text});
    return out;
}

json inline_examples_json(const std::vector<InlineExample>& examples) {
    return api::records_to_json(inline_example_replies(examples));
}

api::SavedExampleReply saved_example_reply(const SavedExample& e) {
    return {.chars = e.chars, .example_id = e.example_id, .head = e.head, .label = e.label};
}

json to_json(const SavedExample& e) { return api::record_to_json(saved_example_reply(e)); }

}  // namespace tarnwick::inline_windows
