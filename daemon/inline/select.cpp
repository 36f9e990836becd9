#include "daemon/inline/select.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "daemon/inline/inline_text.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::inline_windows {

namespace pf = tarnwick::platform;
using namespace std::chrono_literals;

std::optional<std::size_t> map_prefix_offset(std::string_view t, std::string_view prefix) {
    const std::u32string tt = text::to_u32(t), pp = text::to_u32(prefix);
    std::size_t i = 0, off = 0;
    for (char32_t c : pp) {
        if (c == U'\r') continue;
        while (i < tt.size() && tt[i] == U'\r') {
            ++off;
            ++i;
        }
        if (i >= tt.size() || tt[i] != c) return std::nullopt;
        off += tt[i] >= 0x10000 ? 2 : 1;
        ++i;
    }
    return off;
}

namespace {

struct Failure {
    std::string message;
};
template <class T>
using SResult = std::expected<T, Failure>;

SResult<void> ok_or(const Result<void>& r) {
    if (!r) return std::unexpected(Failure{r.error().message()});
    return {};
}

std::string range_text(pf::TextRange& r, SResult<void>& status) {
    auto t = r.text(-1);
    if (!t) {
        status = std::unexpected(Failure{t.error().message()});
        return {};
    }
    return *t;
}

// The byte position of a UTF-16 offset; none past the end or inside a pair.
std::optional<std::size_t> byte_pos(std::string_view s, std::size_t units) {
    std::size_t pos = 0, u = 0;
    while (u < units) {
        if (pos >= s.size()) return std::nullopt;
        const char32_t c = text::next_code_point(s, pos);
        u += c >= 0x10000 ? 2 : 1;
    }
    if (u != units) return std::nullopt;
    return pos;
}

SResult<pf::TextRangePtr> walk_to_slice(pf::TextRange& doc, std::string_view field, std::size_t start,
                                        std::string_view slice) {
    auto w = doc.clone();
    if (!w || !*w) return std::unexpected(Failure{w ? "the range could not be cloned" : w.error().message()});
    pf::TextRangePtr range = *w;
    if (auto r = ok_or(range->move_endpoint_by_range(pf::Endpoint::end, doc, pf::Endpoint::start)); !r)
        return std::unexpected(r.error());
    std::size_t walked = 0;
    int moves = 0;
    while (walked != start) {
        if (moves == 8) return std::unexpected(Failure{fmt::format("the range start stopped at {}, not {}", walked, start)});
        ++moves;
        const std::size_t lo = std::min(walked, start), hi = std::max(walked, start);
        auto plo = byte_pos(field, lo), phi = byte_pos(field, hi);
        if (!plo || !phi) return std::unexpected(Failure{fmt::format("offset {} is outside the field", start)});
        const std::size_t count = text::char_count(field.substr(*plo, *phi - *plo));
        if (count > 2147483647u) return std::unexpected(Failure{fmt::format("offset {} is outside the field", start)});
        const auto n = static_cast<std::int32_t>(count);
        auto mv = range->move_endpoint_by_unit(pf::Endpoint::start, pf::TextUnit::character, start > walked ? n : -n);
        if (!mv) return std::unexpected(Failure{mv.error().message()});
        if (auto r = ok_or(range->move_endpoint_by_range(pf::Endpoint::end, *range, pf::Endpoint::start)); !r)
            return std::unexpected(r.error());
        auto probe = doc.clone();
        if (!probe || !*probe) return std::unexpected(Failure{"the range could not be cloned"});
        if (auto r = ok_or((*probe)->move_endpoint_by_range(pf::Endpoint::end, *range, pf::Endpoint::start)); !r)
            return std::unexpected(r.error());
        SResult<void> st;
        const std::string before = range_text(**probe, st);
        if (!st) return std::unexpected(st.error());
        auto mapped = map_prefix_offset(field, before);
        if (!mapped) return std::unexpected(Failure{"the text before the range is not how the field begins"});
        walked = *mapped;
    }
    const std::string want = inline_text::without_cr(slice);
    const std::size_t want_chars = text::char_count(want);
    if (want_chars > 0) {
        auto mv = range->move_endpoint_by_unit(pf::Endpoint::end, pf::TextUnit::character, static_cast<std::int32_t>(want_chars));
        if (!mv) return std::unexpected(Failure{mv.error().message()});
    }
    for (int pass = 0; pass < 8; ++pass) {
        SResult<void> st;
        const std::string got = inline_text::without_cr(range_text(*range, st));
        if (!st) return std::unexpected(st.error());
        if (got == want) return range;
        if (!got.empty() && got[0] == '\n' && (want.empty() || want[0] != '\n')) {
            auto mv = range->move_endpoint_by_unit(pf::Endpoint::start, pf::TextUnit::character, 1);
            if (!mv) return std::unexpected(Failure{mv.error().message()});
            continue;
        }
        const auto d = static_cast<std::int64_t>(want_chars) - static_cast<std::int64_t>(text::char_count(got));
        if (d == 0) return std::unexpected(Failure{"the range holds other text than the slice"});
        auto mv = range->move_endpoint_by_unit(pf::Endpoint::end, pf::TextUnit::character, static_cast<std::int32_t>(d));
        if (!mv) return std::unexpected(Failure{mv.error().message()});
    }
    return std::unexpected(Failure{"the range never matched the slice"});
}

pf::TextRangePtr search_slice(pf::TextRange& doc, std::string_view field, std::size_t start, std::string_view slice) {
    const std::string needle = inline_text::without_cr(slice);
    if (needle.empty()) return nullptr;
    auto found = doc.find_text(needle, false, false);
    if (!found || !*found) return nullptr;
    auto t = (*found)->text(-1);
    if (!t || inline_text::without_cr(*t) != needle) return nullptr;
    auto probe = doc.clone();
    if (!probe || !*probe) return nullptr;
    if (!(*probe)->move_endpoint_by_range(pf::Endpoint::end, **found, pf::Endpoint::start)) return nullptr;
    auto before = (*probe)->text(-1);
    if (!before) return nullptr;
    auto mapped = map_prefix_offset(field, *before);
    if (!mapped || *mapped != start) return nullptr;
    return *found;
}

}  // namespace

bool select_slice(Runtime& rt, pf::Element& e, std::string_view field, std::size_t start, std::string_view slice) {
    auto tp = e.text_interface();
    if (!tp || !*tp) {
        ilog().info("inline select: element exposes no text pattern");
        return false;
    }
    auto doc = (*tp)->document_range();
    if (!doc || !*doc) {
        ilog().info("inline select: {}", doc ? std::string("the document range is missing") : doc.error().message());
        return false;
    }
    auto walked = walk_to_slice(**doc, field, start, slice);
    pf::TextRangePtr range;
    if (walked) {
        range = *walked;
    } else {
        range = search_slice(**doc, field, start, slice);
        if (!range) {
            ilog().info("inline select: {}", walked.error().message);
            return false;
        }
        ilog().info("inline select: took the slice by its text after the character walk failed ({})", walked.error().message);
    }
    if (auto sel = range->select(); !sel) {
        ilog().info("inline select: {}", sel.error().message());
        return false;
    }
    const std::string want = inline_text::without_cr(slice);
    // A browser reports a selection it took through the tree as its page
    // process gets to it: a busy one takes a second.
    for (auto wait : {0ms, 20ms, 40ms, 80ms, 160ms, 300ms, 600ms}) {
        if (wait.count()) rt.sleep(wait);
        const std::string sel = a11y::selection_text(e);
        if (!want.empty()) {
            if (inline_text::without_cr(sel) == want) return true;
        } else {
            auto caret = a11y::caret_offset(e, field, -1);
            if (caret && *caret == start && sel.empty()) return true;
        }
    }
    ilog().info("inline select: the selection reads back as {} characters, not the slice's {}",
                text::char_count(a11y::selection_text(e)), text::char_count(want));
    return false;
}

}  // namespace tarnwick::inline_windows
