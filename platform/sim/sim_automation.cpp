// Accessibility tree of the simulated desktop.
#include <algorithm>
#include <functional>
#include <set>

#include "platform/errors.h"
#include "platform/sim/services.h"
#include "platform/sim/utf16.h"

namespace tarnwick::platform::sim {

namespace {

struct Client {
    std::uint32_t connection_ms = default_connection_timeout_ms;
    std::uint32_t transaction_ms = default_transaction_timeout_ms;
};

struct CacheData {
    std::map<ElementProperty, Result<PropertyValue>> props;
    std::map<Capability, bool> capabilities;
    bool children_cached = false;
    std::vector<ElementPtr> children;
};

std::string_view property_op(ElementProperty id) {
    switch (id) {
        case ElementProperty::runtime_id: return "property:runtime_id";
        case ElementProperty::bounding_rectangle: return "property:bounding_rectangle";
        case ElementProperty::process_id: return "property:process_id";
        case ElementProperty::is_multi_line: return "property:is_multi_line";
        case ElementProperty::localized_role: return "property:localized_role";
        case ElementProperty::role: return "property:role";
        case ElementProperty::name: return "property:name";
        case ElementProperty::has_keyboard_focus: return "property:has_keyboard_focus";
        case ElementProperty::is_keyboard_focusable: return "property:is_keyboard_focusable";
        case ElementProperty::is_enabled: return "property:is_enabled";
        case ElementProperty::accessible_id: return "property:accessible_id";
        case ElementProperty::description: return "property:description";
        case ElementProperty::is_password: return "property:is_password";
        case ElementProperty::x11_window: return "property:x11_window";
        case ElementProperty::is_offscreen: return "property:is_offscreen";
        case ElementProperty::toolkit: return "property:toolkit";
        case ElementProperty::value: return "property:value";
        case ElementProperty::value_is_read_only: return "property:value_is_read_only";
        case ElementProperty::expand_collapse_state: return "property:expand_collapse_state";
        case ElementProperty::selection_item_is_selected: return "property:selection_item_is_selected";
        case ElementProperty::is_editable: return "property:is_editable";
        case ElementProperty::is_read_only: return "property:is_read_only";
        case ElementProperty::default_action: return "property:default_action";
        case ElementProperty::aria_role: return "property:aria_role";
        case ElementProperty::max_length: return "property:max_length";
    }
    return "property";
}

bool node_is_editable(const Node& n) {
    if (n.editable) return *n.editable;
    return (n.has_value && !n.read_only) || n.has_text_edit;
}

Error password_error() { return sim_error("the element is a password field", errc::password); }

// The property as the element would report it now (mu held).
Result<PropertyValue> read_property(const State& s, const Node& n, ElementProperty id) REQUIRES(s.mu) {
    switch (id) {
        case ElementProperty::runtime_id: return PropertyValue(std::vector<std::int32_t>{42, n.id});
        case ElementProperty::bounding_rectangle: return PropertyValue(n.rect);
        case ElementProperty::process_id: return PropertyValue(static_cast<std::int32_t>(s.node_pid(n)));
        case ElementProperty::is_multi_line: return PropertyValue(n.multi_line);
        case ElementProperty::role: return PropertyValue(static_cast<std::int32_t>(n.role));
        case ElementProperty::localized_role: return PropertyValue(n.localized_role);
        case ElementProperty::name: return PropertyValue(n.name);
        case ElementProperty::has_keyboard_focus: return PropertyValue(s.focused == n.id || n.focused_state);
        case ElementProperty::is_keyboard_focusable: return PropertyValue(n.focusable);
        case ElementProperty::is_enabled: return PropertyValue(n.enabled);
        case ElementProperty::accessible_id: return PropertyValue(n.accessible_id);
        case ElementProperty::description: return PropertyValue(n.description);
        case ElementProperty::is_password: return PropertyValue(n.password);
        case ElementProperty::x11_window: {
            auto it = s.windows.find(n.window);
            const bool root = it != s.windows.end() && it->second.root == n.id;
            return PropertyValue(static_cast<std::int32_t>(root ? n.window : 0));
        }
        case ElementProperty::is_offscreen: return PropertyValue(n.offscreen);
        case ElementProperty::toolkit: return PropertyValue(n.framework);
        case ElementProperty::value:
            if (!n.has_value) return PropertyValue();
            if (n.password) return std::unexpected(password_error());
            return PropertyValue(to_utf8(n.value));
        case ElementProperty::value_is_read_only:
            if (!n.has_value) return PropertyValue();
            return PropertyValue(n.read_only);
        case ElementProperty::expand_collapse_state:
            if (!n.expand_state) return PropertyValue();
            return PropertyValue(*n.expand_state);
        case ElementProperty::selection_item_is_selected:
            if (!n.selected) return PropertyValue();
            return PropertyValue(*n.selected);
        case ElementProperty::is_editable: return PropertyValue(node_is_editable(n));
        case ElementProperty::is_read_only: return PropertyValue(n.read_only);
        case ElementProperty::default_action: return PropertyValue(n.actions.empty() ? std::string() : n.actions.front());
        case ElementProperty::aria_role: return PropertyValue(n.aria_role);
        case ElementProperty::max_length:
            if (!n.max_length || n.max_length_hidden) return PropertyValue();
            return PropertyValue(*n.max_length);
    }
    return PropertyValue();
}

bool node_has_capability(const Node& n, Capability p) {
    switch (p) {
        case Capability::action: return !n.actions.empty();
        case Capability::value: return n.has_value;
        case Capability::expand_collapse: return n.expand_state.has_value();
        case Capability::selection_item: return n.selected.has_value();
        case Capability::text: return n.has_text;
        case Capability::editable_text: return n.has_text_edit;
    }
    return false;
}

bool matches(const State& s, const Node& n, const Condition& c) REQUIRES(s.mu) {
    switch (c.kind) {
        case Condition::Kind::always: return true;
        case Condition::Kind::never: return false;
        case Condition::Kind::property: {
            auto v = read_property(s, n, c.property);
            return v && *v == c.value;
        }
        case Condition::Kind::and_:
            return std::all_of(c.operands.begin(), c.operands.end(),
                               [&](const Condition& o) REQUIRES(s.mu) { return matches(s, n, o); });
        case Condition::Kind::or_:
            return std::any_of(c.operands.begin(), c.operands.end(),
                               [&](const Condition& o) REQUIRES(s.mu) { return matches(s, n, o); });
        case Condition::Kind::not_: return c.operands.empty() || !matches(s, n, c.operands.front());
    }
    return false;
}

bool has_scope(TreeScope scope, TreeScope part) {
    return (static_cast<std::int32_t>(scope) & static_cast<std::int32_t>(part)) != 0;
}

class SimElement;

struct Ctx {
    std::shared_ptr<State> state;
    std::shared_ptr<Client> client;
};

ElementPtr make_element(const Ctx& ctx, NodeId id, std::shared_ptr<CacheData> cache = nullptr);
NodeId node_of(Element& e);

// What every handle into one element shares: the desktop, the client whose
// time-outs apply, and the element. Calls are checked for the element being
// gone, injected failures and time-outs.
class Bound {
protected:
    Bound(Ctx ctx, NodeId node) : ctx_(std::move(ctx)), node_(node) {}
    Result<void> call(std::string_view op) REQUIRES(ctx_.state->mu) {
        if (auto e = ctx_.state->element_call(node_, op, ctx_.client->transaction_ms)) return fail(std::move(*e));
        return {};
    }
    Ctx ctx_;
    NodeId node_;
};

// ---------------------------------------------------------------- text

class SimTextRange final : public TextRange, Bound {
public:
    SimTextRange(Ctx ctx, NodeId node, std::size_t start, std::size_t end)
        : Bound(std::move(ctx), node), start_(start), end_(end) {}

    NodeId node() const { return node_; }

    Result<TextRangePtr> clone() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:clone"));
        return std::make_shared<SimTextRange>(ctx_, node_, start_, end_);
    }

    Result<void> move_endpoint_by_range(Endpoint mine, TextRange& other, Endpoint theirs) override {
        auto* o = dynamic_cast<SimTextRange*>(&other);
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:move"));
        if (!o || o->node_ != node_) return fail(sim_error("the ranges belong to different documents", errc::invalid_argument));
        const std::size_t pos = theirs == Endpoint::start ? o->start_ : o->end_;
        set_endpoint(mine, pos);
        return {};
    }

    Result<std::int32_t> move_endpoint_by_unit(Endpoint which, TextUnit unit, std::int32_t count) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:move"));
        const std::size_t units = bounds().size() - 1;
        const std::size_t from = which == Endpoint::start ? start_ : end_;
        std::size_t to = from;
        if (unit == TextUnit::character) {
            const auto target = static_cast<std::int64_t>(from) + count;
            to = static_cast<std::size_t>(std::clamp<std::int64_t>(target, 0, static_cast<std::int64_t>(units)));
        } else if (unit == TextUnit::document) {
            to = count > 0 ? units : count < 0 ? 0 : from;
        } else {
            return fail(sim_error("this provider moves only by character or document", errc::not_supported));
        }
        set_endpoint(which, to);
        if (unit == TextUnit::document) return count == 0 || to == from ? 0 : (count > 0 ? 1 : -1);
        return static_cast<std::int32_t>(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from));
    }

    Result<std::string> text(std::int32_t max_units) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:read"));
        const Node& n = *ctx_.state->node(node_);
        if (n.password) return fail(password_error());
        if (n.stale_left > 0 && n.stale_unanswered)
            return fail(sim_error("text:read failed: the application did not answer", errc::timeout));
        std::u16string t = slice();
        if (max_units >= 0) t = std::u16string(cut_units(t, static_cast<std::size_t>(max_units)));
        return to_utf8(t);
    }

    Result<void> select() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:select"));
        Node& n = *ctx_.state->node(node_);
        auto b = bounds();
        clamp(b.size() - 1);
        n.anchor = ctx_.state->doc_to_basis(n, b[start_]);
        n.caret = ctx_.state->doc_to_basis(n, b[end_]);
        if (n.late_carets_left > 0) {
            --n.late_carets_left;
            n.anchor = n.caret = std::min(n.paste_end, n.value.size());
        }
        return {};
    }

    Result<TextRangePtr> find_text(const std::string& needle, bool backward, bool ignore_case) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:find"));
        const Node& n = *ctx_.state->node(node_);
        if (n.password) return fail(password_error());
        auto b = bounds();
        clamp(b.size() - 1);
        const std::u16string doc = ctx_.state->doc_text(n);
        std::u16string hay = doc.substr(b[start_], b[end_] - b[start_]);
        std::u16string nee = to_utf16(needle);
        if (nee.empty()) return TextRangePtr{};
        if (ignore_case) {
            auto fold = [](std::u16string& s) {
                for (auto& c : s)
                    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
            };
            fold(hay);
            fold(nee);
        }
        const auto pos = backward ? hay.rfind(nee) : hay.find(nee);
        if (pos == std::u16string::npos) return TextRangePtr{};
        const std::size_t from = b[start_] + pos, to = from + nee.size();
        // Widen to whole units.
        std::size_t us = 0, ue = 0;
        while (us + 1 < b.size() && b[us + 1] <= from) ++us;
        ue = us;
        while (ue < b.size() - 1 && b[ue] < to) ++ue;
        return std::make_shared<SimTextRange>(ctx_, node_, us, ue);
    }

    Result<std::vector<Rect>> bounding_rectangles() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:rects"));
        const Node& n = *ctx_.state->node(node_);
        std::vector<Rect> out;
        if (n.offscreen || start_ == end_) return out;
        // Monospaced layout: 8 px per unit, 16 px per line.
        auto b = bounds();
        clamp(b.size() - 1);
        const std::u16string doc = ctx_.state->doc_text(n);
        std::size_t line = 0, col = 0, seg_start_col = 0;
        bool in_seg = false;
        for (std::size_t u = 0; u < end_; ++u) {
            const bool newline = doc[b[u]] == u'\n' || doc[b[u]] == u'\r';
            if (u >= start_ && !newline && !in_seg) {
                in_seg = true;
                seg_start_col = col;
            }
            if (newline) {
                if (in_seg) out.push_back(Rect{n.rect.x + 8.0 * seg_start_col, n.rect.y + 16.0 * line, 8.0 * (col - seg_start_col), 16});
                in_seg = false;
                if (doc[b[u]] == u'\n') {
                    ++line;
                    col = 0;
                }
                continue;
            }
            ++col;
        }
        if (in_seg) out.push_back(Rect{n.rect.x + 8.0 * seg_start_col, n.rect.y + 16.0 * line, 8.0 * (col - seg_start_col), 16});
        return out;
    }

    Result<void> replace_text(const std::string& text) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:replace"));
        Node& n = *ctx_.state->node(node_);
        // Only a value shown as it is takes the edit.
        if (n.framework.empty() || !n.has_value || !n.has_text_edit || n.text_override || n.strip_cr)
            return fail(sim_error("the element takes no edits of its text", errc::not_supported));
        if (n.read_only || n.password || !n.enabled) return fail(sim_error("the field refused the edit", errc::access_denied));
        if (n.ignore_edits) return {};
        auto b = bounds();
        clamp(b.size() - 1);
        const std::u16string t = to_utf16(text);
        n.value.replace(b[start_], b[end_] - b[start_], t);
        const std::size_t from = b[start_] + t.size();
        // The range covers the new text, counted in units again.
        auto nb = bounds();
        end_ = start_;
        while (end_ + 1 < nb.size() && nb[end_] < from) ++end_;
        return {};
    }

private:
    std::vector<std::size_t> bounds() const REQUIRES(ctx_.state->mu) {
        return ctx_.state->unit_bounds(*ctx_.state->node(node_));
    }
    void clamp(std::size_t units) {
        start_ = std::min(start_, units);
        end_ = std::min(end_, units);
    }
    void set_endpoint(Endpoint which, std::size_t pos) {
        if (which == Endpoint::start) {
            start_ = pos;
            if (end_ < start_) end_ = start_;
        } else {
            end_ = pos;
            if (start_ > end_) start_ = end_;
        }
    }
    std::u16string slice() REQUIRES(ctx_.state->mu) {
        auto b = bounds();
        clamp(b.size() - 1);
        return ctx_.state->doc_text(*ctx_.state->node(node_)).substr(b[start_], b[end_] - b[start_]);
    }

    std::size_t start_, end_;  // in units
};

class SimTextInterface final : public TextInterface, Bound {
public:
    SimTextInterface(Ctx ctx, NodeId node) : Bound(std::move(ctx), node) {}

    Result<TextRangePtr> document_range() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:document"));
        const auto units = ctx_.state->unit_bounds(*ctx_.state->node(node_)).size() - 1;
        return std::make_shared<SimTextRange>(ctx_, node_, 0, units);
    }

    Result<std::vector<TextRangePtr>> selection() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:selection"));
        const Node& n = *ctx_.state->node(node_);
        const auto b = ctx_.state->unit_bounds(n);
        auto to_unit = [&](std::size_t basis_offset) REQUIRES(ctx_.state->mu) {
            const std::size_t doc = ctx_.state->basis_to_doc(n, basis_offset);
            return static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), doc) - b.begin());
        };
        const std::size_t lo = std::min(n.anchor, n.caret), hi = std::max(n.anchor, n.caret);
        std::vector<TextRangePtr> out;
        if (!n.no_selection) out.push_back(std::make_shared<SimTextRange>(ctx_, node_, to_unit(lo), to_unit(hi)));
        return out;
    }

    Result<std::vector<TextRangePtr>> visible_ranges() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("text:visible"));
        const Node& n = *ctx_.state->node(node_);
        const auto units = ctx_.state->unit_bounds(n).size() - 1;
        std::vector<TextRangePtr> out;
        if (n.offscreen) return out;
        if (n.visible_units.empty()) {
            out.push_back(std::make_shared<SimTextRange>(ctx_, node_, 0, units));
        } else {
            for (auto [s, e] : n.visible_units)
                out.push_back(std::make_shared<SimTextRange>(ctx_, node_, std::min(s, units), std::min(e, units)));
        }
        return out;
    }
};

// ---------------------------------------------------------------- patterns

class SimValueInterface final : public ValueInterface, Bound {
public:
    SimValueInterface(Ctx ctx, NodeId node) : Bound(std::move(ctx), node) {}
    Result<std::string> value() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("value:read"));
        Node& n = *ctx_.state->node(node_);
        if (n.password) return fail(password_error());
        if (n.stale_left > 0) {
            --n.stale_left;
            if (n.stale_unanswered)
                return fail(sim_error("value:read failed: the application did not answer", errc::timeout));
            return to_utf8(n.stale_value);
        }
        return to_utf8(n.value);
    }
    Result<bool> is_read_only() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("value:read_only"));
        return ctx_.state->node(node_)->read_only;
    }
    Result<void> set_value(const std::string& text) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("value:set"));
        Node& n = *ctx_.state->node(node_);
        if (n.read_only || !n.enabled) return fail(sim_error("the element is read-only", errc::access_denied));
        if (n.ignore_edits) return {};
        const std::u16string next = to_utf16(text);
        if (n.stale_reads > 0) {
            n.stale_value = n.stale_midway ? next.substr(0, next.size() / 2) : n.value;
            n.stale_left = n.stale_reads;
        }
        n.value = next;
        n.caret = n.anchor = n.value.size();
        return {};
    }
};

// What pressing an element does (mu held): counted, and a toggle flips.
Result<void> press(Node& n) {
    if (!n.enabled) return fail(sim_error("the element is disabled", errc::access_denied));
    ++n.action_count;
    if (n.expand_state) {
        n.expand_state = *n.expand_state == static_cast<std::int32_t>(ExpandState::collapsed)
                             ? static_cast<std::int32_t>(ExpandState::expanded)
                             : static_cast<std::int32_t>(ExpandState::collapsed);
    }
    return {};
}

class SimActionInterface final : public ActionInterface, Bound {
public:
    SimActionInterface(Ctx ctx, NodeId node) : Bound(std::move(ctx), node) {}
    Result<std::string> default_action() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("action:name"));
        return ctx_.state->node(node_)->actions.front();
    }
    Result<void> do_default_action() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("action:do"));
        return press(*ctx_.state->node(node_));
    }
};

// ---------------------------------------------------------------- elements

class SimElement final : public Element, Bound {
public:
    SimElement(Ctx ctx, NodeId node, std::shared_ptr<CacheData> cache)
        : Bound(std::move(ctx), node), cache_(std::move(cache)) {}

    NodeId node() const { return node_; }

    Result<PropertyValue> current(ElementProperty id) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call(property_op(id)));
        return read_property(*ctx_.state, *ctx_.state->node(node_), id);
    }

    Result<PropertyValue> cached(ElementProperty id) override {
        if (!cache_) return fail(sim_error("the element was not fetched with a cache request", errc::not_cached));
        auto it = cache_->props.find(id);
        if (it == cache_->props.end()) return fail(sim_error("the property was not in the cache request", errc::not_cached));
        return it->second;
    }

    Result<std::vector<ElementPtr>> cached_children() override {
        if (!cache_ || !cache_->children_cached)
            return fail(sim_error("the children were not in the cache request", errc::not_cached));
        return cache_->children;
    }

    Result<bool> cached_has_capability(Capability id) override {
        if (!cache_) return fail(sim_error("the element was not fetched with a cache request", errc::not_cached));
        auto it = cache_->capabilities.find(id);
        if (it == cache_->capabilities.end()) return fail(sim_error("the pattern was not in the cache request", errc::not_cached));
        return it->second;
    }

    Result<bool> has_capability(Capability id) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("pattern"));
        return node_has_capability(*ctx_.state->node(node_), id);
    }

    Result<std::shared_ptr<ValueInterface>> value_interface() override {
        TW_TRY(pattern(Capability::value, "pattern:value"));
        return std::make_shared<SimValueInterface>(ctx_, node_);
    }
    Result<std::shared_ptr<TextInterface>> text_interface() override {
        TW_TRY(pattern(Capability::text, "pattern:text"));
        return std::make_shared<SimTextInterface>(ctx_, node_);
    }
    Result<std::shared_ptr<ActionInterface>> action_interface() override {
        TW_TRY(pattern(Capability::action, "pattern:action"));
        return std::make_shared<SimActionInterface>(ctx_, node_);
    }

    Result<void> set_focus() override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call("set_focus"));
        State& s = *ctx_.state;
        s.mu.assert_held();  // the same mutex, by another name
        Node& n = *s.node(node_);
        if (!n.enabled) return fail(sim_error("the element is disabled", errc::access_denied));
        s.focused = node_;
        s.activate(n.window);
        return {};
    }

private:
    Result<void> pattern(Capability id, std::string_view op) {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(call(op));
        if (!node_has_capability(*ctx_.state->node(node_), id))
            return fail(sim_error("the element does not support the pattern", errc::not_supported));
        return {};
    }

    std::shared_ptr<CacheData> cache_;
};

ElementPtr make_element(const Ctx& ctx, NodeId id, std::shared_ptr<CacheData> cache) {
    return std::make_shared<SimElement>(ctx, id, std::move(cache));
}

NodeId node_of(Element& e) {
    auto* s = dynamic_cast<SimElement*>(&e);
    return s ? s->node() : no_node;
}

// Nodes in scope of root, in document order (mu held).
std::vector<NodeId> in_scope(const State& s, NodeId root, TreeScope scope) REQUIRES(s.mu) {
    std::vector<NodeId> out;
    if (has_scope(scope, TreeScope::element)) out.push_back(root);
    const Node* n = s.node(root);
    if (!n) return out;
    if (has_scope(scope, TreeScope::descendants)) {
        s.preorder(root, false, out);
    } else if (has_scope(scope, TreeScope::children)) {
        for (NodeId c : n->children)
            if (const Node* cn = s.node(c); cn && cn->alive && !s.hidden(*cn)) out.push_back(c);
    }
    return out;
}

// One bulk fetch of the request's properties for the nodes in scope.
Result<std::vector<std::shared_ptr<CacheData>>> fetch(const Ctx& ctx, const std::vector<NodeId>& ids, const CacheRequest& req,
                                                      std::string_view op) REQUIRES(ctx.state->mu) {
    State& s = *ctx.state;
    s.mu.assert_held();  // the same mutex, by another name
    std::uint64_t cost = 0;
    for (NodeId id : ids) {
        const Node* n = s.node(id);
        if (!n || !n->alive) return fail(sim_error("the element is no longer available", errc::element_gone));
        for (const std::string& key : {std::string(op), std::string("*")}) {
            if (auto it = n->fail.find(key); it != n->fail.end()) {
                if (it->second == errc::timeout) s.pass(ctx.client->transaction_ms);
                return fail(sim_error(std::string(op) + " failed: " + it->second, it->second));
            }
        }
        cost += n->cost_ms;
    }
    if (auto code = s.injected_failure(op)) {
        if (*code == errc::timeout) s.pass(ctx.client->transaction_ms);
        return fail(sim_error(std::string(op) + " failed: " + *code, *code));
    }
    if (cost > ctx.client->transaction_ms) {
        s.pass(ctx.client->transaction_ms);
        return fail(sim_error(std::string(op) + " failed: the application did not answer in time", errc::timeout));
    }
    s.pass(cost);
    std::vector<std::shared_ptr<CacheData>> out;
    for (NodeId id : ids) {
        auto data = std::make_shared<CacheData>();
        const Node& n = *s.node(id);
        for (ElementProperty p : req.properties) data->props.emplace(p, read_property(s, n, p));
        for (Capability p : req.capabilities) data->capabilities[p] = node_has_capability(n, p);
        out.push_back(std::move(data));
    }
    return out;
}

// ---------------------------------------------------------------- walker

class SimTreeWalker final : public TreeWalker {
public:
    SimTreeWalker(Ctx ctx, TreeView view) : ctx_(std::move(ctx)), view_(view) {}

    Result<ElementPtr> parent(Element& e) override {
        MutexLock lock(ctx_.state->mu);
        NodeId id = TW_TRY(step_start(e));
        NodeId p = view_parent(id);
        return p == no_node ? ElementPtr{} : make_element(ctx_, p);
    }
    Result<ElementPtr> first_child(Element& e) override {
        MutexLock lock(ctx_.state->mu);
        NodeId id = TW_TRY(step_start(e));
        auto kids = view_children(id);
        return kids.empty() ? ElementPtr{} : make_element(ctx_, kids.front());
    }
    Result<ElementPtr> next_sibling(Element& e) override { return sibling(e, +1); }
    Result<ElementPtr> previous_sibling(Element& e) override { return sibling(e, -1); }

    Result<ElementPtr> parent_build_cache(Element& e, const CacheRequest& request) override {
        MutexLock lock(ctx_.state->mu);
        NodeId id = TW_TRY(step_start(e));
        NodeId p = view_parent(id);
        if (p == no_node) return ElementPtr{};
        auto data = TW_TRY(fetch(ctx_, {p}, request, "build_cache"));
        return make_element(ctx_, p, data.front());
    }

private:
    Result<NodeId> step_start(Element& e) REQUIRES(ctx_.state->mu) {
        NodeId id = node_of(e);
        if (auto err = ctx_.state->element_call(id, "walker", ctx_.client->transaction_ms)) return fail(std::move(*err));
        return id;
    }
    bool in_view(const Node& n) const { return n.alive && (view_ == TreeView::raw || n.control_view); }
    NodeId view_parent(NodeId id) const REQUIRES(ctx_.state->mu) {
        const State& s = *ctx_.state;
        s.mu.assert_held();  // the same mutex, by another name
        const Node* n = s.node(id);
        for (NodeId p = n ? n->parent : no_node; p != no_node;) {
            const Node* pn = s.node(p);
            if (!pn) return no_node;
            if (in_view(*pn)) return p;
            p = pn->parent;
        }
        return no_node;
    }
    std::vector<NodeId> view_children(NodeId id) const REQUIRES(ctx_.state->mu) {
        std::vector<NodeId> out;
        const Node* n = ctx_.state->node(id);
        if (!n) return out;
        for (NodeId c : n->children) {
            const Node* cn = ctx_.state->node(c);
            if (!cn || !cn->alive || ctx_.state->hidden(*cn)) continue;
            if (in_view(*cn)) {
                out.push_back(c);
            } else {
                auto inner = view_children(c);
                out.insert(out.end(), inner.begin(), inner.end());
            }
        }
        return out;
    }
    Result<ElementPtr> sibling(Element& e, int dir) {
        MutexLock lock(ctx_.state->mu);
        NodeId id = TW_TRY(step_start(e));
        NodeId p = view_parent(id);
        if (p == no_node) return ElementPtr{};
        auto kids = view_children(p);
        auto it = std::find(kids.begin(), kids.end(), id);
        if (it == kids.end()) return ElementPtr{};
        if (dir > 0) return it + 1 == kids.end() ? ElementPtr{} : make_element(ctx_, *(it + 1));
        return it == kids.begin() ? ElementPtr{} : make_element(ctx_, *(it - 1));
    }

    Ctx ctx_;
    TreeView view_;
};

// ---------------------------------------------------------------- client

class SimAutomation final : public Automation {
public:
    explicit SimAutomation(Ctx ctx) : ctx_(std::move(ctx)) {}

    Result<ElementPtr> focused_element() override {
        MutexLock lock(ctx_.state->mu);
        State& s = *ctx_.state;
        s.mu.assert_held();  // the same mutex, by another name
        TW_TRY(global("focused_element", ctx_.client->connection_ms));
        const Node* n = s.node(s.focused);
        if (!n || !n->alive) return fail(sim_error("no element has keyboard focus", errc::not_found));
        // Focus inside a tree that is not built yet shows as the bare window element.
        NodeId id = s.focused;
        if (s.hidden(*n)) id = s.windows.at(n->window).root;
        if (auto e = s.element_call(id, "focused_element", ctx_.client->connection_ms)) return fail(std::move(*e));
        return make_element(ctx_, id);
    }

    Result<ElementPtr> element_from_window(WindowHandle w) override {
        MutexLock lock(ctx_.state->mu);
        State& s = *ctx_.state;
        s.mu.assert_held();  // the same mutex, by another name
        Window* win = s.window(w);
        if (!win) return fail(sim_error("no such window", errc::element_gone));
        if (auto e = s.element_call(win->root, "element_from_window", ctx_.client->connection_ms)) return fail(std::move(*e));
        return make_element(ctx_, win->root);
    }

    Result<ElementPtr> element_from_point(std::int32_t x, std::int32_t y) override {
        MutexLock lock(ctx_.state->mu);
        State& s = *ctx_.state;
        s.mu.assert_held();  // the same mutex, by another name
        TW_TRY(global("element_from_point", ctx_.client->connection_ms));
        for (WindowHandle w : s.z_order) {
            const Window& win = s.windows.at(w);
            if (!win.visible || !win.rect.contains(x, y)) continue;
            NodeId hit = deepest_at(win.root, x, y);
            if (hit == no_node) hit = win.root;
            if (auto e = s.element_call(hit, "element_from_point", ctx_.client->transaction_ms)) return fail(std::move(*e));
            return make_element(ctx_, hit);
        }
        return make_element(ctx_, desktop_root);
    }

    Result<std::vector<ElementPtr>> find_all(Element& root, TreeScope scope, const Condition& condition) override {
        MutexLock lock(ctx_.state->mu);
        auto ids = TW_TRY(find(root, scope, condition, false));
        std::vector<ElementPtr> out;
        for (NodeId id : ids) out.push_back(make_element(ctx_, id));
        return out;
    }

    Result<std::vector<ElementPtr>> find_all_build_cache(Element& root, TreeScope scope, const Condition& condition,
                                                         const CacheRequest& request) override {
        MutexLock lock(ctx_.state->mu);
        auto ids = TW_TRY(find(root, scope, condition, false));
        auto data = TW_TRY(fetch(ctx_, ids, request, "build_cache"));
        std::vector<ElementPtr> out;
        for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(make_element(ctx_, ids[i], data[i]));
        return out;
    }

    Result<ElementPtr> find_first(Element& root, TreeScope scope, const Condition& condition) override {
        MutexLock lock(ctx_.state->mu);
        auto ids = TW_TRY(find(root, scope, condition, true));
        return ids.empty() ? ElementPtr{} : make_element(ctx_, ids.front());
    }

    Result<ElementPtr> find_first_build_cache(Element& root, TreeScope scope, const Condition& condition,
                                              const CacheRequest& request) override {
        MutexLock lock(ctx_.state->mu);
        auto ids = TW_TRY(find(root, scope, condition, true));
        if (ids.empty()) return ElementPtr{};
        auto data = TW_TRY(fetch(ctx_, ids, request, "build_cache"));
        return make_element(ctx_, ids.front(), data.front());
    }

    Result<ElementPtr> build_updated_cache(Element& e, const CacheRequest& request) override {
        MutexLock lock(ctx_.state->mu);
        State& s = *ctx_.state;
        s.mu.assert_held();  // the same mutex, by another name
        const NodeId root = node_of(e);
        const Node* rn = s.node(root);
        if (!rn || !rn->alive) return fail(sim_error("the element is no longer available", errc::element_gone));
        auto ids = in_scope(s, root, request.scope);
        if (!has_scope(request.scope, TreeScope::element)) ids.insert(ids.begin(), root);
        auto data = TW_TRY(fetch(ctx_, ids, request, "build_cache"));
        std::map<NodeId, std::shared_ptr<CacheData>> by_node;
        for (std::size_t i = 0; i < ids.size(); ++i) by_node[ids[i]] = data[i];
        const bool deep = has_scope(request.scope, TreeScope::descendants);
        const bool children = deep || has_scope(request.scope, TreeScope::children);
        // Children of each kept element: the kept elements below it, looking
        // through elements the filter left out.
        std::map<NodeId, ElementPtr> made;
        std::function<ElementPtr(NodeId)> element_for = [&](NodeId id) -> ElementPtr {
            if (auto it = made.find(id); it != made.end()) return it->second;
            auto el = make_element(ctx_, id, by_node[id]);
            made[id] = el;
            return el;
        };
        std::function<void(NodeId, std::vector<ElementPtr>&)> kept_below = [&](NodeId id, std::vector<ElementPtr>& out)
            REQUIRES(s.mu) {
            for (NodeId c : s.node(id)->children) {
                const Node* cn = s.node(c);
                if (!cn || !cn->alive || s.hidden(*cn)) continue;
                if (matches(s, *cn, request.filter)) out.push_back(element_for(c));
                else if (deep) kept_below(c, out);
            }
        };
        for (NodeId id : ids) {
            auto& d = *by_node[id];
            const bool is_root = id == root;
            if ((is_root && children) || (!is_root && deep)) {
                d.children_cached = true;
                kept_below(id, d.children);
            }
        }
        return element_for(root);
    }

    Result<bool> compare_elements(Element& a, Element& b) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(global("compare", ctx_.client->transaction_ms));
        const NodeId na = node_of(a), nb = node_of(b);
        return na != no_node && na == nb;
    }

    Result<std::unique_ptr<TreeWalker>> tree_walker(TreeView view) override {
        MutexLock lock(ctx_.state->mu);
        TW_TRY(global("tree_walker", ctx_.client->transaction_ms));
        return std::unique_ptr<TreeWalker>(std::make_unique<SimTreeWalker>(ctx_, view));
    }

private:
    Result<void> global(std::string_view op, std::uint32_t timeout_ms) REQUIRES(ctx_.state->mu) {
        if (auto code = ctx_.state->injected_failure(op)) {
            if (*code == errc::timeout) ctx_.state->pass(timeout_ms);
            return fail(sim_error(std::string(op) + " failed: " + *code, *code));
        }
        return {};
    }

    Result<std::vector<NodeId>> find(Element& root, TreeScope scope, const Condition& condition, bool first_only)
        REQUIRES(ctx_.state->mu) {
        State& s = *ctx_.state;
        s.mu.assert_held();  // the same mutex, by another name
        const NodeId id = node_of(root);
        if (auto e = s.element_call(id, "find_all", ctx_.client->transaction_ms)) return fail(std::move(*e));
        std::vector<NodeId> out;
        for (NodeId n : in_scope(s, id, scope)) {
            if (matches(s, *s.node(n), condition)) {
                out.push_back(n);
                if (first_only) break;
            }
        }
        return out;
    }

    NodeId deepest_at(NodeId id, std::int32_t x, std::int32_t y) const REQUIRES(ctx_.state->mu) {
        const Node* n = ctx_.state->node(id);
        if (!n || !n->alive || n->offscreen || ctx_.state->hidden(*n) || !n->rect.contains(x, y)) return no_node;
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            if (NodeId hit = deepest_at(*it, x, y); hit != no_node) return hit;
        return id;
    }

    Ctx ctx_;
};

class SimAutomationFactory final : public AutomationFactory {
public:
    explicit SimAutomationFactory(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Result<std::shared_ptr<Automation>> create_automation(const AutomationOptions& options) override {
        MutexLock lock(state_->mu);
        if (auto code = state_->injected_failure("create_automation"))
            return fail(sim_error("the automation client could not be created: " + *code, *code));
        auto client = std::make_shared<Client>();
        if (options.connection_timeout) client->connection_ms = static_cast<std::uint32_t>(options.connection_timeout->count());
        if (options.transaction_timeout) client->transaction_ms = static_cast<std::uint32_t>(options.transaction_timeout->count());
        return std::shared_ptr<Automation>(std::make_shared<SimAutomation>(Ctx{state_, client}));
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<AutomationFactory> make_automation_factory(std::shared_ptr<State> s) {
    return std::make_shared<SimAutomationFactory>(std::move(s));
}

}  // namespace tarnwick::platform::sim
