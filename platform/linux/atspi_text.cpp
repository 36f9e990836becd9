// The text of one element through AT-SPI's text interfaces: reading it,
// its ranges, selections and caret, the part its box shows, and writing to
// it. Offsets are in characters of the text as the user reads it; for a
// rich-text field, its flattened text, mapped back to the objects that hold
// it.
#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/extents_scale.h"
#include "platform/linux/rich_text.h"
#include "platform/linux/text_offsets.h"

namespace tarnwick::platform::linux_backend {

namespace {

class AtspiTextRange;

// The text of one element. Offsets are in characters of the text as the
// user reads it: for a rich-text field, its flattened text (RichLayout),
// mapped back to the objects for every call that names a place in it.
struct TextSource {
    std::shared_ptr<AtspiContext> ctx;
    Acc acc;
    struct View {
        std::string text;
        std::optional<RichView> rich;
    };
    // Only objects that hold others in their text can be rich.
    bool maybe_rich() const {
        AtspiHypertext* ht = atspi_accessible_get_hypertext_iface(acc.get());
        if (ht) g_object_unref(ht);
        return ht != nullptr;
    }
    Result<View> view() {
        GError* e = nullptr;
        View v;
        // Made only for an element that lists the text interface.
        v.text = known_text(ctx.get(), acc.get(), &e, true);
        if (e) return fail(error_of(e, "reading the text"));
        if (maybe_rich() && (v.rich = rich_view(ctx.get(), acc.get(), v.text))) v.text = v.rich->text;
        return v;
    }
    Result<std::string> all() {
        auto v = view();
        if (!v) return std::unexpected(v.error());
        return std::move(v->text);
    }
    // The whole text of an editable field as kept while its program
    // reported no change to it; null when none is kept. Only a field's: its
    // program reports each change of its text, while a page's other texts
    // may fill in without a notice of their own. Valid until the memo
    // changes.
    const std::string* kept_text() const {
        if (!ctx || !ctx->listener) return nullptr;
        const std::string key = AtspiContext::key_of(acc.get());
        if (key.empty()) return nullptr;
        const auto* k = ctx->known.find(key);
        if (!k || !k->text || !k->info || !(k->info->ifaces & if_editable) || !k->info->has(ATSPI_STATE_EDITABLE))
            return nullptr;
        return &*k->text;
    }
    // Whether the program counts the offsets of this text in UTF-16 units
    // rather than in characters, as the interface says (LibreOffice does):
    // told by the length it gives against the text, once a character
    // outside the BMP makes the two differ. Its offsets are mapped to
    // characters and back, so a caret or range past an emoji names the
    // place it names in the text.
    bool counts_utf16() {
        if (utf16_) return *utf16_;
        auto t = all();
        if (!t) return false;
        // Each Text interface asked for has a source of its own: what is told
        // here holds while that interface is used.
        const std::size_t chars = text::char_count(*t), units = text::utf16_len(*t);
        if (chars == units) {
            utf16_ = false;
            return false;
        }
        AtspiText* it = atspi_accessible_get_text_iface(acc.get());
        if (!it) return false;
        GError* e = nullptr;
        const gint n = atspi_text_get_character_count(it, &e);
        g_object_unref(it);
        if (e) {
            g_clear_error(&e);
            return false;
        }
        utf16_ = static_cast<std::size_t>(n) == units;
        return *utf16_;
    }
    // A character offset in the program's own offsets, and back.
    std::int32_t to_own(std::int32_t chars) {
        if (chars <= 0 || !counts_utf16()) return chars;
        auto t = all();
        if (!t) return chars;
        return static_cast<std::int32_t>(text::utf16_len(chars_prefix(*t, chars)));
    }
    std::int32_t from_own(std::int32_t own) {
        if (own <= 0 || !counts_utf16()) return own;
        auto t = all();
        if (!t) return own;
        return static_cast<std::int32_t>(text::char_count(text::utf16_prefix(*t, static_cast<std::size_t>(own))));
    }

    static std::string_view chars_prefix(std::string_view s, std::int32_t chars) {
        std::size_t i = 0;
        for (std::int32_t n = 0; i < s.size() && n < chars; ++n) {
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        }
        return s.substr(0, i);
    }
    // What counts_utf16 told, once told.
    std::optional<bool> utf16_ = std::nullopt;
};

// The bytes of characters [from, to) of a UTF-8 text (clamped to it).
std::string_view chars_between(std::string_view s, std::int32_t from, std::int32_t to) {
    auto byte_at = [&](std::int32_t chars, std::size_t start, std::int32_t counted) {
        std::size_t i = start;
        while (i < s.size() && counted < chars) {
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            ++counted;
        }
        return i;
    };
    const std::size_t a = byte_at(std::max(from, 0), 0, 0);
    const std::size_t b = byte_at(std::max(to, from), a, std::max(from, 0));
    return s.substr(a, b - a);
}

// Chromium sets a selection in characters but reports its ends as if those
// were UTF-16 units, counted into characters once more: past a character
// outside the BMP each end reads short by one for each such character
// before it. The end it names is the UTF-16 length of the object's first
// `reported` characters. `t` is the object's text.
std::pair<gint, gint> chromium_selection(AtspiText* t, gint from, gint to) {
    GError* e = nullptr;
    const std::string all = take_string(atspi_text_get_text(t, 0, -1, &e));
    if (e) {
        g_clear_error(&e);
        return {from, to};
    }
    if (text::char_count(all) == text::utf16_len(all)) return {from, to};
    const auto mapped = [&](gint reported) {
        return static_cast<gint>(chars_to_utf16(all, static_cast<std::size_t>(std::max(reported, 0))));
    };
    return {mapped(from), mapped(to)};
}

// The selection or caret an object reports, in its own offsets: the first
// selection, else the caret as an empty range; none when it has neither.
std::optional<std::pair<std::int32_t, std::int32_t>> own_selection(AtspiAccessible* a, bool chromium) {
    AtspiText* t = atspi_accessible_get_text_iface(a);
    if (!t) return std::nullopt;
    GError* e = nullptr;
    std::optional<std::pair<std::int32_t, std::int32_t>> out;
    const gint n = atspi_text_get_n_selections(t, &e);
    if (!e && n > 0) {
        if (AtspiRange* r = atspi_text_get_selection(t, 0, &e)) {
            if (!e && r->end_offset >= r->start_offset && r->start_offset >= 0) {
                out = std::pair{r->start_offset, r->end_offset};
                if (chromium && r->end_offset > r->start_offset) {
                    const auto [from, to] = chromium_selection(t, r->start_offset, r->end_offset);
                    out = std::pair{from, to};
                }
            }
            g_free(r);
        }
    }
    if (!out && !e) {
        const gint caret = atspi_text_get_caret_offset(t, &e);
        if (!e && caret >= 0) out = std::pair{caret, caret};
    }
    if (e) g_clear_error(&e);
    g_object_unref(t);
    return out;
}

// The selection of a rich-text field in its flattened text. The field
// reports it in its own offsets, where a child holding an end stands as
// one character; that child reports the end in its own offsets.
std::optional<std::pair<std::int32_t, std::int32_t>> rich_selection(const RichView& v, bool chromium) {
    auto root = own_selection(v.objects[0].get(), chromium);
    if (!root) return std::nullopt;
    auto end_of = [&](bool start) {
        std::size_t n = 0;
        std::int32_t off = start ? root->first : root->second;
        for (int depth = 0; depth < 32; ++depth) {
            // The start lies in the child at its offset, the end in the one
            // before it (a range that covers a child whole ends after it).
            const auto child = v.layout.child_at(n, start ? off : off - 1);
            if (!child) break;
            auto inner = own_selection(v.objects[*child].get(), chromium);
            if (!inner) break;
            n = *child;
            off = start ? inner->first : inner->second;
        }
        return start ? v.layout.flat_start(n, off) : v.layout.flat_end(n, off);
    };
    const std::int32_t s = end_of(true);
    if (root->first == root->second) return std::pair{s, s};
    return std::pair{s, std::max(s, end_of(false))};
}

// Texts longer than this are not placed by a point in Chromium (see
// shown_range).
constexpr std::size_t kLongChromiumText = 4000;

// Whether the element's program is Chromium or a browser built on it, by
// the toolkit name it gives (asked once per program).
bool is_chromium(AtspiContext& ctx, AtspiAccessible* a) {
    const std::string key = AtspiContext::key_of(a);
    const std::string bus = key.substr(0, key.find('|'));
    auto it = bus.empty() ? ctx.toolkit_of_bus.end() : ctx.toolkit_of_bus.find(bus);
    if (it == ctx.toolkit_of_bus.end()) {
        GError* e = nullptr;
        std::string toolkit = text::to_lower_ascii(take_string(atspi_accessible_get_toolkit_name(a, &e)));
        if (e) {
            g_error_free(e);
            return false;
        }
        if (bus.empty()) return toolkit == "chromium" || toolkit == "chrome";
        it = ctx.toolkit_of_bus.emplace(bus, std::move(toolkit)).first;
    }
    return it->second == "chromium" || it->second == "chrome";
}

class AtspiTextRange final : public TextRange {
public:
    AtspiTextRange(std::shared_ptr<TextSource> src, std::int32_t start, std::int32_t end)
        : src_(std::move(src)), start_(start), end_(end) {}

    Result<TextRangePtr> clone() override { return std::make_shared<AtspiTextRange>(src_, start_, end_); }

    Result<void> move_endpoint_by_range(Endpoint mine, TextRange& other, Endpoint theirs) override {
        auto* o = dynamic_cast<AtspiTextRange*>(&other);
        if (!o || o->src_->acc.get() != src_->acc.get())
            return fail("the ranges belong to different texts", std::string(errc::invalid_argument));
        const std::int32_t at = theirs == Endpoint::start ? o->start_ : o->end_;
        set(mine, at);
        return {};
    }

    Result<std::int32_t> move_endpoint_by_unit(Endpoint which, TextUnit unit, std::int32_t count) override {
        Guard g(src_->ctx->mu);
        auto all = src_->all();
        if (!all) return std::unexpected(all.error());
        const auto total = static_cast<std::int32_t>(text::char_count(*all));
        std::int32_t pos = which == Endpoint::start ? start_ : end_;
        std::int32_t moved = 0;
        if (unit == TextUnit::character) {
            std::int32_t target = std::clamp(pos + count, 0, total);
            moved = target - pos;
            pos = target;
        } else if (unit == TextUnit::document || unit == TextUnit::page || unit == TextUnit::format) {
            std::int32_t target = count > 0 ? total : count < 0 ? 0 : pos;
            moved = target == pos ? 0 : (count > 0 ? 1 : -1);
            pos = target;
        } else {
            // Words, lines and paragraphs by their boundaries in the text.
            std::u32string t = text::to_u32(*all);
            auto boundary = [&](std::int32_t p) {
                if (p <= 0 || p >= total) return true;
                char32_t a = t[static_cast<std::size_t>(p - 1)], b = t[static_cast<std::size_t>(p)];
                if (unit == TextUnit::word) return text::is_white_space(a) && !text::is_white_space(b);
                if (unit == TextUnit::line) return a == U'\n';
                return a == U'\n' && b != U'\n';
            };
            for (std::int32_t k = 0; k < std::abs(count); ++k) {
                std::int32_t p = pos;
                do p += count > 0 ? 1 : -1;
                while (!boundary(p));
                p = std::clamp(p, 0, total);
                if (p == pos) break;
                pos = p;
                moved += count > 0 ? 1 : -1;
            }
        }
        set(which, pos);
        return moved;
    }

    Result<std::string> text(std::int32_t max_units) override {
        Guard g(src_->ctx->mu);
        if (end_ <= start_) return std::string();
        if (src_->maybe_rich()) {
            auto v = src_->view();
            if (!v) return std::unexpected(v.error());
            if (v->rich) {
                const auto& all = v->rich->layout.text();
                const auto from = std::min<std::size_t>(static_cast<std::size_t>(start_), all.size());
                std::string s = text::from_u32(std::u32string_view(all).substr(from, static_cast<std::size_t>(end_ - start_)));
                if (max_units >= 0) s = std::string(text::utf16_prefix(s, static_cast<std::size_t>(max_units)));
                return s;
            }
        }
        // The text the walk just read, while no change to it was reported,
        // asks the program nothing.
        std::string s;
        if (const std::string* kept = src_->kept_text()) {
            s = std::string(chars_between(*kept, start_, end_));
        } else {
            AtspiText* t = atspi_accessible_get_text_iface(src_->acc.get());
            if (!t) return fail("the element has no text", std::string(errc::element_gone));
            GError* e = nullptr;
            s = take_string(atspi_text_get_text(t, src_->to_own(start_), src_->to_own(end_), &e));
            g_object_unref(t);
            if (e) return fail(error_of(e, "reading the text"));
        }
        if (max_units >= 0) s = std::string(text::utf16_prefix(s, static_cast<std::size_t>(max_units)));
        return s;
    }

    Result<void> select() override {
        Guard g(src_->ctx->mu);
        auto at = place();
        if (!at) return std::unexpected(at.error());
        if (!*at)
            return fail("the range starts and ends in different parts of the field", std::string(errc::not_supported));
        const auto [target, from, to] = **at;
        AtspiText* t = atspi_accessible_get_text_iface(target.get());
        if (!t) return fail("the element has no text", std::string(errc::element_gone));
        GError* e = nullptr;
        if (to == from) {
            atspi_text_set_caret_offset(t, from, &e);
            g_object_unref(t);
            if (e) return fail(error_of(e, "selecting the text"));
            return {};
        }
        // What is selected goes, then the range is added. GTK 4 moves a
        // selection it is asked to set somewhere else, and makes a new one
        // without ever answering the call: the call gets a short time, and
        // the selection read back decides.
        gint n = atspi_text_get_n_selections(t, &e);
        for (gint i = n - 1; !e && i >= 0; --i) atspi_text_remove_selection(t, i, &e);
        if (!e) {
            const auto patience = std::chrono::milliseconds(src_->ctx->timeout_ms());
            src_->ctx->set_timeout(std::min(patience, std::chrono::milliseconds(400)));
            atspi_text_add_selection(t, from, to, &e);
            src_->ctx->set_timeout(patience);
            if (e) {
                Error err = error_of(e, "selecting the text");
                e = nullptr;
                gint start = 0, end = 0;
                if (err.is(errc::timeout) && atspi_text_get_n_selections(t, &e) > 0 && !e) {
                    AtspiRange* r = atspi_text_get_selection(t, 0, &e);
                    if (r) {
                        start = std::min(r->start_offset, r->end_offset);
                        end = std::max(r->start_offset, r->end_offset);
                        g_free(r);
                    }
                }
                if (e) g_error_free(e);
                g_object_unref(t);
                if (start == from && end == to) return {};
                return std::unexpected(err);
            }
        }
        g_object_unref(t);
        if (e) return fail(error_of(e, "selecting the text"));
        return {};
    }

    Result<TextRangePtr> find_text(const std::string& needle, bool backward, bool ignore_case) override {
        auto hay = text(-1);
        if (!hay) return std::unexpected(hay.error());
        if (needle.empty()) return TextRangePtr{};
        std::string h = *hay, n = needle;
        if (ignore_case) {
            std::string lh = text::to_lower(h), ln = text::to_lower(n);
            // Case mapping that changes lengths would shift the offsets.
            if (lh.size() == h.size() && ln.size() == n.size()) {
                h = std::move(lh);
                n = std::move(ln);
            }
        }
        const auto at = backward ? h.rfind(n) : h.find(n);
        if (at == std::string::npos) return TextRangePtr{};
        const auto s = start_ + static_cast<std::int32_t>(bytes_to_chars(*hay, at));
        const auto e = start_ + static_cast<std::int32_t>(bytes_to_chars(*hay, at + n.size()));
        return std::make_shared<AtspiTextRange>(src_, s, e);
    }

    Result<std::vector<Rect>> bounding_rectangles() override {
        Guard g(src_->ctx->mu);
        auto at = place();
        if (!at) return std::unexpected(at.error());
        if (!*at) {
            // Across objects: the box of the first character.
            auto v = src_->view();
            if (!v) return std::unexpected(v.error());
            auto c = v->rich ? v->rich->layout.character(start_) : std::nullopt;
            if (!c) return std::vector<Rect>{};
            *at = Place{v->rich->objects[c->first], c->second, c->second};
        }
        const auto [target, from, to] = **at;
        AtspiText* t = atspi_accessible_get_text_iface(target.get());
        if (!t) return fail("the element has no text", std::string(errc::element_gone));
        GError* e = nullptr;
        AtspiRect* r = atspi_text_get_range_extents(t, from, std::max(to, from + 1), ATSPI_COORD_TYPE_SCREEN, &e);
        g_object_unref(t);
        if (e) return fail(error_of(e, "reading the text's extents"));
        std::vector<Rect> out;
        if (r) {
            if (r->width > 0 && r->height > 0)
                out.push_back(scaled(Rect{static_cast<double>(r->x), static_cast<double>(r->y),
                                          static_cast<double>(to > from ? r->width : 1), static_cast<double>(r->height)},
                                     src_->ctx->scale_of(target.get())));
            g_free(r);
        }
        return out;
    }

    Result<void> replace_text(const std::string& t) override {
        Guard g(src_->ctx->mu);
        // A rich-text field's edits go through the page (typing or paste):
        // its objects' own offsets cannot name a range across them.
        if (src_->maybe_rich()) {
            auto v = src_->view();
            if (!v) return std::unexpected(v.error());
            if (v->rich) return fail("the rich-text field takes no direct edits", std::string(errc::not_supported));
        }
        AtspiEditableText* et = atspi_accessible_get_editable_text_iface(src_->acc.get());
        if (!et) return fail("the element takes no edits of its text", std::string(errc::not_supported));
        GError* e = nullptr;
        gboolean ok = TRUE;
        const std::int32_t from = src_->to_own(start_), to = src_->to_own(end_);
        if (end_ > start_) ok = atspi_editable_text_delete_text(et, from, to, &e);
        // The length is the text's bytes, as the toolkits that take the
        // call read it.
        if (!e && ok && !t.empty())
            ok = atspi_editable_text_insert_text(et, from, t.c_str(), static_cast<gint>(t.size()), &e);
        g_object_unref(et);
        src_->ctx->forget_written(src_->acc.get());
        if (e) return fail(error_of(e, "editing the text"));
        if (!ok) return fail("the field refused the edit", std::string(errc::access_denied));
        end_ = start_ + static_cast<std::int32_t>(text::char_count(t));
        return {};
    }

private:
    // Where the range lies: in the element's own offsets, or in a rich-text
    // field in the deepest object that holds both ends (none when no one
    // object does).
    struct Place {
        Acc object;
        std::int32_t from, to;
    };
    Result<std::optional<Place>> place() {
        const auto own = [&] { return Place{src_->acc, src_->to_own(start_), src_->to_own(end_)}; };
        if (!src_->maybe_rich()) return own();
        auto v = src_->view();
        if (!v) return std::unexpected(v.error());
        if (!v->rich) return own();
        auto span = v->rich->layout.span(start_, end_);
        if (!span) return std::optional<Place>{};
        return Place{v->rich->objects[span->node], span->start, span->end};
    }

    void set(Endpoint which, std::int32_t at) {
        if (which == Endpoint::start) {
            start_ = at;
            if (end_ < start_) end_ = start_;
        } else {
            end_ = at;
            if (start_ > end_) start_ = end_;
        }
    }

    std::shared_ptr<TextSource> src_;
    std::int32_t start_, end_;
};

class AtspiTextInterface final : public TextInterface {
public:
    explicit AtspiTextInterface(std::shared_ptr<TextSource> src) : src_(std::move(src)) {}

    Result<TextRangePtr> document_range() override {
        Guard g(src_->ctx->mu);
        if (src_->maybe_rich()) {
            auto v = src_->view();
            if (!v) return std::unexpected(v.error());
            if (v->rich) return std::make_shared<AtspiTextRange>(src_, 0, v->rich->layout.length());
        }
        if (const std::string* kept = src_->kept_text())
            return std::make_shared<AtspiTextRange>(src_, 0, static_cast<std::int32_t>(text::char_count(*kept)));
        AtspiText* t = atspi_accessible_get_text_iface(src_->acc.get());
        if (!t) return fail("the element has no text", std::string(errc::element_gone));
        GError* e = nullptr;
        gint n = atspi_text_get_character_count(t, &e);
        g_object_unref(t);
        if (e) return fail(error_of(e, "reading the text's length"));
        return std::make_shared<AtspiTextRange>(src_, 0, src_->from_own(n));
    }

    Result<std::vector<TextRangePtr>> selection() override {
        Guard g(src_->ctx->mu);
        if (src_->maybe_rich()) {
            auto v = src_->view();
            if (!v) return std::unexpected(v.error());
            if (v->rich) {
                std::vector<TextRangePtr> out;
                if (auto sel = rich_selection(*v->rich, is_chromium(*src_->ctx, src_->acc.get())))
                    out.push_back(std::make_shared<AtspiTextRange>(src_, sel->first, sel->second));
                return out;
            }
        }
        AtspiText* t = atspi_accessible_get_text_iface(src_->acc.get());
        if (!t) return fail("the element has no text", std::string(errc::element_gone));
        GError* e = nullptr;
        std::vector<TextRangePtr> out;
        gint n = atspi_text_get_n_selections(t, &e);
        const bool chromium = n > 0 && !e && is_chromium(*src_->ctx, src_->acc.get());
        for (gint k = 0; !e && k < n; ++k) {
            AtspiRange* r = atspi_text_get_selection(t, k, &e);
            if (r) {
                if (r->end_offset > r->start_offset) {
                    const auto [from, to] = chromium ? chromium_selection(t, r->start_offset, r->end_offset)
                                                     : std::pair{r->start_offset, r->end_offset};
                    out.push_back(
                        std::make_shared<AtspiTextRange>(src_, src_->from_own(from), src_->from_own(to)));
                }
                g_free(r);
            }
        }
        if (!e && out.empty()) {
            gint caret = atspi_text_get_caret_offset(t, &e);
            if (!e && caret >= 0) {
                const std::int32_t at = src_->from_own(caret);
                out.push_back(std::make_shared<AtspiTextRange>(src_, at, at));
            }
        }
        g_object_unref(t);
        if (e) return fail(error_of(e, "reading the selection"));
        return out;
    }

    // The text between the characters at the top-left and the bottom-right
    // corners of the element's box, to the end of that last line: what a
    // scrolled view shows, not the whole document behind it. Where the
    // program cannot place a point in its text, the whole document stands
    // for what is shown.
    Result<std::vector<TextRangePtr>> visible_ranges() override {
        if (auto shown = shown_range()) return std::vector<TextRangePtr>{*shown};
        auto d = document_range();
        if (!d) return std::unexpected(d.error());
        return std::vector<TextRangePtr>{*d};
    }

private:
    std::optional<TextRangePtr> shown_range() {
        Guard g(src_->ctx->mu);
        // A point in a rich-text field names an offset of one of its
        // objects; the whole field stands for what is shown.
        std::optional<TextSource::View> v;
        if (src_->maybe_rich()) {
            auto read = src_->view();
            if (!read || read->rich) return std::nullopt;
            v = std::move(*read);
        }
        // Chromium finds the offset at a point by measuring the element's
        // characters one by one, each measure itself a walk of its text:
        // for a long text (a 50 KB field) the call keeps the browser busy
        // for many seconds, and every other call to it waits. There the
        // whole text stands for what is shown.
        if (is_chromium(*src_->ctx, src_->acc.get())) {
            if (!v) {
                auto read = src_->view();
                if (!read) return std::nullopt;
                v = std::move(*read);
            }
            if (text::char_count(v->text) > kLongChromiumText) return std::nullopt;
        }
        AtspiContext& ctx = *src_->ctx;
        const std::string key = ctx.listener ? AtspiContext::key_of(src_->acc.get()) : std::string();
        const auto now = std::chrono::steady_clock::now();
        if (!key.empty())
            if (const auto* k = ctx.known.find(key);
                k && k->shown && now >= k->shown_at && now - k->shown_at < AtspiContext::kShownFor) {
                if (k->shown->first < 0) return std::nullopt;
                return std::make_shared<AtspiTextRange>(src_, k->shown->first, k->shown->second);
            }
        const std::uint64_t before = ctx.drops();
        AtspiComponent* c = atspi_accessible_get_component_iface(src_->acc.get());
        if (!c) return std::nullopt;
        GError* e = nullptr;
        AtspiRect* box = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &e);
        g_object_unref(c);
        if (e) g_clear_error(&e);
        if (!box) return std::nullopt;
        const AtspiRect r = *box;
        g_free(box);
        if (r.width <= 2 || r.height <= 2) return std::nullopt;
        AtspiText* t = atspi_accessible_get_text_iface(src_->acc.get());
        if (!t) return std::nullopt;
        const gint first = atspi_text_get_offset_at_point(t, r.x + 1, r.y + 1, ATSPI_COORD_TYPE_SCREEN, &e);
        gint last = e ? -1 : atspi_text_get_offset_at_point(t, r.x + r.width - 2, r.y + r.height - 2,
                                                              ATSPI_COORD_TYPE_SCREEN, &e);
        if (!e && last >= 0) {
            if (::AtspiTextRange* line = atspi_text_get_string_at_offset(t, last, ATSPI_TEXT_GRANULARITY_LINE, &e)) {
                if (!e && line->end_offset > last) last = line->end_offset;
                g_free(line->content);
                g_free(line);
            }
        }
        g_object_unref(t);
        if (e) {
            g_clear_error(&e);
            return std::nullopt;
        }
        // Where no part can be told, the whole text stands, and that
        // answer is kept the same way (as offsets -1, -1).
        const bool none = first < 0 || last <= first;
        if (!key.empty())
            ctx.keep(key, before, [&](AtspiContext::Known& k) {
                k.shown = none ? std::pair{-1, -1} : std::pair{first, last};
                k.shown_at = now;
            });
        if (none) return std::nullopt;
        return std::make_shared<AtspiTextRange>(src_, src_->from_own(first), src_->from_own(last));
    }

    std::shared_ptr<TextSource> src_;
};

}  // namespace

std::shared_ptr<TextInterface> make_text_interface(std::shared_ptr<AtspiContext> ctx, Acc acc) {
    return std::make_shared<AtspiTextInterface>(std::make_shared<TextSource>(TextSource{std::move(ctx), std::move(acc)}));
}

}  // namespace tarnwick::platform::linux_backend
