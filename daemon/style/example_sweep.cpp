#include "daemon/style/example_sweep.h"

#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/writing/style_learn.h"
#include "daemon/db/db.h"
#include "daemon/db/inline_outputs.h"
#include "daemon/style/notes.h"

namespace tarnwick::style {

namespace {

const log::Logger& example_sweep_log() {
    static const auto l = log::get("tarnwick_d::style_mining");
    return l;
}

constexpr std::size_t kProbeChars = 24;
constexpr std::size_t kMinProbeChars = 20;
constexpr std::size_t kMinExampleChars = 20;

std::string preview_60(std::string_view s) {
    const auto t = text::trim_ws(s);
    std::string out(text::truncate_chars(t, 60));
    if (text::char_count(t) > 60) out += "\u2026";
    return out;
}

bool is_trim_mark(char32_t c) {
    return c == U'"' || c == U'\'' || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D || c == 0x201E;
}

}  // namespace

std::optional<QuotedSpan> longest_quoted_span(std::string_view rule) {
    std::optional<QuotedSpan> best;
    std::optional<std::size_t> open;
    std::size_t inner = 0;
    for (std::size_t i = 0; i < rule.size();) {
        const auto d = text::decode_at(rule, i);
        const bool mark = d.cp == U'"' || d.cp == 0x201C || d.cp == 0x201D;
        if (mark && !open) {
            open = i;
            inner = 0;
        } else if (mark) {
            if (!best || inner > best->inner_chars) best = QuotedSpan{*open, i + d.len, inner};
            open.reset();
        } else if (open) {
            ++inner;
        }
        i += d.len;
    }
    return best;
}

std::optional<std::string> example_probe(std::string_view rule) {
    std::size_t i = 0;
    bool opened = false;
    while (i < rule.size() && !opened) {
        const auto d = text::decode_at(rule, i);
        i += d.len;
        opened = d.cp == U'"' || d.cp == 0x201C || d.cp == 0x201E;
    }
    if (!opened) return std::nullopt;
    std::size_t j = i;
    while (j < rule.size()) {
        const auto d = text::decode_at(rule, j);
        if (d.cp == U'"' || d.cp == 0x201D) break;
        j += d.len;
    }
    const std::string lowered = text::to_lower(text::trim_ws(rule.substr(i, j - i)));
    return std::string(text::truncate_chars(lowered, kProbeChars));
}

std::string strip_if_authored(std::string_view rule, std::string_view output) {
    const auto span = longest_quoted_span(rule);
    if (!span || span->inner_chars < kMinExampleChars) return std::string(rule);
    std::string_view inner = rule.substr(span->start, span->end - span->start);
    for (;;) {
        if (inner.empty()) break;
        const auto first = text::decode_at(inner, 0);
        if (is_trim_mark(first.cp)) {
            inner.remove_prefix(first.len);
            continue;
        }
        std::size_t last = inner.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(inner[last]) & 0xC0) == 0x80) --last;
        if (is_trim_mark(text::decode_at(inner, last).cp)) {
            inner = inner.substr(0, last);
            continue;
        }
        break;
    }
    const std::string want = style_learn::normalize_text(inner);
    if (want.empty()) return std::string(rule);
    if (style_learn::normalize_text(output).find(want) == std::string::npos) return std::string(rule);
    return style_learn::cut_example(rule, span->start, span->end);
}

Result<std::optional<std::size_t>> strip_authored_examples(db::Db& db, std::int64_t now) {
    return db.write([&](db::Connection& c) -> Result<std::optional<std::size_t>> {
        {
            auto st = TW_TRY(c.cached("SELECT value FROM meta WHERE key = ?1"));
            TW_TRY(st.bind_all(std::string(kExampleSweepKey)));
            if (TW_TRY(st.step())) return std::optional<std::size_t>();
        }
        const auto notes = TW_TRY(list_active_style_notes(c, std::string_view("learned"), std::nullopt));
        std::size_t count = 0;
        for (const auto& note : notes) {
            if (note.note_id <= 0) continue;
            const auto span = longest_quoted_span(note.bullet);
            if (!span || span->inner_chars == 0) continue;
            const auto probe = example_probe(note.bullet);
            if (!probe || text::char_count(*probe) < kMinProbeChars) continue;
            const std::vector<std::string> outputs = TW_TRY(db::outputs_containing(c, *probe, 20));
            std::optional<std::string> candidate;
            const std::string key = style_learn::normalize_text(note.bullet);
            for (const auto& out : outputs) {
                auto stripped = strip_if_authored(note.bullet, out);
                if (style_learn::normalize_text(stripped) != key) {
                    candidate = std::move(stripped);
                    break;
                }
            }
            if (!candidate || candidate->empty()) continue;
            auto up = TW_TRY(c.cached("UPDATE style_notes SET bullet = ?1 WHERE note_id = ?2"));
            TW_TRY(up.bind_all(*candidate, note.note_id));
            TW_TRY(up.run());
            example_sweep_log().info(
                "style mining: Tarnwick-authored example stripped from a learned rule surface={} before={} after={}",
                note.surface, preview_60(note.bullet), preview_60(*candidate));
            ++count;
        }
        auto mark = TW_TRY(c.cached(
            "INSERT INTO meta (key, value) VALUES (?1, ?2)\n                 ON CONFLICT(key) DO UPDATE SET value = "
            "excluded.value"));
        TW_TRY(mark.bind_all(std::string(kExampleSweepKey), std::to_string(now)));
        TW_TRY(mark.run());
        return std::optional<std::size_t>(count);
    });
}

}  // namespace tarnwick::style
