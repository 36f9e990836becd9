#include "gui/glass/material.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "gui/glass/half.h"
#include "gui/glass/material_inputs.h"
#include "gui/glass/profiling.h"
#include "gui/glass/reference.h"

namespace tarnwick::gui::glass {
namespace {

Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 255;
    }
    return px;
}

TEST(GlassHalf, RoundsToNearestEvenAndKeepsSpecials) {
    struct Case {
        float in;
        std::uint16_t bits;
    } cases[] = {
        {1.0f, 0x3C00},          {-2.0f, 0xC000},       {65504.0f, 0x7BFF},      {65520.0f, 0x7C00},
        {1e9f, 0x7C00},          {0.0f, 0x0000},        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -26), 0x0000},                {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie to even
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},     {0.0205078125f, 0x2540},
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_half(c.in), c.bits) << c.in;
    EXPECT_EQ(float_to_half(std::nanf("")), 0x7E00);
    for (std::uint32_t h = 0; h < 0x7C00; h += 7) EXPECT_EQ(float_to_half(half_to_float(static_cast<std::uint16_t>(h))), h);
}

TEST(GlassInputs, GradientTableFollowsItsRule) {
    const Bytes& g = gradient_table();
    ASSERT_EQ(g.size(), 2048u);
    auto alpha = [&](int i) { return static_cast<std::uint16_t>(g[i * 8 + 6] | g[i * 8 + 7] << 8); };
    EXPECT_EQ(alpha(4), 0x2541);
    EXPECT_NEAR(half_to_float(alpha(0)), 0.00228, 1e-5);
    EXPECT_NEAR(half_to_float(alpha(1)), 0.00684, 1e-5);
    for (int i = 219; i < 256; ++i) EXPECT_EQ(alpha(i), 0x3C00) << i;
    EXPECT_LT(half_to_float(alpha(218)), 1.0f);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(g[i * 8] | g[i * 8 + 2] | g[i * 8 + 4], 0) << i;
}

struct Lens {
    std::uint32_t w, h;
    float cx, cy, sx, sy, scale;
};

MaterialInputs prepare(const Lens& l, const Bytes& px) {
    MaterialRequest rq{l.w, l.h, &px, l.cx, l.cy, l.sx, l.sy, l.scale};
    auto in = prepare_material_inputs(rq);
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error().message());
    return in.value_or(MaterialInputs{});
}

TEST(GlassMaterial, PassListAndSnapshotFollowTheLensShape) {
    Bytes tall_px = solid(128, 256, 10, 20, 30);
    auto tall = prepare({128, 256, 64, 128, 32, 64, 1}, tall_px);
    nlohmann::json passes = parse_input_json(tall.at("passes.json")).value();
    std::vector<std::string> prefixes;
    for (auto& p : passes) prefixes.push_back(p["prefix"]);
    EXPECT_EQ(prefixes, (std::vector<std::string>{"pass-0", "pass-1", "pass-2", "pass-3", "pass-4", "pass-5", "pass-6"}));
    nlohmann::json tex = parse_input_json(tall.at("texture-0.json")).value();
    EXPECT_EQ(tex["mips"][0]["width"], 64);
    EXPECT_EQ(tex["mips"][0]["height"], 64);
    // Backdrop texels fill columns 0..20 and rows 0..36; the rest is zero.
    const Bytes& snap = tall.at("texture-0-mip-0.rgba16f");
    auto alpha_at = [&](int i, int j) {
        std::size_t at = (static_cast<std::size_t>(j) * 64 + i) * 8 + 6;
        return half_to_float(static_cast<std::uint16_t>(snap[at] | snap[at + 1] << 8));
    };
    EXPECT_EQ(alpha_at(20, 36), 1.0f);
    EXPECT_EQ(alpha_at(21, 36), 0.0f);
    EXPECT_EQ(alpha_at(20, 37), 0.0f);
    // Lens words: half sizes, mode, blend factors, radius.
    const Bytes& u0 = tall.at("pass-0-uniforms.bin");
    EXPECT_EQ(read_f32(u0.data()), 16.0f);
    EXPECT_EQ(read_f32(u0.data() + 4), 32.0f);
    EXPECT_FLOAT_EQ(read_f32(u0.data() + 32), 1.0f);  // t_x
    EXPECT_EQ(read_f32(u0.data() + 36), 0.0f);        // t_y
    EXPECT_EQ(read_f32(u0.data() + 40), 16.0f);       // r

    Bytes round_px = solid(128, 128, 10, 20, 30);
    auto round = prepare({128, 128, 64, 64, 64, 64, 1}, round_px);
    prefixes.clear();
    nlohmann::json round_passes = parse_input_json(round.at("passes.json")).value();
    for (auto& p : round_passes) {
        prefixes.push_back(p["prefix"]);
        EXPECT_EQ(p["vertexCount"], 6);
    }
    EXPECT_EQ(prefixes, (std::vector<std::string>{"pass-0", "pass-1", "pass-3", "pass-5"}));
    // Compact JSON, keys in alphabetical order.
    std::string meta(round.at("metadata.json").begin(), round.at("metadata.json").end());
    EXPECT_EQ(meta, R"({"height":128,"width":128})");
}

TEST(GlassMaterial, RefusesFramesOutOfRange) {
    Bytes px = solid(64, 64, 0, 0, 0);
    Bytes short_px(64 * 64 * 4 - 1);
    struct Case {
        MaterialRequest rq;
    } cases[] = {
        {{64, 64, &px, 32, 32, 0.5f, 40, 1}},  {{64, 64, &px, 32, 32, 40, 40, 0}},
        {{64, 64, &px, 32, 32, 40, 40, 17}},   {{64, 64, &short_px, 32, 32, 40, 40, 1}},
        {{64, 64, &px, NAN, 32, 40, 40, 1}},   {{64, 64, &px, 32, 32, 40, 257, 1}},
        {{0, 64, &px, 32, 32, 40, 40, 1}},
    };
    for (const auto& c : cases) {
        auto r = prepare_material_inputs(c.rq);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Invalid native material frame");
    }
}

TEST(GlassMaterial, SampleFactorReadsOnlyPlainSmallNumbers) {
    struct Case {
        const char* env;
        float scale;
        std::uint32_t want;
    } cases[] = {{nullptr, 1.5f, 2}, {nullptr, 2.0f, 1}, {"3", 1.5f, 3}, {"+2", 2.5f, 2}, {"0", 1.0f, 2},
                 {"5", 1.0f, 2},     {"-2", 3.0f, 1},    {"two", 1.0f, 2}, {"", 1.0f, 2},  {"+", 3.0f, 1},
                 {"99999999999", 1.0f, 2}};
    for (const auto& c : cases) EXPECT_EQ(sample_factor(c.env, c.scale), c.want) << (c.env ? c.env : "(unset)");
}

TEST(GlassMaterial, SupersamplingRefusesLargeCapturesAndAveragesBlocks) {
    Bytes wide = solid(3000, 8, 0, 0, 0);
    MaterialRequest rq{3000, 8, &wide, 1500, 4, 40, 40, 1};
    ::unsetenv("GLASS_SAMPLES");
    auto r = display_material(reference_replay, rq);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid supersampled material dimensions");

    // A replay that paints a checker of values: each 2 x 2 block reduces to
    // the rounded mean.
    Bytes px = solid(4, 2, 0, 0, 0);
    MaterialRequest small{4, 2, &px, 2, 1, 2, 2, 1};
    ReplayFn checker = [](const MaterialInputs& in) -> Result<Bytes> {
        auto meta = parse_input_json(in.at("metadata.json")).value();
        std::uint32_t w = meta["width"], h = meta["height"];
        Bytes out(static_cast<std::size_t>(w) * h * 4);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = out.data() + (static_cast<std::size_t>(y) * w + x) * 4;
                // Block (0, 0) of every 2 x 2 holds 0, 0, 0, 1 and the others 1, 1, 1, 0.
                bool odd = (x % 2) && (y % 2);
                std::uint8_t v = (x / 2) % 2 ? (odd ? 0 : 1) : (odd ? 1 : 0);
                p[0] = p[1] = p[2] = p[3] = v;
            }
        return out;
    };
    auto out = display_material(checker, small);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(out->size(), 4u * 2 * 4);
    // (1 + 2) / 4 = 0 and (3 + 2) / 4 = 1.
    EXPECT_EQ((*out)[0], 0);
    EXPECT_EQ((*out)[4], 1);
}

TEST(GlassReplay, DecodingReportsWhatIsWrong) {
    Bytes px = solid(64, 64, 50, 60, 70);
    auto good = prepare({64, 64, 32, 32, 40, 40, 1}, px);
    struct Case {
        const char* name;
        std::function<void(MaterialInputs&)> spoil;
        std::string message;
    } cases[] = {
        {"no metadata", [](MaterialInputs& m) { m.erase("metadata.json"); }, "Missing native input: metadata.json"},
        {"short backdrop", [](MaterialInputs& m) { m["source.rgba"].pop_back(); }, "Invalid backdrop size"},
        {"passes not a list", [](MaterialInputs& m) { m["passes.json"] = Bytes{'{', '}'}; }, "draws"},
        {"long uniforms", [](MaterialInputs& m) { m["pass-0-uniforms.bin"].resize(289); }, "Invalid native buffer size"},
        {"empty vertices", [](MaterialInputs& m) { m["pass-0-vertices.bin"].clear(); }, "Invalid native buffer size"},
        {"short mip", [](MaterialInputs& m) { m["texture-0-mip-0.rgba16f"].resize(m["texture-0-mip-0.rgba16f"].size() - 2); },
         "Native texture size mismatch"},
        {"unknown program",
         [](MaterialInputs& m) {
             std::string s = R"([{"prefix":"pass-0","specializedName":"glow","vertexCount":6}])";
             m["passes.json"] = Bytes(s.begin(), s.end());
         },
         "Unsupported captured rim specialization: glow"},
        {"no width", [](MaterialInputs& m) { std::string s = R"({"height":64})"; m["metadata.json"] = Bytes(s.begin(), s.end()); },
         "width"},
    };
    for (const auto& c : cases) {
        MaterialInputs in = good;
        c.spoil(in);
        auto r = decode_replay(in);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // Trailing text after a JSON value is refused; blanks are not.
    EXPECT_FALSE(parse_input_json(Bytes{'1', ' ', 'x'}).has_value());
    EXPECT_TRUE(parse_input_json(Bytes{'1', ' ', '\n', '\t', '\r'}).has_value());
    // A shorter uniform block reads as zeros at its end.
    MaterialInputs in = good;
    in["pass-0-uniforms.bin"].resize(272);
    auto r = decode_replay(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->passes[0].uniforms.size(), 288u);
    EXPECT_EQ(read_u32(r->passes[0].uniforms.data() + 284), 0u);
}

TEST(GlassReplay, PlanesComeFromTheFirstUsableTriangle) {
    auto vertex = [](Bytes& b, float x, float y, float sx, float sy, float u, float v) {
        for (float f : {x, y, 0.0f, 1.0f, sx, sy, u, v}) put_f32(b, f);
        for (int i = 0; i < 16; ++i) b.push_back(0);
    };
    Bytes verts;
    // A degenerate triangle first, then shape = (px - 10) / 2, (py - 20) / 2.
    vertex(verts, 0, 0, 0, 0, 0, 0);
    vertex(verts, 1, 1, 0, 0, 0, 0);
    vertex(verts, 2, 2, 0, 0, 0, 0);
    vertex(verts, 10, 20, 0, 0, 0.5f, 0.25f);
    vertex(verts, 14, 20, 2, 0, 0.5f, 0.25f);
    vertex(verts, 10, 26, 0, 3, 0.5f, 1.0f);
    Bytes identity;
    for (float f : {1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}) put_f32(identity, f);
    auto p = pixel_uv_planes(verts, identity, false).value();
    EXPECT_FLOAT_EQ(p[0], 0.5f);
    EXPECT_FLOAT_EQ(p[2], -5.0f);
    EXPECT_FLOAT_EQ(p[5], 0.5f);
    EXPECT_FLOAT_EQ(p[6], -10.0f);
    EXPECT_FLOAT_EQ(p[13], 0.125f);
    // A specialized pass applies its transforms: shape x scaled by 2, moved by 1.
    Bytes texmat;
    for (float f : {2.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}) put_f32(texmat, f);
    auto q = pixel_uv_planes(verts, texmat, true).value();
    EXPECT_FLOAT_EQ(q[0], 1.0f);
    EXPECT_FLOAT_EQ(q[2], -9.0f);
    Bytes flat(verts.begin(), verts.begin() + 144);
    auto bad = pixel_uv_planes(flat, identity, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "No non-degenerate triangle for native pixel/UV transform");
}

TEST(GlassReference, MaterialKeepsTheCentreAndLightsTheRim) {
    // A round lens over a backdrop whose colour tells each pixel's place.
    const std::uint32_t W = 160, H = 160;
    Bytes px(static_cast<std::size_t>(W) * H * 4);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * W + x) * 4;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = 90;
            p[3] = 255;
        }
    MaterialRequest rq{W, H, &px, 80.3f, 80.3f, 100, 100, 1};
    auto out = render_material(reference_replay, rq);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    auto at = [&](const Bytes& b, int x, int y, int c) { return static_cast<int>(b[(static_cast<std::size_t>(y) * W + x) * 4 + c]); };
    // The centre shows the backdrop unshifted; far outside the lens nothing changes.
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(at(*out, 80, 80, c), at(px, 80, 80, c), 2) << c;
        EXPECT_EQ(at(*out, 2, 2, c), at(px, 2, 2, c)) << c;
        EXPECT_EQ(at(*out, 157, 150, c), at(px, 157, 150, c)) << c;
    }
    // Near the left edge inside the lens the backdrop is pulled in from
    // further inside (larger x), and the top rim is brightened by the fill.
    EXPECT_GT(at(*out, 34, 80, 0), at(px, 34, 80, 0) + 10);
    EXPECT_GT(at(*out, 80, 32, 2), at(px, 80, 32, 2) + 20);
}

TEST(GlassProfiler, StatisticsAndTheQueryPool) {
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    auto s = stage_statistics(hundred);
    EXPECT_EQ(s["p50_ms"], 50.0);
    EXPECT_EQ(s["p95_ms"], 95.0);
    EXPECT_EQ(s["p99_ms"], 99.0);
    EXPECT_EQ(s["min_ms"], 1.0);
    EXPECT_EQ(s["max_ms"], 100.0);
    EXPECT_EQ(s["mean_ms"], 50.5);
    auto one = stage_statistics({7.5});
    for (const char* k : {"mean_ms", "p50_ms", "p95_ms", "p99_ms", "min_ms", "max_ms"}) EXPECT_EQ(one[k], 7.5) << k;
    EXPECT_TRUE(stage_statistics({}).is_null());

    GpuProfiler p(false);
    for (int i = 0; i < 9; ++i) p.end_gpu_span(p.begin_gpu_span());
    EXPECT_EQ(p.skipped_gpu_frames(), 1u);
    p.collect_result(1000, 3'001'000, false);
    p.collect_result(5, 9, true);
    EXPECT_EQ(p.disjoint_gpu_frames(), 1u);
    auto rep = p.report();
    EXPECT_EQ(rep["stages"]["gpu_draw_span"]["count"], 1);
    EXPECT_DOUBLE_EQ(rep["stages"]["gpu_draw_span"]["mean_ms"].get<double>(), 3.0);
    EXPECT_EQ(rep["pending_gpu_frames"], 8);
    EXPECT_TRUE(rep["gpu_query_error"].is_null());
    {
        CpuSpan span(&p, "overlay_frame");
    }
    EXPECT_EQ(p.stages().at("overlay_frame").size(), 1u);
}

}  // namespace
}  // namespace tarnwick::gui::glass
