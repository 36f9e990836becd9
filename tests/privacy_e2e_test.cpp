// End-to-end privacy of the stored data: a simulated desktop full of secrets
// written every way people write them leaves none of them in any file of the
// data folders (tables, full-text index, WAL, logs), and every file and
// folder the daemon keeps is for its user alone.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/test_daemon.h"
#include "testing/db_peek.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tarnwick::testing::slurp;
using PrivacyE2eHome = tarnwick::testing::DaemonHome;

// Each secret value, as it must never be found on disk.
const char* const kSecretValues[] = {
    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
    "Xq9pLm2ZtR8vBn4YwK7sJd3HfG6uA1cE5oI0rT2y",
    "Sommar2024pw",
    "Vinter2025pw",
    "Hunter2xx",
    "Tr0ub4dorQ",
    "Xy7-abcQ",
    "s3cret!Q",
    "Sommar77Q",
    "Geheim123Q",
    "Secret99Q",
    "Clave2024Q",
    "xmlSecret1",
    "quotedSecret1",
    "sshSecret1",
    "4111111111111111",
    "5500.0000.0000.0004",
    "de89370400440532013000",
    "s3cr3tPRIVATEpart",
    "123456789",
    "TitleSecret9",
};

const char* const kBody =
    "Notes for the migration. The importer ships on Friday. aws wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY and the pair AKIAIOSFODNN7EXAMPLE "
    "Xq9pLm2ZtR8vBn4YwK7sJd3HfG6uA1cE5oI0rT2y. Logins: anna@example.org / Sommar2024pw and "
    "bo@example.org:Vinter2025pw. password Hunter2xx, wifi pass Tr0ub4dorQ, PW: Xy7-abcQ, my password is s3cret!Q. "
    "L\u00f6senord: Sommar77Q. Passwort: Geheim123Q. mot de passe : Secret99Q. contrase\u00f1a: Clave2024Q. "
    "<password>xmlSecret1</password> mysql -u root -p'quotedSecret1' db; sshpass -p sshSecret1 ssh host. "
    "Pay at https://shop.example/pay?card=4111111111111111&x=1 or card 5500.0000.0000.0004. "
    "iban de89370400440532013000. ssn: 123456789. PuTTY-User-Key-File-3: ssh-ed25519 Encryption: none "
    "Private-Lines: 1 AAAAIB4s3cr3tPRIVATEpart Private-MAC: 8a7b6c5d4e3f";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Every regular file below `root`, with its bytes.
std::vector<std::pair<fs::path, std::string>> all_files(const fs::path& root) {
    std::vector<std::pair<fs::path, std::string>> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out.emplace_back(it->path(), slurp(it->path()));
    return out;
}

// Files and folders below `root` that another account could read or write.
std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (st.st_mode & 077) out.push_back(it->path().string() + " " + std::to_string(st.st_mode & 0777));
    }
    struct stat st{};
    if (::stat(root.c_str(), &st) == 0 && (st.st_mode & 077)) out.push_back(root.string());
    return out;
}

void expect_no_secret_on_disk(const PrivacyE2eHome& home, const char* when) {
    auto files = all_files(home.tmp.path());
    ASSERT_FALSE(files.empty());
    for (const auto& [path, bytes] : files) {
        std::string low = lower(bytes);
        for (const char* secret : kSecretValues)
            EXPECT_EQ(low.find(lower(secret)), std::string::npos) << when << ": " << secret << " in " << path;
    }
}

TEST(PrivacyE2E, NoSecretFormReachesAnyFileAndEveryFileIsPrivate) {
    PrivacyE2eHome home;
    tarnwick::testing::TempDir scene_dir;  // the scene itself holds the secrets: kept out of the home
    const auto scene = scene_dir.path() / "scene.json";
    nlohmann::json doc = {
        {"tick", 5000000},
        {"idle_ms", 100},
        {"processes", {{{"pid", 10}, {"image", "/usr/bin/chrome"}}}},
        {"windows",
         {{{"window", 100},
           {"pid", 10},
           {"title", "Login pw: TitleSecret9 - Google Chrome"},
           {"wm_class", {"google-chrome", "Google-chrome"}},
           {"element",
            {{"id", "root"},
             {"role", "frame"},
             {"name", "Login pw: TitleSecret9 - Google Chrome"},
             {"children",
              {{{"id", "doc"},
                {"role", "document web"},
                {"name", "Page"},
                {"value", "https://notes.example/migration"},
                {"children", {{{"id", "p"}, {"role", "label"}, {"name", kBody}}}}}}}}}}}},
        {"foreground", 100},
    };
    std::ofstream(scene) << doc.dump();

    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()}});
    std::optional<std::string> stored;
    for (auto deadline = std::chrono::steady_clock::now() + tarnwick::testing::kDaemonPatience;
         !stored && std::chrono::steady_clock::now() < deadline && d.running(); std::this_thread::sleep_for(50ms))
        stored = tarnwick::testing::first_text(home.database(), "SELECT content FROM snapshots LIMIT 1");
    ASSERT_TRUE(stored) << d.err() << home.logs();
    EXPECT_NE(stored->find("The importer ships on Friday."), std::string::npos) << *stored;
    // The whole body was read: the masks of its last secrets are there.
    for (const char* mask : {"[redacted card]", "[redacted iban]", "[redacted ssn]", "[redacted private key]"})
        EXPECT_NE(stored->find(mask), std::string::npos) << mask << " in " << *stored;
    // The capture's event, its activity row and its index entry for the
    // reading are on disk, then look while the WAL still holds them.
    ASSERT_TRUE(tarnwick::testing::eventually([&] {
        return tarnwick::testing::first_text(
                   home.database(),
                   "SELECT CAST(EXISTS (SELECT 1 FROM events WHERE kind = 'new' AND snapshot_id IS NOT NULL) AND "
                   "EXISTS (SELECT 1 FROM activity_events) AND EXISTS (SELECT 1 FROM index_entries) AS TEXT)") == "1";
    })) << d.err() << home.logs();
    ASSERT_TRUE(d.running()) << d.err();
    expect_no_secret_on_disk(home, "running");
    EXPECT_EQ(open_to_others(home.data()), std::vector<std::string>{});
    EXPECT_EQ(open_to_others(home.app()), std::vector<std::string>{});

    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    expect_no_secret_on_disk(home, "stopped");
    EXPECT_EQ(open_to_others(home.data()), std::vector<std::string>{});
    EXPECT_EQ(open_to_others(home.app()), std::vector<std::string>{});
    // A fresh start has nothing to tighten, so it says nothing about it.
    EXPECT_EQ(home.logs().find("private to this user"), std::string::npos);
}

TEST(PrivacyE2E, FilesLeftReadableByOthersAreTightenedAtStartWithOneLine) {
    PrivacyE2eHome home;
    auto run_until_started = [&](const char* when) {
        auto d = std::make_unique<tarnwick::testing::TestDaemon>(home);
        EXPECT_TRUE(d->port) << when << d->why();
        return d;
    };
    {
        auto first = run_until_started("first start");
        first->signal(SIGTERM);
        EXPECT_EQ(first->wait(), 0);
    }
    // What an earlier version (or a hand) left behind: folders 0755, files 0644.
    std::size_t loosened = 0;
    for (const auto& root : {home.data(), home.app()}) {
        fs::permissions(root, fs::perms(0755));
        for (auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_symlink()) continue;
            fs::permissions(e.path(), fs::perms(e.is_directory() ? 0755 : 0644));
            ++loosened;
        }
    }
    ASSERT_GT(loosened, 3u);
    ASSERT_FALSE(open_to_others(home.app()).empty());
    const auto before = home.logs().size();

    auto again = run_until_started("second start");
    EXPECT_EQ(open_to_others(home.data()), std::vector<std::string>{});
    EXPECT_EQ(open_to_others(home.app()), std::vector<std::string>{});
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0);
    // Read once it has ended: its log writer has written every line.
    auto logs = home.logs().substr(before);
    auto line = logs.find("private to this user");
    ASSERT_NE(line, std::string::npos) << logs;
    EXPECT_EQ(logs.find("private to this user", line + 1), std::string::npos);
}

}  // namespace
