// Scenes of the simulated desktop for the end-to-end tests (the daemon
// started with TARNWICK_SIM_SCENE naming the file captures what it shows) and
// for the benchmarks, which load them into a desktop of their own.
// Header-only, beside test_daemon.h.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"

namespace tarnwick::testing {

// Chrome in the foreground showing one page: its address bar holds `url`
// and the page one paragraph of `text`. The window is titled `title`.
inline nlohmann::json browser_page_scene(const std::string& title, const std::string& url, const std::string& text) {
    using nlohmann::json;
    const json address = {{"id", "addr"}, {"role", "entry"}, {"name", "Address and search bar"}, {"value", url}};
    const json page = {{"id", "doc"},
                       {"role", "document web"},
                       {"name", "Page"},
                       {"value", url},
                       {"children", json::array({{{"id", "p"}, {"role", "label"}, {"name", text}}})}};
    const json root = {{"id", "root"}, {"role", "frame"}, {"name", title}, {"children", json::array({address, page})}};
    return {{"tick", 5000000},
            {"idle_ms", 100},
            {"processes", json::array({{{"pid", 10}, {"image", "/usr/bin/chrome"}}})},
            {"windows", json::array({{{"window", 100},
                                      {"pid", 10},
                                      {"title", title},
                                      {"wm_class", {"google-chrome", "Google-chrome"}},
                                      {"element", root}}})},
            {"foreground", 100}};
}

// Chrome in the foreground with one page: a document named `page` at `url`
// holding the elements `children`, in a window titled `page` + " - Google
// Chrome". The benchmarks fill it with a large page.
inline nlohmann::json browser_document_scene(const std::string& page, const std::string& url, nlohmann::json children) {
    using nlohmann::json;
    const json document = {
        {"id", "doc"}, {"role", "document web"}, {"name", page}, {"value", url}, {"children", std::move(children)}};
    const json root = {{"id", "root"}, {"role", "frame"}, {"name", page}, {"children", json::array({document})}};
    return {{"tick", 1000},
            {"idle_ms", 10},
            {"processes", json::array({{{"pid", 7}, {"image", "/usr/bin/chrome"}}})},
            {"windows", json::array({{{"window", 42}, {"pid", 7}, {"title", page + " - Google Chrome"}, {"element", root}}})},
            {"foreground", 42}};
}

// Writes `scene` into the home's folder and gives the environment entry
// that makes the daemon show it.
inline std::pair<std::string, std::string> scene_variable(const DaemonHome& home, const nlohmann::json& scene) {
    const auto path = home.tmp.path() / "scene.json";
    std::ofstream(path) << scene.dump();
    return {"TARNWICK_SIM_SCENE", path.string()};
}

}  // namespace tarnwick::testing
