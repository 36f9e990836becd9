// A stand-in host for handler tests: records what handlers tell the windows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/commands/command.h"

namespace tarnwick::gui::handlers::test {

class RecordingHost : public HostServices {
public:
    void emit(const std::string& event, const nlohmann::json& payload,
              const std::optional<std::string>& target) override {
        std::lock_guard l(m);
        events.emplace_back(event, payload);
        targets.push_back(target);
    }
    void capture_paused_changed(bool paused, std::optional<long long> recheck_s) override {
        std::lock_guard l(m);
        pauses.emplace_back(paused, recheck_s);
    }
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string&) override {}
    void channel_message(const std::string& label, std::uint64_t id, std::string framed) override {
        std::lock_guard l(m);
        channel.push_back({label, id, nlohmann::json::parse(framed)});
    }

    bool listening(const std::string& event) const override {
        std::lock_guard l(m);
        for (const auto& e : listened)
            if (e == event) return true;
        return false;
    }
    void set_listening(const std::string& event, bool on) {
        std::lock_guard l(m);
        std::erase(listened, event);
        if (on) listened.push_back(event);
    }
    bool listening_in(const std::string& label, const std::string& event) const override {
        std::lock_guard l(m);
        return std::find(listened_in.begin(), listened_in.end(), std::pair(label, event)) != listened_in.end();
    }
    // The page of window `label` listens (and so some page does).
    void set_listening_in(const std::string& label, const std::string& event, bool on) {
        std::lock_guard l(m);
        std::erase(listened_in, std::pair(label, event));
        if (on) {
            listened_in.emplace_back(label, event);
            if (std::find(listened.begin(), listened.end(), event) == listened.end()) listened.push_back(event);
        }
    }

    struct ChannelMessage {
        std::string label;
        std::uint64_t id;
        nlohmann::json framed;
    };

    mutable std::mutex m;
    std::vector<std::string> listened;
    std::vector<std::pair<std::string, std::string>> listened_in;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    // The window each event was sent to; none when it went to every window.
    std::vector<std::optional<std::string>> targets;
    std::vector<std::pair<bool, std::optional<long long>>> pauses;
    std::vector<ChannelMessage> channel;
};

inline Result<nlohmann::json> call(const CommandTable& table, const std::string& name, const nlohmann::json& args,
                                   HostServices* host = nullptr) {
    const CommandHandler* h = table.find(name);
    if (!h) return fail("Command " + name + " not found");
    CommandContext ctx{name, "settings", host};
    return (*h)(args, ctx);
}

}  // namespace tarnwick::gui::handlers::test
