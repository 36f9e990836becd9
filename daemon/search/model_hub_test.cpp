// Downloading the embedding model from a hub on loopback: verified, written
// atomically, fetched once, and a failure leaves vector search off.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/db/test_support.h"
#include "daemon/search/model_hub.h"
#include "daemon/search/test_model.h"
#include "testing/fake_model_hub.h"

namespace tarnwick::search::vector {
namespace {

using db::testing::TempDir;
using Fault = tarnwick::testing::FakeModelHub::Fault;
namespace fs = std::filesystem;

const std::string kRepo{kModelRepo};

// A hub serving the tiny test model; the matrix file is a large file.
struct Hub {
    TempDir dir;
    tarnwick::testing::FakeModelHub hub;
    Hub() {
        testing::write_model(dir / "source");
        for (auto f : kModelFiles) {
            auto bytes = read_file(dir / "source" / std::string(f));
            EXPECT_TRUE(bytes.has_value());
            hub.put(kRepo, std::string(f), *bytes, f == std::string_view("model.safetensors"));
        }
    }
    HubOptions options() const { return {.base_url = hub.base_url() + "/", .cache_dir = model_cache_dir(dir / "data")}; }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(options().cache_dir, ec))
            if (e.path().extension() == ".download") out.push_back(e.path().filename().string());
        return out;
    }
};

// Runs the loader thread's body on a fresh index and returns the index.
VectorIndex load_with(const ModelProvider& p, const fs::path& dir) {
    auto v = new_index();
    EXPECT_TRUE(v.has_value());
    load_embedder(*v, dir / "index.hnsw.v3", p, nullptr);
    return *v;
}

TEST(ModelHub, FirstRunDownloadsVerifiedFilesAndLaterRunsUseTheCache) {
    Hub h;
    auto v = load_with(model_hub(h.options()), h.dir.path());
    ASSERT_NE(v.embedder(), nullptr);
    ASSERT_TRUE(upsert(v, "k", "alpha alpha alpha alpha alpha alpha alpha").has_value());
    auto hits = search(v, "alpha alpha alpha alpha alpha alpha alpha", 1);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].first, "k");

    for (auto f : kModelFiles) {
        const std::string name(f);
        EXPECT_EQ(h.hub.downloads_of(name), 1u) << name;
        EXPECT_EQ(*read_file(h.options().cache_dir / name), *read_file(h.dir / "source" / name)) << name;
    }
    // The matrix came through the storage redirect.
    const auto reqs = h.hub.requests();
    EXPECT_NE(std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.starts_with("/storage/"); }),
              reqs.end());
    EXPECT_EQ(reqs.front(), "/minishlab/potion-base-32M/resolve/main/config.json");
    EXPECT_TRUE(h.leftovers().empty());

    // Second run: nothing is requested, even with the hub gone.
    h.hub.stop();
    auto again = load_with(model_hub(h.options()), h.dir.path());
    EXPECT_NE(again.embedder(), nullptr);
    EXPECT_EQ(h.hub.requests().size(), reqs.size());
}

TEST(ModelHub, BadDownloadsAreRefusedAndLeaveNothingBehind) {
    struct Case {
        std::string file;
        Fault fault;
        std::string error;
    };
    TempDir src;
    testing::write_model(src.path());
    const auto matrix_size = fs::file_size(src.path() / "model.safetensors");
    const Case cases[] = {
        {"model.safetensors", Fault::WrongSize,
         "model.safetensors: received " + std::to_string(matrix_size) + " bytes, the hub announced " +
             std::to_string(matrix_size + 1)},
        {"model.safetensors", Fault::WrongHash, "model.safetensors: SHA-256 "},
        {"model.safetensors", Fault::Truncated, "model.safetensors: download failed: "},
        {"tokenizer.json", Fault::Truncated, "tokenizer.json: download failed: "},
        {"tokenizer.json", Fault::WrongHash, "tokenizer.json: SHA-256 "},
        {"config.json", Fault::NotFound, "config.json: the model hub answered HTTP 404 for http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.error);
        Hub h;
        h.hub.set_fault(c.file, c.fault);
        auto r = fetch_model(h.options());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        EXPECT_EQ(r.error().code(), "download");
        EXPECT_FALSE(fs::exists(h.options().cache_dir / c.file));
        EXPECT_TRUE(h.leftovers().empty());
        // The loader reports it and leaves vector search off.
        EXPECT_EQ(load_with(model_hub(h.options()), h.dir.path()).embedder(), nullptr);

        // Once the hub serves the file properly only what is missing is fetched.
        h.hub.set_fault(c.file, Fault::None);
        const std::size_t config_fetches = h.hub.downloads_of("config.json");
        ASSERT_TRUE(fetch_model(h.options()).has_value());
        EXPECT_EQ(h.hub.downloads_of("config.json"), config_fetches + (c.file == "config.json" ? 1 : 0));
        EXPECT_NE(load_with(model_hub(h.options()), h.dir.path()).embedder(), nullptr);
    }
}

TEST(ModelHub, UnreachableOrUnusableHubAddress) {
    Hub h;
    h.hub.stop();
    auto down = fetch_model(h.options());
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(down.error().message().starts_with("config.json: download failed: ")) << down.error().message();
    EXPECT_EQ(load_with(model_hub(h.options()), h.dir.path()).embedder(), nullptr);

    struct Case {
        std::string base;
        std::string error;
    };
    const Case cases[] = {
        {"", "no model hub address is configured"},
        {"  /// ", "no model hub address is configured"},
        {"ftp://hub.example", "the model hub address must start with http:// or https://"},
        {"hub.example", "the model hub address must start with http:// or https://"},
    };
    for (const auto& c : cases) {
        auto o = h.options();
        o.base_url = c.base;
        auto r = fetch_model(o);
        ASSERT_FALSE(r.has_value()) << c.base;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // A cached model needs no address at all.
    testing::write_model(h.options().cache_dir);
    auto o = h.options();
    o.base_url.clear();
    auto cached = fetch_model(o);
    ASSERT_TRUE(cached.has_value()) << cached.error().message();
    EXPECT_EQ(*cached, o.cache_dir);
}

}  // namespace
}  // namespace tarnwick::search::vector
