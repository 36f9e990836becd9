// A rich-text field of a web page (a contenteditable body in Chromium or
// Firefox) is a small tree: each block and link of its content is a child
// object, and stands in its parent's own text as one U+FFFC character.
// A user reads the field as one text: every such character replaced by the
// child's own text, each block on lines of its own, as the page lays it
// out. This is that text and its map back to the objects, so that offsets
// in it can be read from and written to the objects that hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::platform::linux_backend {

struct RichNode {
    // The object's own text, U+FFFC where a child stands.
    std::u32string text;
    // The offset of each child's U+FFFC → the child's index in the list.
    std::map<std::int32_t, std::size_t> children;
    bool block = false;
};

class RichLayout {
public:
    // `nodes[0]` is the field. None when a child index is out of range or
    // a node is reached twice.
    static std::optional<RichLayout> build(const std::vector<RichNode>& nodes);

    const std::u32string& text() const { return text_; }
    std::int32_t length() const { return static_cast<std::int32_t>(text_.size()); }

    // Where the content of item `off` of node `n` starts (the node's end
    // for its end offset).
    std::int32_t flat_start(std::size_t n, std::int32_t off) const;
    // Where the item before offset `off` of node `n` ends (the node's start
    // for offset 0).
    std::int32_t flat_end(std::size_t n, std::int32_t off) const;
    // The child standing at offset `off` of node `n`.
    std::optional<std::size_t> child_at(std::size_t n, std::int32_t off) const;

    struct Span {
        std::size_t node;
        std::int32_t start, end;
    };
    // The deepest node in whose own offsets [s, e) is exactly expressed;
    // none when one end lies inside a child the other end is outside of.
    std::optional<Span> span(std::int32_t s, std::int32_t e) const;
    // The node and own offset of the character at `p`, or of the nearest
    // one after it, else before it (line breaks between blocks belong to
    // no object); none for an empty text.
    std::optional<std::pair<std::size_t, std::int32_t>> character(std::int32_t p) const;

private:
    struct Item {
        std::int32_t lo = 0, hi = 0;
        std::optional<std::size_t> child;
    };
    struct Node {
        std::int32_t begin = 0, end = 0;
        std::vector<Item> items;
    };
    bool visit(const std::vector<RichNode>& in, std::size_t n, std::vector<bool>& seen, bool& pending);
    std::optional<std::int32_t> offset_in(std::size_t n, std::int32_t p) const;

    std::u32string text_;
    std::vector<Node> nodes_;
    // The node and own offset of each character; none for a line break put
    // between blocks.
    std::vector<std::optional<std::pair<std::size_t, std::int32_t>>> owner_;
};

}  // namespace tarnwick::platform::linux_backend
