#include "gui/settings/source.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

const char* kByok = "base_url = \"http://127.0.0.1:9/v1\"\napi_key = \"k-1\"\nchat_model = \"m-one\"\n";

struct Home {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    fs::path config_file;
    fs::path byok_file;
    Home() {
        env.set("HOME", tmp.path().string());
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "TARNWICK_E2E",
                              "TARNWICK_E2E_LLM_BASE_URL"})
            env.set(v, std::nullopt);
        fs::create_directories(tmp.path() / ".tarnwick");
        config_file = tmp.path() / ".tarnwick" / "config.toml";
        byok_file = tmp.path() / ".tarnwick" / "byok.toml";
    }
    SettingsSource source() const { return SettingsSource(config_file, tmp.path() / "legacy.toml"); }
};

// Counts the lines a read of byok.toml logs.
struct ByokLines {
    std::atomic<int> count{0};
    std::size_t id;
    ByokLines() {
        id = log::add_event_observer(log::Level::info, [this](log::Level, std::string_view, std::string_view m) {
            if (m.find("BYOK active") != std::string_view::npos) ++count;
        });
    }
    ~ByokLines() { log::remove_event_observer(id); }
};

TEST(SettingsSource, ReadsTheFilesOnceWhileNothingChanges) {
    Home home;
    ASSERT_TRUE(config::save_at(config::Config::defaults(), home.config_file));
    write(home.byok_file, kByok);
    ByokLines lines;
    auto src = home.source();
    for (int i = 0; i < 50; ++i) {
        auto cfg = src.load();
        ASSERT_TRUE(cfg) << cfg.error().to_string();
        EXPECT_EQ(cfg->llm_provider, "byok");
        EXPECT_EQ(cfg->llm_model, "m-one");
    }
    auto reader = src.reader();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(reader());
    EXPECT_EQ(src.reads(), 1u);
    EXPECT_EQ(lines.count.load(), 1) << "the BYOK line is logged once per change, not at every read";
}

// Each change of either file, however it is written, is read once and
// announced once; the settings then hold the change.
TEST(SettingsSource, EveryChangeOfEitherFileIsReadAndAnnouncedOnce) {
    Home home;
    auto base = config::Config::defaults();
    ASSERT_TRUE(config::save_at(base, home.config_file));
    auto src = home.source();
    int announced = 0;
    src.on_change([&] { ++announced; });
    ASSERT_TRUE(src.load());

    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<bool(const Result<config::Config>&)> holds;
    } cases[] = {
        {"the port, saved by rename",
         [&] {
             auto c = base;
             c.mcp_port = 4111;
             ASSERT_TRUE(config::save_at(c, home.config_file));
         },
         [](const auto& c) { return c && c->mcp_port == 4111; }},
        // Written in place at once after the last write: same inode, and a
        // size equal to the last one; only the bytes differ.
        {"the port, rewritten in place with the same size",
         [&] {
             auto text = *read_file(home.config_file);
             const auto at = text.find("4111");
             ASSERT_NE(at, std::string::npos);
             text.replace(at, 4, "4222");
             write(home.config_file, text);
         },
         [](const auto& c) { return c && c->mcp_port == 4222; }},
        {"byok.toml created", [&] { write(home.byok_file, kByok); },
         [](const auto& c) { return c && c->llm_provider == "byok" && c->llm_model == "m-one"; }},
        {"byok.toml's model changed in place",
         [&] { write(home.byok_file, std::string(kByok).replace(std::string(kByok).find("m-one"), 5, "m-two")); },
         [](const auto& c) { return c && c->llm_model == "m-two"; }},
        {"byok.toml removed", [&] { fs::remove(home.byok_file); },
         [](const auto& c) { return c && c->llm_provider != "byok"; }},
        {"config.toml broken", [&] { write(home.config_file, "mcp_port = \"not a number\"\n"); },
         [](const auto& c) { return !c; }},
        {"config.toml mended",
         [&] {
             auto c = base;
             c.mcp_port = 4333;
             ASSERT_TRUE(config::save_at(c, home.config_file));
         },
         [](const auto& c) { return c && c->mcp_port == 4333; }},
    };
    std::uint64_t reads = src.reads();
    for (auto& c : cases) {
        c.change();
        const int before = announced;
        auto first = src.load();
        EXPECT_TRUE(c.holds(first)) << c.what;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(c.holds(src.load())) << c.what;
        EXPECT_EQ(src.reads(), reads + 1) << c.what << ": read once";
        EXPECT_EQ(announced, before + 1) << c.what << ": announced once";
        reads = src.reads();
    }
}

TEST(SettingsSource, AnUnreadableFileIsReportedWithoutReadingItAgain) {
    Home home;
    write(home.config_file, "this is = = not toml\n");
    auto src = home.source();
    auto first = src.load();
    ASSERT_FALSE(first);
    for (int i = 0; i < 5; ++i) {
        auto again = src.load();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().to_string(), first.error().to_string());
    }
    EXPECT_EQ(src.reads(), 1u);
    EXPECT_EQ(src.or_defaults().mcp_port, config::Config::defaults().mcp_port);
}

TEST(SettingsSource, AMissingFileIsWrittenWithTheDefaultsOnTheFirstRead) {
    Home home;
    auto src = home.source();
    auto cfg = src.load();
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_TRUE(fs::exists(home.config_file));
    EXPECT_EQ(cfg->mcp_port, config::Config::defaults().mcp_port);
}

// The watch announces a change that no read asked for.
TEST(SettingsSource, TheWatchAnnouncesAChangeWithoutARead) {
    Home home;
    ASSERT_TRUE(config::save_at(config::Config::defaults(), home.config_file));
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    {
        auto src = home.source();
        ASSERT_TRUE(src.load());
        std::atomic<int> announced{0};
        src.on_change([&] { ++announced; });
        src.start_watching();
        write(home.byok_file, kByok);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (announced.load() == 0 && std::chrono::steady_clock::now() < until)
            if (!g_main_context_iteration(ctx, FALSE)) g_usleep(2000);
        EXPECT_EQ(announced.load(), 1);
        EXPECT_EQ(src.reads(), 2u);
        src.stop_watching();
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
}

// The context switches of every thread of this process but the caller.
std::uint64_t other_threads_switches() {
    std::uint64_t n = 0;
    const auto self = std::to_string(::gettid());
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        if (t.path().filename() == self) continue;
        std::ifstream in(t.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.find("ctxt_switches:") != std::string::npos) n += std::stoull(line.substr(line.find(':') + 1));
    }
    return n;
}

// The program writes its heartbeat beside the settings each minute: that
// wakes no thread and leaves the main loop nothing to do, while each way of
// changing a settings file (written in place, replaced by a rename, created,
// deleted) is read and announced.
TEST(SettingsSource, TheWatchWakesForTheSettingsFilesAloneAndSeesEveryWayOfChangingThem) {
    Home home;
    auto cfg = config::Config::defaults();
    cfg.mcp_port = 21001;
    ASSERT_TRUE(config::save_at(cfg, home.config_file));
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    {
        auto src = home.source();
        ASSERT_TRUE(src.load());
        std::atomic<int> announced{0};
        src.on_change([&] { ++announced; });
        const auto heartbeat = home.config_file.parent_path() / "app-alive.json";
        write(heartbeat, "{}");  // written first at the program's start
        src.start_watching();
        const auto before = other_threads_switches();
        for (int i = 0; i < 20; ++i) {
            write(heartbeat, "{\"heartbeat_at_ms\":" + std::to_string(1000 + i) + "}");
            g_usleep(2000);
        }
        g_usleep(50000);
        EXPECT_EQ(other_threads_switches(), before) << "a thread woke for the heartbeat";
        EXPECT_FALSE(g_main_context_pending(ctx)) << "the main loop woke for the heartbeat";
        EXPECT_EQ(announced.load(), 0);

        const auto seen = [&](int want) {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (announced.load() < want && std::chrono::steady_clock::now() < until)
                if (!g_main_context_iteration(ctx, FALSE)) g_usleep(2000);
            return announced.load() >= want;
        };
        const auto port = [&] { return src.load() ? src.load()->mcp_port : 0; };
        // Replaced by a rename (the settings' own save).
        cfg.mcp_port = 21002;
        ASSERT_TRUE(config::save_at(cfg, home.config_file));
        ASSERT_TRUE(seen(1));
        EXPECT_EQ(port(), 21002);
        // Written in place.
        auto text = *read_file(home.config_file);
        text.replace(text.find("21002"), 5, "21003");
        write(home.config_file, text);
        ASSERT_TRUE(seen(2));
        EXPECT_EQ(port(), 21003);
        // The second file created, then deleted.
        write(home.byok_file, kByok);
        ASSERT_TRUE(seen(3));
        fs::remove(home.byok_file);
        ASSERT_TRUE(seen(4));
        // Written in place again once the file was replaced: the new file is
        // the one watched.
        text = *read_file(home.config_file);
        text.replace(text.find("21003"), 5, "21004");
        write(home.config_file, text);
        ASSERT_TRUE(seen(5));
        EXPECT_EQ(port(), 21004);
        src.stop_watching();
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
}

TEST(FileLook, TellsAChangeBySizeInodeTimeOrWhileRacyByBytes) {
    tarnwick::testing::TempDir tmp;
    const auto f = tmp.path() / "f";
    const auto missing = look_at(f);
    EXPECT_FALSE(missing.stamp.exists);
    EXPECT_TRUE(look_at(f).same_as(missing));
    write(f, "abc");
    const auto a = look_at(f);
    EXPECT_FALSE(a.same_as(missing));
    EXPECT_TRUE(stamp_is_racy(a.stamp)) << "just written";
    EXPECT_TRUE(look_at(f, true).same_as(a));
    write(f, "xyz");  // same size, same inode, probably the same clock tick
    EXPECT_FALSE(look_at(f, true).same_as(a));
}

}  // namespace
}  // namespace tarnwick::gui::settings
