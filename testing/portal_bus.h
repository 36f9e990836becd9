// A private session bus of a test's own and, on it when asked, the fake
// desktop portal (testing/fake_portal.py) in the mode given; both end with
// this object.
#pragma once

#include <gio/gio.h>

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {

class PortalBus {
public:
    PortalBus();
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    // `mode` and `devices` as fake_portal.py takes them; true once the
    // portal owns its name on the bus.
    bool start_portal(const char* mode, const char* devices = "keyboard");
    // Calls a method of the fake's control interface; its string answer.
    std::string ask_portal(const char* method, GVariant* args = nullptr);
    nlohmann::json calls() { return nlohmann::json::parse(ask_portal("Calls")); }
    void press(const std::string& id, bool down, const std::string& session = "");

    GDBusConnection* bus() const { return bus_; }
    std::string address() const;

private:
    GTestDBus* dbus_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GPid portal_pid_ = 0;
    int portal_in_ = -1;
};

}  // namespace tarnwick::testing
