// End to end: the daemon's first boot fetches the embedding model from the
// model hub named by its settings, later boots use the cached files, and a
// hub that fails leaves the daemon serving with vector search off.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/search/test_model.h"
#include "testing/daemon_process.h"
#include "testing/test_daemon.h"
#include "testing/fake_model_hub.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::eventually;
using SearchModelE2eHome = tarnwick::testing::DaemonHome;
using Hub = tarnwick::testing::FakeModelHub;

const char* kFiles[] = {"config.json", "tokenizer.json", "model.safetensors"};

std::size_t search_model_e2e_count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Serves the tiny test model from `dir`.
void serve_model(Hub& hub, const fs::path& dir) {
    tarnwick::search::vector::testing::write_model(dir);
    for (const char* f : kFiles)
        hub.put("minishlab/potion-base-32M", f, *tarnwick::read_file(dir / f), std::string(f) == "model.safetensors");
}

// Boots the daemon against `hub`, waits until the loader has spoken
// `times` times, and shuts it down.
void boot_once(const SearchModelE2eHome& home, const Hub& hub, const std::string& line, std::size_t times) {
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_E2E_MODEL_HUB_URL", hub.base_url()}});
    ASSERT_TRUE(d.port) << d.why();
    ASSERT_TRUE(eventually([&] { return search_model_e2e_count(home.logs(), line) >= times || !d.running(); })) << home.logs();
    ASSERT_TRUE(d.running()) << d.err() << home.logs();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
}

TEST(SearchModelE2E, FirstBootDownloadsTheModelAndLaterBootsUseTheCache) {
    SearchModelE2eHome home;
    Hub hub;
    serve_model(hub, home.tmp.path() / "source");
    boot_once(home, hub, "Vector embedder ready", 1);
    const fs::path cache = home.data() / "models" / "potion-base-32M";
    for (const char* f : kFiles) {
        EXPECT_EQ(hub.downloads_of(f), 1u) << f;
        EXPECT_EQ(*tarnwick::read_file(cache / f), *tarnwick::read_file(home.tmp.path() / "source" / f)) << f;
    }
    const auto requests = hub.requests().size();
    hub.stop();
    boot_once(home, hub, "Vector embedder ready", 2);
    EXPECT_EQ(hub.requests().size(), requests);
}

TEST(SearchModelE2E, ABrokenDownloadLeavesVectorSearchOff) {
    SearchModelE2eHome home;
    Hub hub;
    serve_model(hub, home.tmp.path() / "source");
    hub.set_fault("model.safetensors", Hub::Fault::WrongHash);
    boot_once(home, hub, "Embedder load failed, vector search disabled: model.safetensors: SHA-256 ", 1);
    EXPECT_FALSE(fs::exists(home.data() / "models" / "potion-base-32M" / "model.safetensors"));
    EXPECT_EQ(search_model_e2e_count(home.logs(), "Vector embedder ready"), 0u);
}

}  // namespace
