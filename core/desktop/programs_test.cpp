#include "core/desktop/programs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::programs {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(Programs, FindsTheOthersBesideAnInstallOrInTheBuildTree) {
    testing::TempDir tmp;
    const fs::path installed = tmp.path() / "prefix" / "bin";
    touch(installed / "tarnwick");
    touch(installed / "tarnwick_d");
    touch(installed / "tarnwick_mcp");
    const fs::path build = tmp.path() / "build";
    touch(build / "gui" / "tarnwick");
    touch(build / "daemon" / "tarnwick_d");
    touch(build / "bridge" / "tarnwick_mcp");
    fs::create_directories(tmp.path() / "lonely" / "bin");
    struct Case {
        fs::path self;
        std::string_view name;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {installed / "tarnwick", kBridgeProgram, installed / "tarnwick_mcp"},
        {installed / "tarnwick_d", kBridgeProgram, installed / "tarnwick_mcp"},
        {installed / "tarnwick", kDaemonProgram, installed / "tarnwick_d"},
        {build / "gui" / "tarnwick", kBridgeProgram, build / "bridge" / "tarnwick_mcp"},
        {build / "daemon" / "tarnwick_d", kBridgeProgram, build / "bridge" / "tarnwick_mcp"},
        {build / "gui" / "tarnwick", kDaemonProgram, build / "daemon" / "tarnwick_d"},
        {build / "bridge" / "tarnwick_mcp", kDesktopProgram, build / "gui" / "tarnwick"},
        {tmp.path() / "lonely" / "bin" / "tarnwick", kBridgeProgram, std::nullopt},
        {"tarnwick", kBridgeProgram, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.self.string() + " -> " + std::string(c.name));
        EXPECT_EQ(locate(c.self, c.name), c.found);
    }
    // A folder of that name is not a program.
    fs::create_directories(tmp.path() / "odd" / "bin" / "tarnwick_mcp");
    EXPECT_EQ(locate(tmp.path() / "odd" / "bin" / "tarnwick", kBridgeProgram), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::programs
