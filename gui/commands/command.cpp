#include "gui/commands/command.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tarnwick::gui {

namespace {
const auto& logger() {
    static const auto l = log::get("tarnwick_lib::commands");
    return l;
}
}  // namespace

void CommandTable::add(std::string name, CommandHandler handler) {
    const bool was_window = window_handlers_.erase(name) > 0;
    auto [it, inserted] = handlers_.insert_or_assign(std::move(name), std::move(handler));
    if (!inserted || was_window) logger().warn("commands: {} registered twice; the later handler serves it", it->first);
}

void CommandTable::add_window_command(std::string name, WindowCommandHandler handler) {
    const bool was_worker = handlers_.erase(name) > 0;
    auto [it, inserted] = window_handlers_.insert_or_assign(std::move(name), std::move(handler));
    if (!inserted || was_worker) logger().warn("commands: {} registered twice; the later handler serves it", it->first);
}

void CommandTable::remove(std::string_view name) {
    if (auto it = handlers_.find(name); it != handlers_.end()) handlers_.erase(it);
    if (auto it = window_handlers_.find(name); it != window_handlers_.end()) window_handlers_.erase(it);
}

const CommandHandler* CommandTable::find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

const WindowCommandHandler* CommandTable::find_window_command(std::string_view name) const {
    auto it = window_handlers_.find(name);
    return it == window_handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (const auto& [name, _] : handlers_) out.push_back(name);
    for (const auto& [name, _] : window_handlers_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarnwick::gui
