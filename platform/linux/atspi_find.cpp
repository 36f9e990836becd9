// Elements in scope that match a condition, in document order: from the
// program's cache where it keeps one, through its collection query for
// documents, else element by element.
#include <atspi/atspi.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/atspi_element.h"

namespace tarnwick::platform::linux_backend {

namespace {

// Elements below `path` that match, from the program's cache. A program's
// cache may hold only part of its tree (GTK adds an element to it once it
// was first asked for), and never holds another program's tree plugged in
// below one of its elements (WebKitGTK shows its page from a separate web
// process, below a filler of the browser's window). An element whose
// cache lists fewer children than it has is searched live below it: its
// own program's children element by element, another program's in that
// program's way (its own cache, its query, or element by element).
void find_cached(const std::shared_ptr<AtspiContext>& ctx, const Items& items, const std::string& path,
                 const Condition& c, std::vector<ElementPtr>& out, std::size_t limit, std::size_t& visited) {
    auto it = items.find(path);
    if (it == items.end()) return;
    const Item& here = it->second;
    if (static_cast<std::int32_t>(here.children.size()) < std::min(here.child_count, 10000) &&
        !here.info.has(ATSPI_STATE_MANAGES_DESCENDANTS)) {
        auto kids = known_children(*ctx, here.acc.get());
        if (!kids) return;
        const std::string own_bus = bus_of(here.acc.get());
        for (auto& k : *kids) {
            if (++visited > max_bulk_elements || out.size() >= limit) return;
            let_urgent_reads_in(*ctx);
            const bool own = bus_of(k.get()) == own_bus;
            if (own && items.contains(path_of(k.get()))) {
                const Item& kept = items.at(path_of(k.get()));
                if (kept.info.has(ATSPI_STATE_DEFUNCT)) continue;
                Lazy l{kept.acc.get(), kept.info, {}};
                auto m = matches(l, c);
                if (m && *m) out.push_back(make_element(ctx, kept.acc));
                find_cached(ctx, items, path_of(k.get()), c, out, limit, visited);
                continue;
            }
            (void)find_in(ctx, k.get(), true, own ? -2 : -1, c, out, limit, visited);
        }
        return;
    }
    for (const auto& child : here.children) {
        if (++visited > max_bulk_elements || out.size() >= limit) return;
        auto k = items.find(child);
        if (k == items.end() || k->second.info.has(ATSPI_STATE_DEFUNCT)) continue;
        Lazy l{k->second.acc.get(), k->second.info, {}};
        auto m = matches(l, c);
        if (m && *m) out.push_back(make_element(ctx, k->second.acc));
        find_cached(ctx, items, child, c, out, limit, visited);
    }
}

// Whether every element the condition accepts is a document.
bool asks_for_documents(const Condition& c) {
    if (c.kind == Condition::Kind::property) {
        const auto* r = std::get_if<std::int32_t>(&c.value);
        return c.property == ElementProperty::role && r && is_document_role(static_cast<Role>(*r));
    }
    if (c.kind == Condition::Kind::and_)
        return std::any_of(c.operands.begin(), c.operands.end(), asks_for_documents);
    if (c.kind == Condition::Kind::or_)
        return !c.operands.empty() && std::all_of(c.operands.begin(), c.operands.end(), asks_for_documents);
    return false;
}

// The elements below `a` that may be documents, in tree order, from one
// collection query: the program searches its own tree instead of being
// asked element by element (a browser's page holds thousands). Nothing
// when the program offers no such query.
std::optional<std::vector<Acc>> document_candidates(AtspiAccessible* a) {
    AtspiCollection* coll = atspi_accessible_get_collection_iface(a);
    if (!coll) return std::nullopt;
    GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
    for (AtspiRole r : {ATSPI_ROLE_DOCUMENT_WEB, ATSPI_ROLE_DOCUMENT_FRAME, ATSPI_ROLE_DOCUMENT_TEXT,
                        ATSPI_ROLE_DOCUMENT_EMAIL, ATSPI_ROLE_DOCUMENT_SPREADSHEET, ATSPI_ROLE_DOCUMENT_PRESENTATION,
                        ATSPI_ROLE_TERMINAL, ATSPI_ROLE_TEXT})
        g_array_append_val(roles, r);
    AtspiMatchRule* rule = atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                roles, ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL,
                                                FALSE);
    g_array_free(roles, TRUE);
    GError* e = nullptr;
    GArray* found = atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, &e);
    g_object_unref(rule);
    g_object_unref(coll);
    std::vector<Acc> out;
    if (found) {
        for (guint i = 0; i < found->len; ++i) out.emplace_back(g_array_index(found, AtspiAccessible*, i));
        g_array_free(found, TRUE);
    }
    if (e) {
        g_error_free(e);
        return std::nullopt;
    }
    return out;
}

}  // namespace

// Elements in scope that match, in document order.
Result<void> find_in(const std::shared_ptr<AtspiContext>& ctx, AtspiAccessible* a, bool include_self, int depth_left,
                     const Condition& c, std::vector<ElementPtr>& out, std::size_t limit, std::size_t& visited) {
    if (include_self) {
        auto info = known_info(*ctx, a);
        if (!info) return std::unexpected(info.error());
        Lazy l{a, *info, {}, ctx.get()};
        auto m = matches(l, c);
        if (!m) return std::unexpected(m.error());
        if (*m) out.push_back(make_element(ctx, share(a)));
        if (out.size() >= limit || rows_hidden(*info)) return {};
    }
    if (depth_left == 0) return {};
    // A tree read before whose program reported no change to it since is
    // searched in what was kept (below): asking for the program's whole
    // cache, or for its own search, again would make it go through every
    // element it holds at each search, while the user types into it. What
    // the cache gives is kept.
    if (depth_left == -1 && !kept_below(*ctx, a)) {
        const std::uint64_t before = ctx->drops();
        auto items = program_items(*ctx, a);
        if (!items && items.error().is(errc::timeout)) return std::unexpected(items.error());
        if (items && items->contains(path_of(a))) {
            keep_items(*ctx, *items, before);
            find_cached(ctx, *items, path_of(a), c, out, limit, visited);
            return {};
        }
        if (asks_for_documents(c)) {
            if (auto candidates = document_candidates(a)) {
                for (auto& k : *candidates) {
                    if (out.size() >= limit) break;
                    if (k.get() == a) continue;  // the element itself was looked at above
                    auto info = known_info(*ctx, k.get());
                    if (!info) continue;
                    Lazy l{k.get(), *info, {}, ctx.get()};
                    auto m = matches(l, c);
                    if (m && *m) out.push_back(make_element(ctx, k));
                }
                return {};
            }
        }
    }
    auto kids = known_children(*ctx, a);
    if (!kids) return std::unexpected(kids.error());
    for (auto& k : *kids) {
        if (++visited > max_bulk_elements || out.size() >= limit) return {};
        let_urgent_reads_in(*ctx);
        // Deeper than the top: no new read of the program's cache.
        auto ok = find_in(ctx, k.get(), true, depth_left < 0 ? -2 : depth_left - 1, c, out, limit, visited);
        if (!ok && ok.error().is(errc::timeout)) return ok;
    }
    return {};
}

}  // namespace tarnwick::platform::linux_backend
