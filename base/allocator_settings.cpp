#include "base/allocator_settings.h"

namespace tarnwick::allocator {

namespace {

std::string_view name_of(std::string_view item) { return item.substr(0, item.find('=')); }

// The settings are "name=value" items separated by colons.
bool sets(std::string_view tunables, std::string_view name) {
    while (!tunables.empty()) {
        const auto colon = tunables.find(':');
        if (name_of(tunables.substr(0, colon)) == name) return true;
        if (colon == std::string_view::npos) break;
        tunables.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

std::optional<std::string> tunables_for_daemon(std::optional<std::string_view> current) {
    std::string out(current.value_or(std::string_view{}));
    bool added = false;
    for (const std::string_view setting : kDaemonSettings) {
        if (sets(current.value_or(std::string_view{}), name_of(setting))) continue;
        if (!out.empty()) out += ':';
        out += setting;
        added = true;
    }
    if (!added) return std::nullopt;
    return out;
}

std::map<std::string, std::string> daemon_start_variables(std::optional<std::string_view> current) {
    auto wanted = tunables_for_daemon(current);
    if (!wanted) return {};
    return {{kTunablesVariable, std::move(*wanted)},
            {kSavedVariable, current ? "=" + std::string(*current) : std::string("-")}};
}

}  // namespace tarnwick::allocator
