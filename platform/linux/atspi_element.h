// The element the automation interface hands out over AT-SPI, with what it
// keeps of a bulk read (the cache asked for), and what the reads of many
// elements share: the conditions on an element's properties, the read of an
// element with its subtree into that cache, and the search below an element
// (internal to platform/linux).
#pragma once

#include <atspi/atspi.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/result.h"
#include "platform/automation.h"
#include "platform/errors.h"
#include "platform/linux/atspi_context.h"

namespace tarnwick::platform::linux_backend {

// ---------------------------------------------------------------- element

struct CacheData {
    std::map<ElementProperty, PropertyValue> props;
    // Asked-for properties that cost a call of their own each (texts,
    // attributes, extents): read on their first cached read, once, so that
    // a bulk read of thousands of elements makes no call per element for
    // what nobody reads.
    std::set<ElementProperty> deferred;
    std::optional<Info> info;
    std::set<Capability> capabilities_asked;
    std::set<Capability> capabilities_present;
    std::vector<ElementPtr> children;
    bool children_fetched = false;
};

class AtspiElement;

class ElementInterfaces;

class AtspiElement final : public Element, public std::enable_shared_from_this<AtspiElement> {
public:
    AtspiElement(std::shared_ptr<AtspiContext> ctx, Acc acc) : ctx_(std::move(ctx)), acc_(std::move(acc)) {}

    AtspiAccessible* acc() const { return acc_.get(); }
    const std::shared_ptr<AtspiContext>& ctx() const { return ctx_; }
    CacheData& cache() { return cache_; }

    Result<Info> info() {
        Guard g(ctx_->mu);
        ctx_->drain();
        return known_info(*ctx_, acc_.get());
    }

    Result<PropertyValue> current(ElementProperty id) override {
        Guard g(ctx_->mu);
        auto i = info();
        if (!i) return std::unexpected(i.error());
        return read_property(acc_.get(), *i, id, ctx_.get());
    }

    Result<PropertyValue> cached(ElementProperty id) override {
        auto it = cache_.props.find(id);
        if (it != cache_.props.end()) return it->second;
        if (!cache_.deferred.contains(id) || !cache_.info)
            return fail("the property was not cached", std::string(errc::not_cached));
        Guard g(ctx_->mu);
        auto v = read_property(acc_.get(), *cache_.info, id, ctx_.get());
        if (!v) return v;
        cache_.deferred.erase(id);
        cache_.props[id] = *v;
        return v;
    }

    Result<std::vector<ElementPtr>> cached_children() override {
        if (!cache_.children_fetched) return fail("the children were not cached", std::string(errc::not_cached));
        return cache_.children;
    }

    Result<bool> cached_has_capability(Capability id) override {
        if (!cache_.capabilities_asked.contains(id)) return fail("the capability was not cached", std::string(errc::not_cached));
        return cache_.capabilities_present.contains(id);
    }

    Result<bool> has_capability(Capability id) override {
        Guard g(ctx_->mu);
        auto i = info();
        if (!i) return std::unexpected(i.error());
        return capability_of(*i, id);
    }

    Result<std::shared_ptr<ValueInterface>> value_interface() override;
    Result<std::shared_ptr<TextInterface>> text_interface() override;
    Result<std::shared_ptr<ActionInterface>> action_interface() override;

    Result<void> set_focus() override {
        Guard g(ctx_->mu);
        AtspiComponent* c = atspi_accessible_get_component_iface(acc_.get());
        if (!c) return fail("the element cannot take focus", std::string(errc::not_supported));
        GError* e = nullptr;
        gboolean ok = atspi_component_grab_focus(c, &e);
        g_object_unref(c);
        if (e) return fail(error_of(e, "moving the focus"));
        if (!ok) return fail("the element refused the focus", std::string(errc::access_denied));
        return {};
    }

private:
    std::shared_ptr<AtspiContext> ctx_;
    Acc acc_;
    CacheData cache_;
};

// The element of `a`; none for no element.
ElementPtr make_element(const std::shared_ptr<AtspiContext>& ctx, Acc a);
// The element as this backend made it; none for one of another desktop.
AtspiElement* as_atspi(Element& e);

// ---------------------------------------------------------------- conditions and bulk reads

// Properties of one element read at most once while a condition and a
// cache request look at it.
struct Lazy {
    AtspiAccessible* a;
    const Info& i;
    std::map<ElementProperty, PropertyValue> seen;
    AtspiContext* ctx = nullptr;
    Result<PropertyValue> get(ElementProperty id) {
        if (auto it = seen.find(id); it != seen.end()) return it->second;
        auto v = read_property(a, i, id, ctx);
        if (v) seen[id] = *v;
        return v;
    }
};

// Whether the element's properties meet the condition (atspi_cached_reads.cpp).
Result<bool> matches(Lazy& l, const Condition& c);

// The element read into the cache the request asks for, with its children or
// its whole subtree as `scope` says, those that fail `filter` left out
// (atspi_cached_reads.cpp).
Result<ElementPtr> build_cache(const std::shared_ptr<AtspiContext>& ctx, AtspiElement& e, const CacheRequest& r,
                               TreeScope scope, const Condition& filter);

// Elements in scope that match, in document order (atspi_find.cpp).
Result<void> find_in(const std::shared_ptr<AtspiContext>& ctx, AtspiAccessible* a, bool include_self, int depth_left,
                     const Condition& c, std::vector<ElementPtr>& out, std::size_t limit, std::size_t& visited);

}  // namespace tarnwick::platform::linux_backend
