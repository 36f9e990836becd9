// End to end: a window captured from the simulated desktop reaches the
// vector index of the running daemon, so a search whose words match nothing
// in the full text still finds it by meaning.
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "daemon/search/test_model.h"
#include "testing/daemon_process.h"
#include "testing/fake_model_hub.h"
#include "testing/test_daemon.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::eventually;
using SearchWireE2eHome = tarnwick::testing::DaemonHome;


TEST(SearchWireE2E, CapturedWindowIsFoundByMeaningThroughTheSearchRoute) {
    SearchWireE2eHome home;
    tarnwick::testing::FakeModelHub hub;
    const auto model = home.tmp.path() / "source";
    tarnwick::search::vector::testing::write_model(model);
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
        hub.put("minishlab/potion-base-32M", f, *tarnwick::read_file(model / f), std::string(f) == "model.safetensors");

    // The tiny model knows "budget" and the suffix "##s": the captured text
    // holds only the plural, which the full-text index keeps as its own word.
    const auto scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({
  "tick": 5000000,
  "idle_ms": 100,
  "processes": [{"pid": 10, "image": "/usr/bin/gnome-text-editor"}],
  "windows": [{
    "window": 100, "pid": 10, "title": "Scratch", "wm_class": ["gnome-text-editor", "Gnome-text-editor"],
    "element": {"id": "root", "role": "frame", "name": "Scratch",
      "children": [{"id": "t", "role": "label",
                    "name": "budgets budgets budgets budgets budgets budgets budgets budgets"}]}
  }],
  "foreground": 100
})";
    // First boot, nothing to capture: the model arrives and the empty index
    // is built from the store and saved. The second boot loads that file, so
    // only the capture's hand-off can put the new window into the index.
    {
        tarnwick::testing::TestDaemon first(home, {{"TARNWICK_E2E_MODEL_HUB_URL", hub.base_url()}});
        ASSERT_TRUE(first.port) << first.why();
        ASSERT_TRUE(eventually([&] { return fs::exists(home.app() / "tarnwick.hnsw.v3") || !first.running(); }))
            << home.logs();
        ASSERT_TRUE(first.running()) << first.err() << home.logs();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()},
                                        {"TARNWICK_E2E_MODEL_HUB_URL", hub.base_url()}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const auto token = home.token();

    auto search = [&](const std::string& q) {
        auto body = tarnwick::testing::http_get(*port, "/search?q=" + q, token);
        return body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
    };
    // 41 characters of a word the text does not hold: only the vector leg
    // can find the window, once the model is in and the snapshot indexed.
    const std::string by_meaning = "budget%20budget%20budget%20budget%20budget%20budget%20budget";
    nlohmann::json hits;
    ASSERT_TRUE(eventually([&] {
        hits = search(by_meaning);
        return (hits.is_array() && !hits.empty()) || !d.running();
    })) << home.logs();
    ASSERT_TRUE(hits.is_array() && hits.size() == 1) << hits.dump() << home.logs();
    EXPECT_EQ(hits[0]["app"], "gnome-text-editor");
    EXPECT_EQ(hits[0]["window_title"], "Scratch");
    // Under 32 characters there is no vector leg, and the word is not in the text.
    EXPECT_EQ(search("budget"), nlohmann::json::array());
    EXPECT_EQ(search("budgets").size(), 1u);
    const auto logs = home.logs();
    std::size_t rebuilds = 0;
    for (auto at = logs.find("HNSW index missing"); at != std::string::npos; at = logs.find("HNSW index missing", at + 1))
        ++rebuilds;
    EXPECT_EQ(rebuilds, 1u) << logs;
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
