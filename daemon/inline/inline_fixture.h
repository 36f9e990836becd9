// A simulated desktop and an inline runtime on a manual clock: every wait of
// the inline code advances the clock instead of sleeping.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/inline/runtime.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::inline_windows::testing {

struct SimInline {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<platform::sim::SimDesktop> sim;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    // Run after each wait of the inline code, once the clock moved: a
    // scene's program that gets to its input only as time passes.
    std::shared_ptr<std::function<void()>> after_wait = std::make_shared<std::function<void()>>();

    // `adjust` changes the session's services before the runtime gets them.
    explicit SimInline(const nlohmann::json& scene,
                       platform::sim::SimDesktop::SessionProfile profile = platform::sim::SimDesktop::SessionProfile::x11,
                       const std::function<void(platform::sim::SimDesktop&, platform::Services&)>& adjust = {}) {
        auto s = platform::sim::SimDesktop::load_json(scene);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
        sim = *s;
        sim->follow_clock(clock);
        auto c = clock;
        auto services = sim->services(profile);
        if (adjust) adjust(*sim, services);
        rt->attach(std::move(services), clock,
                   [c, w = after_wait](std::chrono::milliseconds ms) {
                       c->advance(ms);
                       if (*w) (*w)();
                   },
                   false);
    }
    ~SimInline() { rt->shutdown(); }

    std::string clipboard() const { return sim->clipboard_text().value_or("<none>"); }
    // Lets the delayed clipboard restores run.
    void pass(std::chrono::milliseconds ms) {
        clock->advance(ms);
        rt->run_due_restores();
    }
};

// One window of one process with the given element tree, focused on `focus`.
inline nlohmann::json one_window(nlohmann::json element, std::string focus, std::string image = "/usr/bin/notes",
                                 std::string title = "Notes") {
    return nlohmann::json{
        {"processes", {{{"pid", 500}, {"image", image}, {"start_time", 10}},
                       {{"pid", 600}, {"image", "/usr/bin/other"}, {"start_time", 10}}}},
        {"windows",
         {{{"window", 100}, {"pid", 500}, {"title", title}, {"rect", {0, 0, 800, 600}}, {"element", std::move(element)}},
          {{"window", 200},
           {"pid", 600},
           {"title", "Other"},
           {"rect", {0, 0, 400, 300}},
           {"element",
            {{"id", "other_root"},
             {"role", "frame"},
             {"name", "Other"},
             {"children", {{{"id", "other_field"}, {"role", "entry"}, {"name", "Other field"}, {"value", "keep me"},
                            {"text", true}, {"rect", {0, 0, 300, 20}}}}}}}}}},
        {"foreground", 100},
        {"focus", std::move(focus)},
        {"clipboard", {{"text", "user clip"}, {"formats", {{"HTML Format", "<b>user</b>"}, {"image/png", {1, 2, 3, 0, 255}}}}}}};
}

}  // namespace tarnwick::inline_windows::testing
