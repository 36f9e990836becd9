// The names below an element in document order, for a reader that wants
// only the text of a region (Automation::subtree_names).
#include <atspi/atspi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "platform/errors.h"
#include "platform/linux/atspi_context.h"

namespace tarnwick::platform::linux_backend {

namespace {

// A menu that is not open (its items are not on the screen): its names
// are the program's commands, not what the window shows, and a closed menu
// tree can hold hundreds of them.
bool is_closed_menu(const Info& i) {
    switch (i.role) {
        case ATSPI_ROLE_MENU:
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
        case ATSPI_ROLE_TEAROFF_MENU_ITEM: return !i.has(ATSPI_STATE_SHOWING);
        default: return false;
    }
}

struct NameWalk {
    AtspiContext& ctx;
    std::size_t limit;
    Automation::SubtreeNames out;
    std::set<std::string> seen;
    bool full = false;

    static constexpr int max_depth = 512;

    bool first_visit(AtspiAccessible* a) { return seen.insert(bus_of_element(a) + "|" + path_of(a)).second; }

    static std::string bus_of_element(AtspiAccessible* a) {
        auto* obj = reinterpret_cast<AtspiObject*>(a);
        return obj->app && obj->app->bus_name ? obj->app->bus_name : "";
    }

    void add(AtspiAccessible* a, const Info& i) {
        if (out.names.size() >= limit) {
            out.complete = false;
            full = true;
            return;
        }
        out.names.push_back(display_name(a, i, &ctx));
    }

    Result<void> live(AtspiAccessible* a, int depth) {
        if (full || depth > max_depth) return {};
        auto kids = known_children(ctx, a);
        if (!kids) return std::unexpected(kids.error());
        for (auto& k : *kids) {
            if (full) return {};
            if (!first_visit(k.get())) continue;
            auto info = known_info(ctx, k.get());
            if (!info) {
                if (info.error().is(errc::timeout)) return std::unexpected(info.error());
                continue;  // a child that vanished while being read
            }
            if (is_closed_menu(*info)) continue;
            add(k.get(), *info);
            if (rows_hidden(*info)) continue;
            if (auto ok = live(k.get(), depth + 1); !ok) return ok;
        }
        return {};
    }

    Result<void> cached(const Items& items, const Item& item, int depth) {
        if (full || depth > max_depth) return {};
        // A program that keeps only some children in its cache (rows made
        // on demand, elements added lazily): that element is read live.
        bool all_there = static_cast<std::int32_t>(item.children.size()) >= std::min(item.child_count, 10000);
        for (const auto& c : item.children) all_there = all_there && items.contains(c);
        if (!all_there) return live(item.acc.get(), depth);
        for (const auto& c : item.children) {
            if (full) return {};
            const Item& k = items.at(c);
            if (k.info.has(ATSPI_STATE_DEFUNCT) || is_closed_menu(k.info) || !first_visit(k.acc.get())) continue;
            add(k.acc.get(), k.info);
            if (rows_hidden(k.info)) continue;
            if (auto ok = cached(items, k, depth + 1); !ok) return ok;
        }
        return {};
    }
};

}  // namespace

Result<Automation::SubtreeNames> names_below(AtspiContext& ctx, AtspiAccessible* root, std::size_t limit) {
    auto info = known_info(ctx, root);
    if (!info) return std::unexpected(info.error());
    NameWalk w{ctx, limit, {}, {}, false};
    w.first_visit(root);
    w.add(root, *info);
    // As a search does: a tree kept is read from what was kept.
    Result<Items> items = fail("the tree was read before", std::string(errc::not_supported));
    if (!kept_below(ctx, root)) {
        const std::uint64_t before = ctx.drops();
        items = program_items(ctx, root);
        if (!items && items.error().is(errc::timeout)) return std::unexpected(items.error());
        if (items) keep_items(ctx, *items, before);
    }
    Result<void> ok;
    if (auto it = items ? items->find(path_of(root)) : Items::iterator(); items && it != items->end())
        ok = w.cached(*items, it->second, 0);
    else
        ok = w.live(root, 0);
    if (!ok) return std::unexpected(ok.error());
    return std::move(w.out);
}

}  // namespace tarnwick::platform::linux_backend
