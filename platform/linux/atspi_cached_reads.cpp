// Conditions on an element's properties, and an element read with its
// subtree into the cache the automation interface asks for: from the
// program's own cache in one call where it keeps one, else element by
// element.
#include <atspi/atspi.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/atspi_element.h"

namespace tarnwick::platform::linux_backend {

// ---------------------------------------------------------------- conditions and bulk reads

Result<bool> matches(Lazy& l, const Condition& c) {
    switch (c.kind) {
        case Condition::Kind::always: return true;
        case Condition::Kind::never: return false;
        case Condition::Kind::property: {
            auto v = l.get(c.property);
            if (!v) return std::unexpected(v.error());
            return *v == c.value;
        }
        case Condition::Kind::and_:
            for (auto& o : c.operands) {
                auto m = matches(l, o);
                if (!m || !*m) return m;
            }
            return true;
        case Condition::Kind::or_:
            for (auto& o : c.operands) {
                auto m = matches(l, o);
                if (!m || *m) return m;
            }
            return false;
        case Condition::Kind::not_: {
            if (c.operands.empty()) return true;
            auto m = matches(l, c.operands[0]);
            if (!m) return m;
            return !*m;
        }
    }
    return false;
}

namespace {

struct Bulk {
    std::shared_ptr<AtspiContext> ctx;
    const CacheRequest* request = nullptr;
    std::size_t visited = 0;
};

// Properties answered from the element's role, name, states and interfaces
// alone, without a call.
bool known_from_info(ElementProperty id, const Info& i) {
    switch (id) {
        case ElementProperty::runtime_id:
        case ElementProperty::role:
        case ElementProperty::is_multi_line:
        case ElementProperty::has_keyboard_focus:
        case ElementProperty::is_keyboard_focusable:
        case ElementProperty::is_enabled:
        case ElementProperty::is_password:
        case ElementProperty::x11_window:
        case ElementProperty::is_offscreen:
        case ElementProperty::value_is_read_only:
        case ElementProperty::expand_collapse_state:
        case ElementProperty::selection_item_is_selected:
        case ElementProperty::is_editable:
        case ElementProperty::is_read_only: return true;
        case ElementProperty::name:
            return !i.name.empty() || !(i.ifaces & if_text) || !is_static_text_role(i.role);
        case ElementProperty::value: return !has_value_interface(i) || is_password(i);
        default: return false;
    }
}

Result<void> fill_cache(Bulk& b, AtspiElement& el, Lazy& l) {
    auto& c = el.cache();
    c.info = l.i;
    for (auto id : b.request->properties) {
        if (!known_from_info(id, l.i)) {
            c.deferred.insert(id);
            continue;
        }
        auto v = l.get(id);
        if (!v) return std::unexpected(v.error());
        c.props[id] = *v;
    }
    for (auto p : b.request->capabilities) {
        c.capabilities_asked.insert(p);
        if (capability_of(l.i, p)) c.capabilities_present.insert(p);
    }
    return {};
}

// Reads the subtree below `a` (its children, recursively when `deep`) into
// `out`, leaving out elements that fail the filter and attaching their kept
// descendants to the nearest kept ancestor.
Result<void> read_below(Bulk& b, AtspiAccessible* a, bool deep, const Condition& filter, std::vector<ElementPtr>& out) {
    auto kids = known_children(*b.ctx, a);
    if (!kids) return std::unexpected(kids.error());
    for (auto& k : *kids) {
        if (++b.visited > max_bulk_elements) return {};
        let_urgent_reads_in(*b.ctx);
        auto info = known_info(*b.ctx, k.get());
        if (!info) {
            if (info.error().is(errc::timeout)) return std::unexpected(info.error());
            continue;  // a child that vanished while being read
        }
        Lazy l{k.get(), *info, {}, b.ctx.get()};
        auto keep = matches(l, filter);
        if (!keep) return std::unexpected(keep.error());
        if (*keep) {
            auto el = std::make_shared<AtspiElement>(b.ctx, k);
            if (auto ok = fill_cache(b, *el, l); !ok) return ok;
            el->cache().children_fetched = true;
            if (deep && !rows_hidden(*info))
                if (auto ok = read_below(b, k.get(), true, filter, el->cache().children); !ok) return ok;
            out.push_back(el);
        } else if (deep && !rows_hidden(*info)) {
            if (auto ok = read_below(b, k.get(), true, filter, out); !ok) return ok;
        }
    }
    return {};
}



// The subtree below `path` from the program's cache (its children,
// recursively when `deep`); elements the cache lacks are read one by one.
Result<void> cached_below(Bulk& b, const Items& items, const std::string& path, bool deep, const Condition& filter,
                          std::vector<ElementPtr>& out);

Result<void> cached_node(Bulk& b, const Items& items, const Item& item, bool deep, const Condition& filter,
                         std::vector<ElementPtr>& out, const std::string& path) {
    if (++b.visited > max_bulk_elements) return {};
    if (item.info.has(ATSPI_STATE_DEFUNCT)) return {};
    Lazy l{item.acc.get(), item.info, {}};
    auto keep = matches(l, filter);
    if (!keep) return std::unexpected(keep.error());
    std::vector<ElementPtr>* into = &out;
    if (*keep) {
        auto el = std::make_shared<AtspiElement>(b.ctx, item.acc);
        if (auto ok = fill_cache(b, *el, l); !ok) return ok;
        el->cache().children_fetched = true;
        out.push_back(el);
        into = &el->cache().children;
        if (!deep) return {};
    } else if (!deep) {
        return {};
    }
    if (rows_hidden(item.info)) return {};
    return cached_below(b, items, path, true, filter, *into);
}

Result<void> cached_below(Bulk& b, const Items& items, const std::string& path, bool deep, const Condition& filter,
                          std::vector<ElementPtr>& out) {
    auto it = items.find(path);
    if (it == items.end()) return {};
    // A program that keeps only some children in its cache (a list that
    // makes its rows on demand): those are read live.
    if (static_cast<std::int32_t>(it->second.children.size()) < std::min(it->second.child_count, 10000))
        return read_below(b, it->second.acc.get(), deep, filter, out);
    for (const auto& child : it->second.children) {
        auto c = items.find(child);
        if (c != items.end()) {
            if (auto ok = cached_node(b, items, c->second, deep, filter, out, child); !ok) return ok;
            continue;
        }
        // A child the cache does not hold (a program that adds elements
        // lazily): read it and its subtree live.
        auto kids = children_of(*b.ctx, it->second.acc.get());
        if (!kids) return std::unexpected(kids.error());
        for (auto& k : *kids) {
            if (path_of(k.get()) != child) continue;
            auto info = read_info(k.get());
            if (!info) break;
            Lazy l{k.get(), *info, {}};
            auto keep = matches(l, filter);
            if (!keep) return std::unexpected(keep.error());
            if (*keep) {
                auto el = std::make_shared<AtspiElement>(b.ctx, k);
                if (auto ok = fill_cache(b, *el, l); !ok) return ok;
                el->cache().children_fetched = true;
                if (deep)
                    if (auto ok = read_below(b, k.get(), true, filter, el->cache().children); !ok) return ok;
                out.push_back(el);
            } else if (deep) {
                if (auto ok = read_below(b, k.get(), true, filter, out); !ok) return ok;
            }
            break;
        }
    }
    return {};
}

}  // namespace

Result<ElementPtr> build_cache(const std::shared_ptr<AtspiContext>& ctx, AtspiElement& e, const CacheRequest& r,
                               TreeScope scope, const Condition& filter) {
    Guard g(ctx->mu);
    ctx->drain();
    auto info = known_info(*ctx, e.acc());
    if (!info) return std::unexpected(info.error());
    Bulk b{ctx, &r, 0};
    auto out = std::make_shared<AtspiElement>(ctx, share(e.acc()));
    Lazy l{e.acc(), *info, {}, ctx.get()};
    if (auto ok = fill_cache(b, *out, l); !ok) return std::unexpected(ok.error());
    const auto s = static_cast<int>(scope);
    if (s & (static_cast<int>(TreeScope::children) | static_cast<int>(TreeScope::descendants))) {
        out->cache().children_fetched = true;
        const bool deep = s & static_cast<int>(TreeScope::descendants);
        // A tree read before whose program reported no change to it since
        // is read again from what was kept, asking the program only about
        // the elements its notices named; the program's whole cache in one
        // call is for a first read, and what it holds is kept.
        if (deep && !kept_below(*ctx, e.acc())) {
            const std::uint64_t before = ctx->drops();
            auto items = program_items(*ctx, e.acc());
            if (!items && items.error().is(errc::timeout)) return std::unexpected(items.error());
            if (items && items->contains(path_of(e.acc()))) {
                if (auto ok = cached_below(b, *items, path_of(e.acc()), true, filter, out->cache().children); !ok)
                    return std::unexpected(ok.error());
                keep_items(*ctx, *items, before);
                return ElementPtr(out);
            }
        }
        if (deep) read_tree_in_bursts(*ctx, e.acc());
        if (auto ok = read_below(b, e.acc(), deep, filter, out->cache().children); !ok)
            return std::unexpected(ok.error());
    }
    return ElementPtr(out);
}

}  // namespace tarnwick::platform::linux_backend
