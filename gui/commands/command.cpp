#include "gui/commands/command.h"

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
    auto [it, inserted] = handlers_.insert_or_assign(std::move(name), std::move(handler));
    if (!inserted) logger().warn("commands: {} registered twice; the later handler serves it", it->first);
}

const CommandHandler* CommandTable::find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(handlers_.size());
    for (const auto& [name, _] : handlers_) out.push_back(name);
    return out;
}

}  // namespace tarnwick::gui
