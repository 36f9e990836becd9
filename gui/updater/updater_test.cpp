#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/fs.h"
#include "gui/updater/minisign.h"
#include "gui/updater/updater.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::updater {
namespace {

namespace fs = std::filesystem;

// A minisign key pair, signing the way the minisign tool does.
struct Signer {
    unsigned char pk[32], sk[64], id[8];
    Signer() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
    }
    std::string public_key_file() const {
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(id), 8);
        raw.append(reinterpret_cast<const char*>(pk), 32);
        return "untrusted comment: minisign public key\n" + minisign::base64_encode(raw) + "\n";
    }
    std::string sign(const std::string& msg, bool prehash = true,
                     const std::string& comment = "timestamp:1\tfile:tarnwick\tversion:0.1.70") const {
        unsigned char sig[64];
        if (prehash) {
            unsigned char h[64];
            crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), nullptr, 0);
            crypto_sign_detached(sig, nullptr, h, 64, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
        }
        std::string line = prehash ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(id), 8);
        line.append(reinterpret_cast<const char*>(sig), 64);
        std::string global_msg(reinterpret_cast<const char*>(sig), 64);
        global_msg += comment;
        unsigned char g[64];
        crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                             sk);
        return "untrusted comment: signature\n" + minisign::base64_encode(line) + "\ntrusted comment: " + comment +
               "\n" + minisign::base64_encode(std::string(reinterpret_cast<const char*>(g), 64)) + "\n";
    }
};

// Serves fixed bodies by path on a loopback port.
class FakeUpdateServer {
public:
    FakeUpdateServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string req;
                char buf[4096];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    auto n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, n);
                }
                auto path = req.substr(4, req.find(' ', 4) - 4);
                std::string body, status = "404 Not Found";
                {
                    std::lock_guard l(m_);
                    requests_.push_back(path);
                    if (auto it = files_.find(path); it != files_.end()) {
                        body = it->second;
                        status = "200 OK";
                    }
                }
                auto head = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n";
                ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
                ::send(c, body.data(), body.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~FakeUpdateServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void put(const std::string& path, std::string body) {
        std::lock_guard l(m_);
        files_[path] = std::move(body);
    }
    std::vector<std::string> requests() {
        std::lock_guard l(m_);
        return requests_;
    }

private:
    int fd_;
    int port_ = 0;
    std::mutex m_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

struct UpdaterRig {
    testing::TempDir dir;
    Signer signer;
    FakeUpdateServer server;
    UpdateDeps deps;
    int holds = 0, releases = 0;
    UpdaterRig() {
        fs::create_directories(dir.path() / "bin");
        std::ofstream(dir.path() / "bin" / "tarnwick") << "old program";
        deps.settings = {server.base(), minisign::base64_encode(signer.public_key_file())};
        deps.current_version = "0.1.69";
        deps.program = dir.path() / "bin" / "tarnwick";
        deps.data_folder = dir.path() / "data";
        deps.test_mode = true;
        deps.loopback_http = true;
        deps.hold_daemon = [this] { ++holds; };
        deps.release_daemon = [this] { ++releases; };
        deps.timeout = std::chrono::seconds(20);
    }
    void offer(const std::string& version, const std::string& package, const std::string& signature) {
        server.put("/latest.json", nlohmann::json{{"version", version},
                                                  {"platforms",
                                                   {{"linux-x86_64",
                                                     {{"url", server.base() + "/tarnwick-" + version},
                                                      {"signature", minisign::base64_encode(signature)}}}}}}
                                       .dump());
        server.put("/tarnwick-" + version, package);
    }
    std::string program() { return *read_file(deps.program); }
};

TEST(Minisign, VerifiesSignedBytesAndRefusesEverythingElse) {
    Signer s, other;
    auto key = minisign::parse_public_key(s.public_key_file());
    ASSERT_TRUE(key);
    // The key line alone and the Base64 form of the file parse to the same key.
    auto line = s.public_key_file().substr(s.public_key_file().find('\n') + 1);
    EXPECT_EQ(minisign::parse_public_key(line)->key, key->key);
    EXPECT_EQ(minisign::parse_public_key(minisign::base64_encode(s.public_key_file()))->key, key->key);
    EXPECT_FALSE(minisign::parse_public_key("not a key"));

    EXPECT_TRUE(minisign::verify(*key, "payload", s.sign("payload")));
    EXPECT_TRUE(minisign::verify(*key, "payload", s.sign("payload", false)));
    EXPECT_TRUE(minisign::verify(*key, "payload", minisign::base64_encode(s.sign("payload"))));
    EXPECT_FALSE(minisign::verify(*key, "payload!", s.sign("payload")));
    EXPECT_FALSE(minisign::verify(*key, "payload", other.sign("payload")));
    // A changed trusted comment breaks the global signature.
    auto sig = s.sign("payload");
    auto pos = sig.find("timestamp:1");
    sig.replace(pos, 11, "timestamp:2");
    EXPECT_FALSE(minisign::verify(*key, "payload", sig));
    EXPECT_FALSE(minisign::verify(*key, "payload", "garbage"));
}

TEST(Versions, CompareNumericallyWithPreReleasesFirst) {
    EXPECT_EQ(compare_versions("0.1.10", "0.1.9"), 1);
    EXPECT_EQ(compare_versions("0.1.69", "0.1.69"), 0);
    EXPECT_EQ(compare_versions("0.2", "0.1.99"), 1);
    EXPECT_EQ(compare_versions("0.1.70-beta.1", "0.1.70"), -1);
    EXPECT_EQ(compare_versions("0.1.70-beta.1", "0.1.69"), 1);
}

TEST(Updater, InstallsOnlyASignedNewerProgram) {
    {
        UpdaterRig s;
        s.offer("0.1.70", "new program", s.signer.sign("new program"));
        auto r = run_update(s.deps);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, Outcome::Installed);
        EXPECT_EQ(s.program(), "new program");
        EXPECT_EQ(s.holds, 1);
        EXPECT_EQ(s.releases, 0);
        auto marker = nlohmann::json::parse(*read_file(s.deps.data_folder / "update-restart-pending.json"));
        EXPECT_EQ(marker["from_version"], "0.1.69");
        EXPECT_EQ(*read_file(s.deps.data_folder / "update-channel"), "stable");
        EXPECT_EQ(fs::status(s.deps.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
    {
        // A package that is not the one signed: nothing changes, the daemon is never held.
        UpdaterRig s;
        s.offer("0.1.70", "evil program", s.signer.sign("new program"));
        auto r = run_update(s.deps);
        ASSERT_FALSE(r);
        EXPECT_EQ(s.program(), "old program");
        EXPECT_EQ(s.holds, 0);
        EXPECT_FALSE(fs::exists(s.deps.data_folder / "update-restart-pending.json"));
    }
    {
        // Signed by another key.
        UpdaterRig s;
        Signer other;
        s.offer("0.1.70", "new program", other.sign("new program"));
        EXPECT_FALSE(run_update(s.deps));
        EXPECT_EQ(s.program(), "old program");
    }
    {
        // Nothing newer: up to date, nothing downloaded.
        UpdaterRig s;
        s.offer("0.1.69", "same", s.signer.sign("same"));
        EXPECT_EQ(*run_update(s.deps), Outcome::UpToDate);
        EXPECT_EQ(s.server.requests(), (std::vector<std::string>{"/latest.json"}));
    }
}

TEST(Updater, APackageMustBeSignedAsTheVersionOffered) {
    struct Case {
        const char* offered;
        std::string comment;
        bool installs;
    };
    const Case cases[] = {
        {"0.1.70", "timestamp:1\tfile:tarnwick\tversion:0.1.70", true},
        {"0.1.70", "timestamp:1 version:v0.1.70", true},
        // A validly signed old package offered under a new number.
        {"99.0.0", "version:0.0.1", false},
        {"0.1.70", "timestamp:1\tfile:tarnwick", false},
        {"0.1.70", "version:", false},
        {"0.1.70", "timestamp:1\tversion:0.1.71", false},
    };
    for (const auto& c : cases) {
        UpdaterRig s;
        s.offer(c.offered, "signed program", s.signer.sign("signed program", true, c.comment));
        auto r = run_update(s.deps);
        EXPECT_EQ(r.has_value(), c.installs) << c.offered << " / " << c.comment;
        EXPECT_EQ(s.program(), c.installs ? "signed program" : "old program") << c.comment;
        EXPECT_EQ(s.holds, c.installs ? 1 : 0) << c.comment;
    }
}

// A package that installs but, started, reports another version than the
// one it was offered as (here the program still says 0.1.69): the next
// checks do not install it again and hold the daemon no more; a request of
// the user says why; a later version installs as usual.
TEST(Updater, APackageThatReportsAnotherVersionIsNotInstalledAgain) {
    UpdaterRig s;
    s.offer("0.1.70", "mislabelled program", s.signer.sign("mislabelled program"));
    ASSERT_EQ(*run_update(s.deps), Outcome::Installed);
    EXPECT_EQ(s.holds, 1);
    std::ofstream(s.deps.program) << "old program";  // what the next check's program is, whatever ran
    for (int check = 0; check < 3; ++check) {
        auto again = run_update(s.deps);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(*again, Outcome::UpToDate);
    }
    EXPECT_EQ(s.holds, 1);
    EXPECT_EQ(s.program(), "old program");
    s.deps.trigger = "on_request";
    auto asked = run_update(s.deps);
    ASSERT_FALSE(asked);
    EXPECT_NE(asked.error().message().find("reports version 0.1.69; it is not installed again"), std::string::npos)
        << asked.error().message();
    EXPECT_EQ(s.holds, 1);
    // The version that was asked for, once it runs, is simply up to date.
    s.deps.current_version = "0.1.70";
    EXPECT_EQ(*run_update(s.deps), Outcome::UpToDate);
    s.deps.current_version = "0.1.69";
    s.offer("0.1.71", "next program", s.signer.sign("next program", true, "timestamp:1\tversion:0.1.71"));
    ASSERT_EQ(*run_update(s.deps), Outcome::Installed);
    EXPECT_EQ(s.program(), "next program");
    EXPECT_EQ(s.holds, 2);
}

TEST(Updater, OnlyHttpsAddressesOutsideTestModeAndBoundedDownloads) {
    const std::pair<const char*, bool> outside_test_mode[] = {
        {"https://updates.example/latest.json", true}, {"http://updates.example/latest.json", false},
        {"http://127.0.0.1:8080/x", false},            {"ftp://updates.example/x", false},
        {"https://", false},
    };
    for (const auto& [url, ok] : outside_test_mode) EXPECT_EQ(allowed_update_address(url, false), ok) << url;
    const std::pair<const char*, bool> in_test_mode[] = {
        {"http://127.0.0.1:8080/x", true},          {"http://localhost/x", true},
        {"http://[::1]:9/x", true},                 {"http://updates.example/x", false},
        {"http://127.0.0.1@evil.example/x", false}, {"http://127.0.0.1.evil.example/x", false},
    };
    for (const auto& [url, ok] : in_test_mode) EXPECT_EQ(allowed_update_address(url, true), ok) << url;
    {
        // Outside test mode the local http server is never asked.
        UpdaterRig s;
        s.deps.test_mode = false;
        s.deps.loopback_http = false;
        s.offer("0.1.70", "new program", s.signer.sign("new program"));
        EXPECT_FALSE(run_update(s.deps));
        EXPECT_TRUE(s.server.requests().empty());
        EXPECT_EQ(s.program(), "old program");
    }
    {
        // A package over the cap is refused and nothing is replaced.
        UpdaterRig s;
        s.deps.package_cap = 8;
        s.offer("0.1.70", "a program longer than eight bytes", s.signer.sign("a program longer than eight bytes"));
        auto r = run_update(s.deps);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("larger than 8 bytes"), std::string::npos) << r.error().to_string();
        EXPECT_EQ(s.program(), "old program");
        EXPECT_EQ(s.holds, 0);
    }
}

TEST(Updater, TheProgramToStartAgainIsTheOneNowAtTheInstalledPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/tarnwick/tarnwick (deleted)", "/opt/tarnwick/tarnwick"},
        {"/opt/tarnwick/tarnwick", "/opt/tarnwick/tarnwick"},
        {"/home/u/my (deleted) apps/tarnwick", "/home/u/my (deleted) apps/tarnwick"},
    };
    for (const auto& [link, path] : cases) EXPECT_EQ(installed_program(link), fs::path(path)) << link;
    EXPECT_EQ(signed_version("timestamp:1\tfile:x\tversion:1.2.3"), "1.2.3");
    EXPECT_EQ(signed_version("timestamp:1"), std::nullopt);
}

TEST(Updater, FailedInstallRestoresTheDaemonAndLeavesNoMarkers) {
    UpdaterRig s;
    s.offer("0.1.70", "new program", s.signer.sign("new program"));
    // The program cannot be replaced (its path is a folder that is not empty).
    fs::remove(s.deps.program);
    fs::create_directories(s.deps.program);
    std::ofstream(s.deps.program / "keep") << "x";
    auto r = run_update(s.deps);
    ASSERT_FALSE(r);
    EXPECT_EQ(s.holds, 1);
    EXPECT_EQ(s.releases, 1);
    EXPECT_FALSE(fs::exists(s.deps.data_folder / "update-restart-pending.json"));
    EXPECT_FALSE(fs::exists(s.dir.path() / "bin" / "tarnwick.update"));
    EXPECT_TRUE(fs::exists(s.deps.program / "keep"));
}

TEST(Updater, OffWithoutAServerAndWhenTheOrganisationSaysSo) {
    UpdaterRig s;
    s.deps.settings.server_base_url.clear();
    EXPECT_EQ(*run_update(s.deps), Outcome::NotConfigured);
    UpdaterRig t;
    t.deps.managed_auto_update = [] { return std::optional<bool>(false); };
    EXPECT_EQ(*run_update(t.deps), Outcome::ManagedOff);
    EXPECT_TRUE(t.server.requests().empty());
}

TEST(Updater, ChannelComesFromTheRemoteFlagsAndElseFromTheCache) {
    struct Row {
        const char* answer;
        std::optional<std::string> channel;  // nothing: the cached one
    };
    const std::vector<Row> rows = {
        {R"({"flags":{"beta-channel":{"enabled":true}}})", "beta"},
        {R"({"flags":{"beta-channel":{"enabled":1}}})", "stable"},
        {R"({"flags":{"beta-channel":true}})", "stable"},
        {R"({"flags":{}})", "stable"},
        {R"([1])", "stable"},
        {R"({"flags":{},"errorsWhileComputingFlags":true})", std::nullopt},
        {R"({"flags":{"beta-channel":{"enabled":true}},"errorsWhileComputingFlags":true})", "beta"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer);
        auto got = channel_from_flags(nlohmann::json::parse(r.answer));
        ASSERT_EQ(got.has_value(), r.channel.has_value());
        if (got) EXPECT_EQ(*got, *r.channel);
        else EXPECT_EQ(got.error().message(), "flag missing from a partial evaluation");
    }

    testing::TempDir d;
    auto answer = [](const char* text) {
        return [text] { return Result<nlohmann::json>(nlohmann::json::parse(text)); };
    };
    auto unreachable = [] { return Result<nlohmann::json>(fail("flags endpoint x: connection refused")); };
    // No flags and no cache: stable, and nothing is written.
    EXPECT_EQ(resolve_channel(d.path(), false, unreachable), "stable");
    EXPECT_EQ(resolve_channel(d.path(), false, {}), "stable");
    EXPECT_FALSE(fs::exists(d.path() / "update-channel"));
    // A good answer is kept; a failed or partial one falls back to it.
    EXPECT_EQ(resolve_channel(d.path(), false, answer(R"({"flags":{"beta-channel":{"enabled":true}}})")), "beta");
    EXPECT_EQ(*read_file(d.path() / "update-channel"), "beta");
    EXPECT_EQ(resolve_channel(d.path(), false, unreachable), "beta");
    EXPECT_EQ(resolve_channel(d.path(), false, answer(R"({"flags":{},"errorsWhileComputingFlags":true})")), "beta");
    std::ofstream(d.path() / "update-channel") << "beta\n";
    EXPECT_EQ(resolve_channel(d.path(), false, unreachable), "beta");
    EXPECT_EQ(resolve_channel(d.path(), false, answer(R"({"flags":{}})")), "stable");
    EXPECT_EQ(*read_file(d.path() / "update-channel"), "stable");
    // Test mode asks nothing.
    bool asked = false;
    EXPECT_EQ(resolve_channel(d.path(), true, [&] {
        asked = true;
        return Result<nlohmann::json>(nlohmann::json::parse(R"({"flags":{"beta-channel":{"enabled":true}}})"));
    }), "stable");
    EXPECT_FALSE(asked);
}

TEST(Updater, ABetaAttemptAsksOnlyTheBetaManifest) {
    UpdaterRig s;
    s.deps.test_mode = false;
    s.deps.query_flags = [] {
        return Result<nlohmann::json>(nlohmann::json::parse(R"({"flags":{"beta-channel":{"enabled":true}}})"));
    };
    s.server.put("/beta.json", nlohmann::json{{"version", "0.1.69"}}.dump());
    EXPECT_EQ(*run_update(s.deps), Outcome::UpToDate);
    EXPECT_EQ(s.server.requests(), (std::vector<std::string>{"/beta.json"}));
}

TEST(Updater, AFailedInstallIsReportedWithItsTrigger) {
    UpdaterRig s;
    s.offer("0.1.70", "new program", s.signer.sign("new program"));
    fs::remove(s.deps.program);
    fs::create_directories(s.deps.program / "keep");
    std::vector<std::pair<std::string, nlohmann::json>> events;
    s.deps.capture = [&](const std::string& n, const nlohmann::json& p) { events.emplace_back(n, p); };
    s.deps.trigger = "on_request";
    ASSERT_FALSE(run_update(s.deps));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "update_install_failed");
    const auto& p = events[0].second;
    EXPECT_EQ(p["trigger"], "on_request");
    EXPECT_EQ(p["permanent"], false);
    EXPECT_EQ(p["location"], "unknown");
    EXPECT_EQ(p["target_version"], "0.1.70");
    EXPECT_EQ(p["current_version"], "0.1.69");
    EXPECT_EQ(p["channel"], "stable");
    EXPECT_TRUE(p["error"].is_string() && !p["error"].get<std::string>().empty());
}

TEST(Updater, BridgesRunningFromTheInstallFolderAreStopped) {
    testing::TempDir d;
    fs::create_directories(d.path() / "install");
    fs::create_directories(d.path() / "elsewhere");
    fs::copy_file("/bin/sleep", d.path() / "install" / "tarnwick_mcp");
    fs::copy_file("/bin/sleep", d.path() / "elsewhere" / "tarnwick_mcp");
    auto start = [](const fs::path& program) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), "tarnwick_mcp", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const pid_t ours = start(d.path() / "install" / "tarnwick_mcp");
    const pid_t other = start(d.path() / "elsewhere" / "tarnwick_mcp");
    // Wait until both run their programs.
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        auto a = fs::read_symlink("/proc/" + std::to_string(ours) + "/exe", ec);
        auto b = fs::read_symlink("/proc/" + std::to_string(other) + "/exe", ec);
        if (a.filename() == "tarnwick_mcp" && b.filename() == "tarnwick_mcp") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto stopped = stop_install_dir_bridges(d.path() / "install");
    EXPECT_EQ(stopped, std::vector<pid_t>{ours});
    int status = 0;
    ASSERT_EQ(::waitpid(ours, &status, 0), ours);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(stop_install_dir_bridges(d.path() / "install").empty());
}

TEST(UpdateSettings, ReadFromTheSettingsFile) {
    testing::TempDir d;
    std::ofstream(d.path() / "config.toml") << "mcp_port = 3333\nupdate_server_base_url = \"https://u.example/\"\n";
    auto s = read_update_settings(d.path() / "config.toml");
    EXPECT_EQ(s.server_base_url, "https://u.example");
    EXPECT_EQ(s.public_key, "");
    EXPECT_EQ(read_update_settings(d.path() / "missing.toml").server_base_url, "");
}

}  // namespace
}  // namespace tarnwick::gui::updater
