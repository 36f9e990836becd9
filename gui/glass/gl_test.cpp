// The GL material against its CPU reference, on Mesa's software renderer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "gui/glass/material.h"
#include "gui/glass/reference.h"
#include "gui/glass/renderer.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::glass {
namespace {

// Every channel of every pixel of the GL output lies within this many
// levels (of 255) of the reference: texture filtering, derivatives and
// 8-bit blending round a little differently on the GPU side.
constexpr int TOLERANCE = 4;

struct Diff {
    int worst = 0;
    std::size_t far = 0;
    std::size_t pixels = 0;
};

Diff compare(const Bytes& a, const Bytes& b) {
    Diff d;
    d.pixels = a.size() / 4;
    for (std::size_t i = 0; i + 3 < a.size(); i += 4) {
        int m = 0;
        for (int c = 0; c < 4; ++c) m = std::max(m, std::abs(int(a[i + c]) - int(b[i + c])));
        d.worst = std::max(d.worst, m);
        if (m > TOLERANCE) ++d.far;
    }
    return d;
}

Bytes pattern(std::uint32_t w, std::uint32_t h, int seed) {
    Bytes px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            p[0] = static_cast<std::uint8_t>((x * 3 + seed) & 255);
            p[1] = static_cast<std::uint8_t>((y * 5 + seed * 7) & 255);
            p[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) ? 230 : 20);
            p[3] = 255;
        }
    return px;
}

class GlassGl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1); }
    void SetUp() override {
        auto r = GlassRenderer::create();
        ASSERT_TRUE(r.has_value()) << "no GL context for the glass: " << r.error().message();
        gl_ = std::move(*r);
    }
    std::unique_ptr<GlassRenderer> gl_;
};

TEST_F(GlassGl, MaterialMatchesTheCpuReference) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        float cx, cy, sx, sy, scale;
    } cases[] = {
        {"tall capsule", 128, 256, 64, 128, 32, 64, 1},
        {"round lens", 140, 140, 70.25f, 69.75f, 96, 96, 1},
        {"wide lens at scale 2", 320, 200, 161, 99, 120, 60, 2},
        {"tall lens at scale 1.5", 160, 400, 80.5f, 200.5f, 40, 200, 1.5f},
        {"centre outside the image", 96, 96, -10, 40, 60, 60, 1},
    };
    int seed = 1;
    for (const auto& c : cases) {
        Bytes px = pattern(c.w, c.h, seed++);
        MaterialRequest rq{c.w, c.h, &px, c.cx, c.cy, c.sx, c.sy, c.scale};
        auto inputs = prepare_material_inputs(rq);
        ASSERT_TRUE(inputs.has_value()) << c.name;
        auto want = reference_replay(*inputs);
        ASSERT_TRUE(want.has_value()) << c.name << ": " << want.error().message();
        auto got = replay_material(*gl_, *inputs);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
        ASSERT_EQ(got->size(), want->size()) << c.name;
        Diff d = compare(*got, *want);
        EXPECT_LE(d.worst, TOLERANCE) << c.name << ": " << d.far << " of " << d.pixels
                                      << " pixels differ by more than " << TOLERANCE;
        // The material changed the image: the comparison is not between two
        // copies of the backdrop.
        Bytes untouched = decode_replay(*inputs)->output;
        EXPECT_GT(compare(*got, untouched).far, d.pixels / 50) << c.name;
    }
}

TEST_F(GlassGl, CachesReuseObjectsAndFramesLeaveNoPixelsBehind) {
    Bytes px = pattern(128, 256, 3);
    MaterialRequest rq{128, 256, &px, 64, 128, 32, 64, 1};
    auto inputs = prepare_material_inputs(rq).value();
    ASSERT_TRUE(replay_material(*gl_, inputs).has_value());
    auto textures = gl_->textures_created(), buffers = gl_->buffers_created(), programs = gl_->programs_compiled();
    auto again = replay_material(*gl_, inputs);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(gl_->textures_created(), textures);
    EXPECT_EQ(gl_->buffers_created(), buffers);
    EXPECT_EQ(gl_->programs_compiled(), programs);
    EXPECT_EQ(programs, 5u);  // the lens and the four lighting programs of the pass list

    // A program that does not compile fails with the compiler's words.
    auto bad = gl_->replay_pipeline("this is not GLSL");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message().find("GLSL compilation failed"), std::string::npos);
}

TEST_F(GlassGl, ResourceCacheCanBeTurnedOff) {
    ::setenv("GLASS_NO_RESOURCE_CACHE", "", 1);
    auto r = GlassRenderer::create();
    ::unsetenv("GLASS_NO_RESOURCE_CACHE");
    ASSERT_TRUE(r.has_value());
    auto& gl = **r;
    EXPECT_FALSE(gl.cache_enabled());
    Bytes px = pattern(96, 96, 4);
    MaterialRequest rq{96, 96, &px, 48, 48, 64, 64, 1};
    auto inputs = prepare_material_inputs(rq).value();
    ASSERT_TRUE(replay_material(gl, inputs).has_value());
    auto textures = gl.textures_created(), programs = gl.programs_compiled();
    ASSERT_TRUE(replay_material(gl, inputs).has_value());
    EXPECT_EQ(gl.textures_created(), 2 * textures);
    EXPECT_EQ(gl.programs_compiled(), programs);
}

TEST_F(GlassGl, TheShaderCacheFolderKeepsLinkedProgramsAcrossRuns) {
    testing::TempDir dir;
    ::setenv("GLASS_SHADER_CACHE", dir.path().c_str(), 1);
    Bytes px = pattern(96, 96, 5);
    MaterialRequest rq{96, 96, &px, 48, 48, 64, 64, 1};
    auto inputs = prepare_material_inputs(rq).value();
    auto first = GlassRenderer::create();
    ASSERT_TRUE(first.has_value());
    auto drawn = replay_material(**first, inputs);
    ASSERT_TRUE(drawn.has_value()) << drawn.error().message();
    const auto compiled = (*first)->programs_compiled();
    ASSERT_GT(compiled, 0u);
    std::size_t inputs_files = 0, binaries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        inputs_files += e.path().extension() == ".input";
        binaries += e.path().extension() == ".cso";
        if (e.path().extension() == ".input") {
            EXPECT_TRUE(try_read_file(e.path())->starts_with("strict-O3\n")) << e.path();
        }
    }
    EXPECT_EQ(inputs_files, compiled);
    EXPECT_EQ(binaries, compiled);

    // The next run takes every program from the folder and draws the same.
    auto second = GlassRenderer::create();
    ASSERT_TRUE(second.has_value());
    auto again = replay_material(**second, inputs);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*second)->programs_compiled(), 0u);
    EXPECT_EQ(*again, *drawn);

    // A damaged binary or a key that does not match is a miss: compiled again.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".cso") {
            ASSERT_TRUE(write_file_atomic(e.path(), "junk"));
        }
    auto third = GlassRenderer::create();
    ASSERT_TRUE(third.has_value());
    auto redrawn = replay_material(**third, inputs);
    ::unsetenv("GLASS_SHADER_CACHE");
    ASSERT_TRUE(redrawn.has_value());
    EXPECT_EQ((*third)->programs_compiled(), compiled);
    EXPECT_EQ(*redrawn, *drawn);
}

// A shader cache that names a file, not a folder: the first program fails
// with the error of its folder, and nothing is drawn from a program that
// could not be kept.
TEST_F(GlassGl, AShaderCacheThatIsAFileFailsTheFirstProgramWithItsFolderError) {
    testing::TempDir dir;
    const auto file = dir.path() / "not-a-folder";
    ASSERT_TRUE(write_file_atomic(file, "x"));
    ::setenv("GLASS_SHADER_CACHE", file.c_str(), 1);
    Bytes px = pattern(64, 64, 3);
    MaterialRequest rq{64, 64, &px, 32, 32, 40, 40, 1};
    auto inputs = prepare_material_inputs(rq).value();
    auto r = GlassRenderer::create();
    ASSERT_TRUE(r.has_value());
    auto drawn = replay_material(**r, inputs);
    ::unsetenv("GLASS_SHADER_CACHE");
    ASSERT_FALSE(drawn.has_value());
    EXPECT_TRUE(drawn.error().message().starts_with("the shader cache folder could not be made: "))
        << drawn.error().message();
    EXPECT_EQ(*try_read_file(file), "x") << "the file is left as it was";
}

}  // namespace
}  // namespace tarnwick::gui::glass

#include <epoxy/gl.h>

namespace tarnwick::gui::glass {
namespace {

TEST_F(GlassGl, ProfilerTimesTheFrameOnTheGpuAndItsStagesOnTheCpu) {
    gl_->install_profiler(std::make_unique<GpuProfiler>(true));
    Bytes px = pattern(128, 256, 5);
    MaterialRequest rq{128, 256, &px, 64, 128, 32, 64, 1};
    ReplayFn replay = [&](const MaterialInputs& in) { return replay_material(*gl_, in); };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(render_material(replay, rq, gl_->profiler()).has_value());
    glFinish();
    nlohmann::json rep = gl_->profiler()->report();
    EXPECT_TRUE(rep["gpu_query_error"].is_null()) << rep.dump();
    EXPECT_EQ(rep["pending_gpu_frames"], 0);
    EXPECT_EQ(rep["stages"]["gpu_draw_span"]["count"], 3);
    EXPECT_GE(rep["stages"]["gpu_draw_span"]["min_ms"].get<double>(), 0.0);
    for (const char* stage : {"material_total", "material_prepare", "replay_total", "replay_input_decode",
                              "resource_setup", "draw_submission", "readback_wait_and_copy", "output_conversion"})
        EXPECT_EQ(rep["stages"][stage]["count"], 3) << stage;
}

}  // namespace
}  // namespace tarnwick::gui::glass

namespace tarnwick::gui::glass {
namespace {

TEST(GlassAdapter, ChoiceByIndexOrName) {
    const std::vector<std::string> names = {"/dev/dri/card0", "software rasterizer", "/dev/dri/card1"};
    struct Case {
        const char* value;
        std::vector<std::size_t> want;
    } cases[] = {
        {"0", {0}},        {"+1", {1}},        {"SOFTWARE", {1}}, {"card", {0, 2}},
        {"", {0, 1, 2}},   {"7", {}},          {"+", {}},         {"-1", {}},
        {"99999999999", {}}, {"card1", {2}},
    };
    for (const auto& c : cases) EXPECT_EQ(match_adapters(c.value, names), c.want) << c.value;
}

TEST(GlassAdapter, TheSoftwareDeviceCanBeChosenAndAnAmbiguousChoiceIsRefused) {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("GLASS_ADAPTER", "software", 1);
    auto r = GlassRenderer::create();
    ::setenv("GLASS_ADAPTER", "no such adapter anywhere", 1);
    auto none = GlassRenderer::create();
    ::unsetenv("GLASS_ADAPTER");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE((*r)->software());
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().message().find("GLASS_ADAPTER=no such adapter anywhere matched 0 adapters; choose an index or unique name: ["),
              std::string::npos)
        << none.error().message();
}

}  // namespace
}  // namespace tarnwick::gui::glass

namespace tarnwick::gui::glass {
namespace {

TEST_F(GlassGl, BufferCacheIsBoundedAndRewritesOnlyChangedContents) {
    Bytes data(16, 7);
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(gl_->buffer("b" + std::to_string(i), data, 16, GL_UNIFORM_BUFFER));
    EXPECT_EQ(gl_->cached_buffers(), 128u);
    auto created = gl_->buffers_created();
    // A known name of the same size is reused, even with new contents.
    Bytes other(16, 9);
    ASSERT_TRUE(gl_->buffer("b5", other, 16, GL_UNIFORM_BUFFER));
    EXPECT_EQ(gl_->buffers_created(), created);
    EXPECT_EQ(gl_->cached_buffers(), 128u);
    // A 129th name empties the map first.
    ASSERT_TRUE(gl_->buffer("b128", data, 16, GL_UNIFORM_BUFFER));
    EXPECT_EQ(gl_->cached_buffers(), 1u);
    // Sizes out of range are refused.
    auto small = gl_->buffer("x", Bytes(17, 0), 16, GL_UNIFORM_BUFFER);
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().message(), "Invalid native buffer size");
    EXPECT_FALSE(gl_->buffer("y", Bytes{}, 0, GL_UNIFORM_BUFFER).has_value());
}

}  // namespace
}  // namespace tarnwick::gui::glass
