// The automation client over AT-SPI: the focused element, the element of a
// window or at a point, searches and cache requests handed to the readers
// of the other atspi_*.cpp files, the tree walker, and the connection to
// the session's accessibility bus.
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/atspi_element.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex_variants.h"
#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/element_memo.h"
#include "platform/linux/extents_scale.h"
#include "platform/linux/frame_memo.h"
#include "platform/linux/proc.h"
#include "platform/linux/rich_text.h"
#include "platform/linux/text_offsets.h"
#include "platform/linux/typing_notices.h"

namespace tarnwick::platform::linux_backend {

namespace {

// ---------------------------------------------------------------- walker and client

class AtspiWalker final : public TreeWalker {
public:
    explicit AtspiWalker(std::shared_ptr<AtspiContext> ctx) : ctx_(std::move(ctx)) {}

    Result<ElementPtr> parent(Element& e) override {
        auto* a = as_atspi(e);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        const std::string key = ctx_->listener ? AtspiContext::key_of(a->acc()) : std::string();
        if (!key.empty()) {
            ctx_->drain();
            if (const auto* k = ctx_->known.find(key); k && k->parent) return make_element(ctx_, *k->parent);
        }
        const std::uint64_t before = ctx_->drops();
        GError* err = nullptr;
        Acc p(atspi_accessible_get_parent(a->acc(), &err));
        if (err) return fail(error_of(err, "reading the parent"));
        if (!key.empty() && p) ctx_->keep(key, before, [&](AtspiContext::Known& k) { k.parent = p; });
        return make_element(ctx_, p);
    }
    Result<ElementPtr> first_child(Element& e) override { return child_at(e, 0); }
    Result<ElementPtr> next_sibling(Element& e) override { return sibling(e, 1); }
    Result<ElementPtr> previous_sibling(Element& e) override { return sibling(e, -1); }
    Result<ElementPtr> parent_build_cache(Element& e, const CacheRequest& request) override {
        auto p = parent(e);
        if (!p || !*p) return p;
        auto* a = as_atspi(**p);
        return build_cache(ctx_, *a, request, TreeScope::element, Condition::true_condition());
    }

private:
    Result<ElementPtr> child_at(Element& e, int index) {
        auto* a = as_atspi(e);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        GError* err = nullptr;
        gint n = atspi_accessible_get_child_count(a->acc(), &err);
        if (err) return fail(error_of(err, "reading the children"));
        if (index < 0 || index >= n) return ElementPtr{};
        Acc c(atspi_accessible_get_child_at_index(a->acc(), index, &err));
        if (err) return fail(error_of(err, "reading a child"));
        return make_element(ctx_, c);
    }

    Result<ElementPtr> sibling(Element& e, int step) {
        auto* a = as_atspi(e);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        GError* err = nullptr;
        gint idx = atspi_accessible_get_index_in_parent(a->acc(), &err);
        if (err) return fail(error_of(err, "reading the position"));
        Acc p(atspi_accessible_get_parent(a->acc(), &err));
        if (err) return fail(error_of(err, "reading the parent"));
        if (!p || idx < 0) return ElementPtr{};
        gint n = atspi_accessible_get_child_count(p.get(), &err);
        if (err) return fail(error_of(err, "reading the children"));
        const gint want = idx + step;
        if (want < 0 || want >= n) return ElementPtr{};
        Acc c(atspi_accessible_get_child_at_index(p.get(), want, &err));
        if (err) return fail(error_of(err, "reading a sibling"));
        return make_element(ctx_, c);
    }

    std::shared_ptr<AtspiContext> ctx_;
};

class AtspiClient final : public Automation {
public:
    AtspiClient(std::shared_ptr<AtspiContext> ctx, WindowLookup windows)
        : ctx_(std::move(ctx)), windows_(std::move(windows)) {}

    Result<ElementPtr> focused_element() override {
        Guard g(ctx_->mu);
        ctx_->drain();
        Acc frame;
        if (windows_.foreground) {
            WindowHandle w = windows_.foreground();
            if (w == no_window) return fail("no window has the focus", std::string(errc::no_foreground));
            auto f = frame_for(*ctx_, windows_, w);
            if (!f) return std::unexpected(f.error());
            frame = *f;
        } else {
            frame = active_frame(*ctx_);
            if (!frame) return fail("no window is active", std::string(errc::no_foreground));
        }
        Acc focus = focused_in(*ctx_, frame.get());
        return make_element(ctx_, focus ? focus : frame);
    }

    std::optional<std::uint64_t> change_stamp(WindowHandle w) override {
        Guard g(ctx_->mu);
        if (!ctx_->listener) return std::nullopt;
        ctx_->drain();
        // Only the program is needed: a frame matched before is taken as it
        // is (the reads that follow check it again), which keeps an
        // unchanged window's cycle to a few local steps.
        AtspiAccessible* frame = nullptr;
        Acc matched;
        if (auto it = ctx_->frame_of_window.find(w); it != ctx_->frame_of_window.end()) {
            frame = it->second;
        } else {
            auto f = frame_for(*ctx_, windows_, w);
            if (!f) return std::nullopt;
            matched = *f;
            frame = matched.get();
        }
        auto* obj = reinterpret_cast<AtspiObject*>(frame);
        if (!obj->app || !obj->app->bus_name) return std::nullopt;
        return ctx_->stamp_of(obj->app->bus_name);
    }

    std::optional<std::uint64_t> change_stamp_beyond_typing(WindowHandle w) override {
        Guard g(ctx_->mu);
        if (!ctx_->listener) return std::nullopt;
        ctx_->drain();
        auto it = ctx_->frame_of_window.find(w);
        if (it == ctx_->frame_of_window.end()) return std::nullopt;
        auto* obj = reinterpret_cast<AtspiObject*>(it->second);
        if (!obj->app || !obj->app->bus_name) return std::nullopt;
        return ctx_->stamp_beyond_typing_of(obj->app->bus_name);
    }

    Result<ElementPtr> element_from_window(WindowHandle w) override {
        Guard g(ctx_->mu);
        ctx_->drain();
        auto f = frame_for(*ctx_, windows_, w);
        if (!f) return std::unexpected(f.error());
        return make_element(ctx_, *f);
    }

    Result<ElementPtr> element_from_point(std::int32_t x, std::int32_t y) override {
        Guard g(ctx_->mu);
        ctx_->drain();
        Acc cur;
        if (windows_.window_at) {
            WindowHandle w = windows_.window_at(x, y);
            if (w == no_window) return fail("no window at the point", std::string(errc::element_gone));
            auto f = frame_for(*ctx_, windows_, w);
            if (!f) return std::unexpected(f.error());
            cur = *f;
        } else {
            cur = active_frame(*ctx_);
            if (!cur) return fail("no window is active", std::string(errc::element_gone));
        }
        for (int depth = 0; depth < 64; ++depth) {
            AtspiComponent* c = atspi_accessible_get_component_iface(cur.get());
            if (!c) break;
            GError* e = nullptr;
            // The point in the program's own units (see extents_scale.h).
            const int sc = ctx_->scale_of(cur.get());
            Acc child(atspi_component_get_accessible_at_point(c, x / sc, y / sc, ATSPI_COORD_TYPE_SCREEN, &e));
            g_object_unref(c);
            if (e) {
                auto err = error_of(e, "finding the element at the point");
                if (err.is(errc::timeout)) return fail(err);
                break;
            }
            if (!child || child.get() == cur.get()) break;
            cur = child;
        }
        return make_element(ctx_, cur);
    }

    Result<std::vector<ElementPtr>> find_all(Element& root, TreeScope scope, const Condition& c) override {
        return find(root, scope, c, max_bulk_elements);
    }

    Result<std::vector<ElementPtr>> find_all_build_cache(Element& root, TreeScope scope, const Condition& c,
                                                         const CacheRequest& r) override {
        auto found = find(root, scope, c, max_bulk_elements);
        if (!found) return found;
        return cached_each(*found, r);
    }

    Result<ElementPtr> find_first(Element& root, TreeScope scope, const Condition& c) override {
        auto found = find(root, scope, c, 1);
        if (!found) return std::unexpected(found.error());
        return found->empty() ? ElementPtr{} : (*found)[0];
    }

    Result<ElementPtr> find_first_build_cache(Element& root, TreeScope scope, const Condition& c,
                                              const CacheRequest& r) override {
        auto found = find(root, scope, c, 1);
        if (!found) return std::unexpected(found.error());
        if (found->empty()) return ElementPtr{};
        auto cached = cached_each(*found, r);
        if (!cached) return std::unexpected(cached.error());
        return (*cached)[0];
    }

    Result<ElementPtr> build_updated_cache(Element& e, const CacheRequest& r) override {
        auto* a = as_atspi(e);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        return build_cache(ctx_, *a, r, r.scope, r.filter);
    }

    Result<bool> compare_elements(Element& a, Element& b) override {
        auto* x = as_atspi(a);
        auto* y = as_atspi(b);
        if (!x || !y) return false;
        if (x->acc() == y->acc()) return true;
        Guard g(ctx_->mu);
        return runtime_id_of(x->acc()) == runtime_id_of(y->acc());
    }

    Result<std::unique_ptr<TreeWalker>> tree_walker(TreeView) override {
        return std::unique_ptr<TreeWalker>(std::make_unique<AtspiWalker>(ctx_));
    }

    Result<SubtreeNames> subtree_names(Element& root, std::size_t limit) override {
        auto* a = as_atspi(root);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        ctx_->drain();
        return names_below(*ctx_, a->acc(), limit);
    }

    bool above_windows(Element& e) override {
        auto* a = as_atspi(e);
        if (!a) return false;
        Guard g(ctx_->mu);
        GError* err = nullptr;
        const AtspiRole r = atspi_accessible_get_role(a->acc(), &err);
        if (err) {
            g_error_free(err);
            return false;
        }
        return r == ATSPI_ROLE_APPLICATION || r == ATSPI_ROLE_DESKTOP_FRAME;
    }

private:
    Result<std::vector<ElementPtr>> find(Element& root, TreeScope scope, const Condition& c, std::size_t limit) {
        auto* a = as_atspi(root);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        ctx_->drain();
        const int s = static_cast<int>(scope);
        const bool self = s & static_cast<int>(TreeScope::element);
        const int depth = (s & static_cast<int>(TreeScope::descendants)) ? -1
                          : (s & static_cast<int>(TreeScope::children)) ? 1
                                                                        : 0;
        std::vector<ElementPtr> out;
        std::size_t visited = 0;
        if (auto ok = find_in(ctx_, a->acc(), self, depth, c, out, limit, visited); !ok)
            return std::unexpected(ok.error());
        return out;
    }

    Result<std::vector<ElementPtr>> cached_each(const std::vector<ElementPtr>& found, const CacheRequest& r) {
        std::vector<ElementPtr> out;
        for (auto& f : found) {
            auto* a = as_atspi(*f);
            auto c = build_cache(ctx_, *a, r, TreeScope::element, Condition::true_condition());
            if (!c) return std::unexpected(c.error());
            out.push_back(*c);
        }
        return out;
    }

    std::shared_ptr<AtspiContext> ctx_;
    WindowLookup windows_;
};

class AtspiFactory final : public AutomationFactory {
public:
    AtspiFactory(std::shared_ptr<AtspiContext> ctx, WindowLookup windows)
        : ctx_(std::move(ctx)), windows_(std::move(windows)) {}
    Result<std::shared_ptr<Automation>> create_automation(const AutomationOptions& o) override {
        {
            Guard g(ctx_->mu);
            // Every call on the accessibility bus waits at most this long,
            // so a hung program cannot stall the caller.
            ctx_->set_timeout(o.transaction_timeout.value_or(std::chrono::milliseconds(20000)));
        }
        return std::shared_ptr<Automation>(std::make_shared<AtspiClient>(ctx_, windows_));
    }

private:
    std::shared_ptr<AtspiContext> ctx_;
    WindowLookup windows_;
};

}  // namespace

namespace {

// The desktop's own switch of accessibility, which toolkits read as they
// start and which stays across logins (the bus's switch alone is forgotten
// when the session's accessibility bus starts again): switched on once.
void switch_accessibility_on_for_good() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return;
    if (g_settings_schema_has_key(schema, "toolkit-accessibility")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        if (!g_settings_get_boolean(settings, "toolkit-accessibility")) {
            g_settings_set_boolean(settings, "toolkit-accessibility", TRUE);
            g_settings_sync();
        }
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
}

}  // namespace

Result<std::shared_ptr<AtspiContext>> open_atspi() {
    // Programs build their trees for assistive technology only while the
    // session's accessibility is switched on.
    switch_accessibility_on_for_good();
    GError* e = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e)) {
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &e);
        if (r) g_variant_unref(r);
        g_object_unref(bus);
    }
    if (e) {
        std::string m = e->message ? e->message : "";
        g_error_free(e);
        return fail("no accessibility bus on this session: " + m, std::string(errc::unavailable));
    }
    auto ctx = std::make_shared<AtspiContext>();
    Guard g(ctx->mu);
    const int rc = atspi_init();
    if (rc != 0 && rc != 1) return fail("AT-SPI could not start", std::string(errc::unavailable));
    ctx->set_timeout(std::chrono::milliseconds(3000));
    AtspiAccessible* desk = atspi_get_desktop(0);
    if (!desk) return fail("the accessibility registry does not answer", std::string(errc::unavailable));
    g_object_unref(desk);
    // Listening makes the programs send their change notices (they send
    // none while nobody listens); without them every read is made afresh.
    ctx->listener = atspi_event_listener_new(
        [](AtspiEvent* ev, void* data) {
            static_cast<AtspiContext*>(data)->note_change(*ev);
            g_boxed_free(ATSPI_TYPE_EVENT, ev);
        },
        ctx.get(), nullptr);
    GError* le = nullptr;
    if (ctx->listener && !atspi_event_listener_register(ctx->listener, "object:", &le)) {
        g_object_unref(ctx->listener);
        ctx->listener = nullptr;
    }
    if (le) g_error_free(le);
    return ctx;
}

std::shared_ptr<AutomationFactory> make_atspi_automation(std::shared_ptr<AtspiContext> ctx, WindowLookup windows) {
    return std::make_shared<AtspiFactory>(std::move(ctx), std::move(windows));
}

}  // namespace tarnwick::platform::linux_backend