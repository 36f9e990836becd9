#include "daemon/db/participants.h"

#include "base/unicode.h"

namespace tarnwick::db {

namespace {

// Calls `f` with each comma-separated item of `list`, empty ones included.
template <class F>
void for_each_item(std::string_view list, F&& f) {
    std::size_t pos = 0;
    while (true) {
        const auto comma = list.find(',', pos);
        f(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (comma == std::string_view::npos) return;
        pos = comma + 1;
    }
}

}  // namespace

bool is_self(const identity::UserIdentity& me, std::string_view participant) {
    const std::string p = text::to_lower(participant);
    for (const auto& e : me.emails)
        if (!e.empty() && p.find(e) != std::string::npos) return true;
    for (const auto& n : me.names)
        if (n.size() > 2 && p.find(n) != std::string::npos) return true;
    return false;
}

bool all_self(const identity::UserIdentity& me, std::string_view list) {
    bool all = true;
    for_each_item(list, [&](std::string_view item) {
        const auto t = text::trim_ws(item);
        if (all && !t.empty() && !is_self(me, t)) all = false;
    });
    return all;
}

std::vector<std::string> others(const identity::UserIdentity& me, std::string_view list) {
    std::vector<std::string> out;
    for_each_item(list, [&](std::string_view item) {
        const auto t = text::trim_ws(item.substr(0, item.find('<')));
        if (!t.empty() && !is_self(me, t)) out.emplace_back(t);
    });
    return out;
}

}  // namespace tarnwick::db
