#include "platform/linux/rich_text.h"

#include <algorithm>

namespace tarnwick::platform::linux_backend {

std::optional<RichLayout> RichLayout::build(const std::vector<RichNode>& nodes) {
    if (nodes.empty()) return std::nullopt;
    RichLayout out;
    out.nodes_.resize(nodes.size());
    std::vector<bool> seen(nodes.size(), false);
    bool pending = false;
    if (!out.visit(nodes, 0, seen, pending)) return std::nullopt;
    return out;
}

// A block starts on a line of its own and whatever follows it starts on
// the next line: a line break goes before a block unless the text already
// ends one, and after a block before the next content (even a line break
// of the text itself: a <br> after a block is an empty line).
bool RichLayout::visit(const std::vector<RichNode>& in, std::size_t n, std::vector<bool>& seen, bool& pending) {
    if (n >= in.size() || seen[n]) return false;
    seen[n] = true;
    const RichNode& node = in[n];
    nodes_[n].begin = length();
    auto put = [&](char32_t c, std::optional<std::pair<std::size_t, std::int32_t>> owner) {
        text_.push_back(c);
        owner_.push_back(owner);
    };
    for (std::size_t i = 0; i < node.text.size(); ++i) {
        const auto off = static_cast<std::int32_t>(i);
        Item item;
        const auto child = node.text[i] == U'\uFFFC' ? node.children.find(off) : node.children.end();
        if (child != node.children.end()) {
            if (child->second >= in.size()) return false;
            const bool block = in[child->second].block;
            if ((block || pending) && !text_.empty() && text_.back() != U'\n') put(U'\n', std::nullopt);
            pending = false;
            item.lo = length();
            item.child = child->second;
            if (!visit(in, child->second, seen, pending)) return false;
            item.hi = length();
            if (block) pending = true;
        } else {
            if (pending) put(U'\n', std::nullopt);
            pending = false;
            item.lo = length();
            // An object the field does not show as text (an image) adds nothing.
            if (node.text[i] != U'\uFFFC') put(node.text[i], std::pair{n, off});
            item.hi = length();
        }
        nodes_[n].items.push_back(item);
    }
    nodes_[n].end = length();
    return true;
}

std::int32_t RichLayout::flat_start(std::size_t n, std::int32_t off) const {
    const auto& node = nodes_.at(n);
    if (off < 0) return node.begin;
    if (static_cast<std::size_t>(off) >= node.items.size()) return node.end;
    return node.items[static_cast<std::size_t>(off)].lo;
}

std::int32_t RichLayout::flat_end(std::size_t n, std::int32_t off) const {
    const auto& node = nodes_.at(n);
    if (off <= 0) return node.begin;
    if (static_cast<std::size_t>(off) > node.items.size()) return node.end;
    return node.items[static_cast<std::size_t>(off) - 1].hi;
}

std::optional<std::size_t> RichLayout::child_at(std::size_t n, std::int32_t off) const {
    const auto& node = nodes_.at(n);
    if (off < 0 || static_cast<std::size_t>(off) >= node.items.size()) return std::nullopt;
    return node.items[static_cast<std::size_t>(off)].child;
}

// Node `n`'s own offset for text position `p`: before the first item that
// starts at or after it; none when `p` lies inside a child.
std::optional<std::int32_t> RichLayout::offset_in(std::size_t n, std::int32_t p) const {
    const auto& items = nodes_[n].items;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (p <= items[k].lo) return static_cast<std::int32_t>(k);
        if (p < items[k].hi) {
            if (items[k].child) return std::nullopt;
            return static_cast<std::int32_t>(k);
        }
    }
    return static_cast<std::int32_t>(items.size());
}

std::optional<RichLayout::Span> RichLayout::span(std::int32_t s, std::int32_t e) const {
    if (s < 0 || e < s || e > length()) return std::nullopt;
    std::size_t n = 0;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const auto& item : nodes_[n].items)
            if (item.child && item.lo <= s && e <= item.hi && item.hi > item.lo) {
                n = *item.child;
                deeper = true;
                break;
            }
    }
    auto a = offset_in(n, s), b = offset_in(n, e);
    if (!a || !b) return std::nullopt;
    return Span{n, *a, *b};
}

std::optional<std::pair<std::size_t, std::int32_t>> RichLayout::character(std::int32_t p) const {
    if (owner_.empty()) return std::nullopt;
    const auto size = static_cast<std::int32_t>(owner_.size());
    for (std::int32_t k = std::clamp(p, 0, size); k < size; ++k)
        if (owner_[static_cast<std::size_t>(k)]) return owner_[static_cast<std::size_t>(k)];
    for (std::int32_t k = std::clamp(p, 0, size) - 1; k >= 0; --k)
        if (owner_[static_cast<std::size_t>(k)]) return owner_[static_cast<std::size_t>(k)];
    return std::nullopt;
}

}  // namespace tarnwick::platform::linux_backend
