// The text of an editable rich-text field (a browser's or a mail program's
// composer) as a user reads it: its objects read depth first, each laid out
// as a block or inline, with the map back to the objects that hold it.
#include <atspi/atspi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/rich_text.h"

namespace tarnwick::platform::linux_backend {

namespace {

constexpr std::string_view kObjectChar = "\xEF\xBF\xBC";  // U+FFFC, where a child object stands

// Whether an object of a rich-text field starts a block (a paragraph)
// rather than standing in its line (links, inline spans): by the layout's
// word, else by its role; kept like the object's text.
bool known_block(AtspiContext* ctx, AtspiAccessible* a) {
    const std::string key = ctx && ctx->listener ? AtspiContext::key_of(a) : std::string();
    if (!key.empty())
        if (const auto* kept = ctx->known.find(key); kept && kept->block) return *kept->block;
    const std::uint64_t before = ctx ? ctx->drops() : 0;
    const std::string display = attribute(a, "display");
    bool block = false;
    if (!display.empty()) {
        block = !display.starts_with("inline");
    } else {
        const auto* kept = key.empty() ? nullptr : ctx->known.find(key);
        AtspiRole role = ATSPI_ROLE_INVALID;
        if (kept && kept->info) {
            role = kept->info->role;
        } else {
            GError* e = nullptr;
            role = atspi_accessible_get_role(a, &e);
            if (e) g_clear_error(&e);
        }
        block = !(role == ATSPI_ROLE_LINK || role == ATSPI_ROLE_IMAGE || role == ATSPI_ROLE_STATIC ||
                  role == ATSPI_ROLE_TEXT);
    }
    if (!key.empty()) ctx->keep(key, before, [&](AtspiContext::Known& k) { k.block = block; });
    return block;
}

// The objects standing at the U+FFFC characters of `text`, by offset: a
// browser's rich text has a child object for each of them, in their order,
// so the children are read in one call; where the counts differ, the
// object of each character is asked through the hypertext interface. False
// when the object cannot be read.
bool embedded_objects(AtspiContext* ctx, AtspiAccessible* a, const std::u32string& text,
                      std::vector<std::pair<std::int32_t, Acc>>& out) {
    std::vector<std::int32_t> at;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == U'\uFFFC') at.push_back(static_cast<std::int32_t>(i));
    if (ctx) {
        auto kids = known_children(*ctx, a, true);
        if (!kids) return false;
        if (kids->size() == at.size()) {
            for (std::size_t k = 0; k < at.size(); ++k) out.emplace_back(at[k], (*kids)[k]);
            return true;
        }
    }
    AtspiHypertext* ht = atspi_accessible_get_hypertext_iface(a);
    if (!ht) return true;
    GError* e = nullptr;
    const gint links = atspi_hypertext_get_n_links(ht, &e);
    for (gint k = 0; !e && k < links; ++k) {
        AtspiHyperlink* link = atspi_hypertext_get_link(ht, k, &e);
        if (!link) continue;
        const gint start = e ? -1 : atspi_hyperlink_get_start_index(link, &e);
        AtspiAccessible* child = e ? nullptr : atspi_hyperlink_get_object(link, 0, &e);
        g_object_unref(link);
        if (e || !child) {
            if (child) g_object_unref(child);
            break;
        }
        out.emplace_back(start, Acc(child));
    }
    g_object_unref(ht);
    if (e) {
        g_clear_error(&e);
        return false;
    }
    return true;
}

// Reads one object of a rich-text field and, depth first, the objects its
// text holds; false when the field is too large or deep to be read so.
// Each object's text, layout and children are kept until its program
// reports a change to them: a field read again costs a call only for what
// changed.
bool read_rich_node(AtspiContext* ctx, AtspiAccessible* a, std::u32string own, int depth, std::vector<RichNode>& nodes,
                    std::vector<Acc>& objects, std::size_t& chars_left) {
    constexpr std::size_t kMaxNodes = 5000;
    if (depth > 24 || nodes.size() >= kMaxNodes || own.size() > chars_left) return false;
    chars_left -= own.size();
    const std::size_t at = nodes.size();
    nodes.emplace_back();
    objects.push_back(share(a));
    nodes[at].text = std::move(own);
    nodes[at].block = known_block(ctx, a);
    if (nodes[at].text.find(U'\uFFFC') == std::u32string::npos) return true;
    std::vector<std::pair<std::int32_t, Acc>> embedded;
    if (!embedded_objects(ctx, a, nodes[at].text, embedded)) return false;
    for (auto& [start, child] : embedded) {
        const auto& text = nodes[at].text;
        if (start < 0 || static_cast<std::size_t>(start) >= text.size() || text[static_cast<std::size_t>(start)] != U'\uFFFC')
            continue;
        GError* e = nullptr;
        std::string child_text = known_text(ctx, child.get(), &e);
        if (e) {
            g_clear_error(&e);
            return false;
        }
        const std::size_t index = nodes.size();
        if (!read_rich_node(ctx, child.get(), text::to_u32(child_text), depth + 1, nodes, objects, chars_left))
            return false;
        nodes[at].children[start] = index;
    }
    return true;
}

}  // namespace

namespace {

std::optional<RichView> flattened(AtspiContext* ctx, AtspiAccessible* a, const std::string& own) {
    std::vector<RichNode> nodes;
    std::vector<Acc> objects;
    std::size_t chars_left = 1u << 21;
    if (!read_rich_node(ctx, a, text::to_u32(own), 0, nodes, objects, chars_left)) return std::nullopt;
    auto layout = RichLayout::build(nodes);
    if (!layout) return std::nullopt;
    RichView v{text::from_u32(layout->text()), std::move(*layout), std::move(objects)};
    return v;
}

}  // namespace

std::optional<RichView> rich_view(AtspiContext* ctx, AtspiAccessible* a, const std::string& own) {
    if (own.find(kObjectChar) == std::string::npos) return std::nullopt;
    std::uint64_t states = 0;
    if (ctx) {
        auto i = known_info(*ctx, a);
        if (!i) return std::nullopt;
        states = i->states;
    } else {
        states = states_of(a);
    }
    if (!((states >> ATSPI_STATE_EDITABLE) & 1u)) return std::nullopt;
    return flattened(ctx, a, own);
}

std::optional<std::string> text_with_embedded(AtspiContext* ctx, AtspiAccessible* a, const std::string& own) {
    if (own.find(kObjectChar) == std::string::npos) return std::nullopt;
    auto v = flattened(ctx, a, own);
    if (!v) return std::nullopt;
    return std::move(v->text);
}

}  // namespace tarnwick::platform::linux_backend
