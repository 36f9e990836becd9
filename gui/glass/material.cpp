#include "gui/glass/material.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "gui/glass/half.h"
#include "gui/glass/profiling.h"

namespace tarnwick::gui::glass {

namespace {

constexpr float CAPSULE_K = 1.52866495f;
constexpr float CAPSULE_INV = 1.89155722f;

struct Descriptor {
    int index;
    UniformTemplate tmpl;
    const char* specialized;
    float a, b;
    enum Geometry { caps, shadow_band, strip } geometry;
};

constexpr Descriptor DESCRIPTORS[] = {
    {0, UniformTemplate::lens, nullptr, 4, 0, Descriptor::caps},
    {1, UniformTemplate::lens, nullptr, -4, 0, Descriptor::shadow_band},
    {2, UniformTemplate::lens, nullptr, 0, 0, Descriptor::strip},
    {3, UniformTemplate::shape_rim, "shape-rim", 4, 9, Descriptor::caps},
    {4, UniformTemplate::shape_rim_strip, "shape-rim-strip", 4, 9, Descriptor::strip},
    {5, UniformTemplate::shape_fill, "shape-fill", 4, 9, Descriptor::caps},
    {6, UniformTemplate::shape_fill_strip, "shape-fill-strip", 4, 9, Descriptor::strip},
};

std::int32_t floor_i32(double v) {
    double f = std::floor(v);
    if (std::isnan(f)) return 0;
    if (f >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (f <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
}

std::uint32_t round_up_64(double v) {
    auto c = static_cast<std::uint32_t>(std::ceil(v));
    return (c + 63u) / 64u * 64u;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Result<MaterialInputs> prepare_material_inputs(const MaterialRequest& req) {
    const std::uint32_t W = req.width, H = req.height;
    const float s = req.scale;
    bool ok = W >= 1 && W <= 8192 && H >= 1 && H <= 8192 && req.pixels &&
              req.pixels->size() == static_cast<std::size_t>(W) * H * 4 && std::isfinite(s) && s > 0 && s <= 16 &&
              std::isfinite(req.sx) && std::isfinite(req.sy) && req.sx >= 1 && req.sx <= 256 && req.sy >= 1 &&
              req.sy <= 256 && std::isfinite(req.cx) && std::isfinite(req.cy);
    if (!ok) return fail("Invalid native material frame", "invalid_argument");

    const float hx = req.sx / 2, hy = req.sy / 2;
    const float r = std::min(hx, hy);
    const float Hx = s * hx, Hy = s * hy;
    const float tx = std::clamp((CAPSULE_K - hx / r) * CAPSULE_INV, 0.0f, 1.0f);
    const float ty = std::clamp((CAPSULE_K - hy / r) * CAPSULE_INV, 0.0f, 1.0f);
    const float L = std::max(0.0f, hy - CAPSULE_K * r);
    const std::uint32_t W64 = round_up_64(Hx), H64 = round_up_64(Hy);
    const auto Vx = static_cast<std::uint32_t>(std::ceil(s * (req.sx + 9) / 2));
    const auto Vy = static_cast<std::uint32_t>(std::ceil(s * (req.sy + 9) / 2));
    const float ox = req.cx - Hx;
    const float oy = (static_cast<float>(H) - req.cy) - Hy;

    MaterialInputs in;
    in["metadata.json"] = bytes_of(nlohmann::json{{"width", W}, {"height", H}}.dump());
    in["source.rgba"] = *req.pixels;

    // The backdrop snapshot: half resolution over the lens, rows from its
    // lower edge up.
    Bytes snap;
    snap.reserve(static_cast<std::size_t>(W64) * H64 * 8);
    const Bytes& px = *req.pixels;
    auto at = [&](std::int64_t x, std::int64_t y_from_bottom, int ch) -> float {
        x = std::clamp<std::int64_t>(x, 0, W - 1);
        y_from_bottom = std::clamp<std::int64_t>(y_from_bottom, 0, H - 1);
        std::int64_t row = static_cast<std::int64_t>(H) - 1 - y_from_bottom;
        return px[(static_cast<std::size_t>(row) * W + static_cast<std::size_t>(x)) * 4 + ch];
    };
    for (std::uint32_t j = 0; j < H64; ++j) {
        for (std::uint32_t i = 0; i < W64; ++i) {
            if (i >= Vx || j >= Vy) {
                for (int c = 0; c < 4; ++c) put_u16(snap, 0);
                continue;
            }
            float fx = 2.0f * static_cast<float>(i) + ox + 0.5f;
            float fy = 2.0f * static_cast<float>(j) + oy + 0.5f;
            std::int64_t x0 = floor_i32(fx), y0 = floor_i32(fy);
            float tfx = fx - std::floor(fx), tfy = fy - std::floor(fy);
            for (int c = 0; c < 4; ++c) {
                float v = 0.0f;
                v = v + at(x0, y0, c) * ((1 - tfx) * (1 - tfy));
                v = v + at(x0 + 1, y0, c) * (tfx * (1 - tfy));
                v = v + at(x0, y0 + 1, c) * ((1 - tfx) * tfy);
                v = v + at(x0 + 1, y0 + 1, c) * (tfx * tfy);
                put_u16(snap, float_to_half(v / 255.0f));
            }
        }
    }
    in["texture-0-mip-0.rgba16f"] = std::move(snap);
    in["texture-0.json"] = bytes_of(
        nlohmann::json{{"pixelFormat", PIXEL_FORMAT_RGBA16F},
                       {"mips", nlohmann::json::array({{{"file", "texture-0-mip-0.rgba16f"}, {"width", W64}, {"height", H64}}})}}
            .dump());
    in["gradient.rgba16f"] = gradient_table();

    Bytes matrix, texmat, extended, edr, lod(4, 0);
    for (float v : {2.0f / W, 0.0f, 0.0f, 0.0f, 0.0f, -2.0f / H, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f, 1.0f, 0.0f, 1.0f})
        put_f32(matrix, v);
    for (float v : {1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}) put_f32(texmat, v);
    for (float v : {0.05f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}) put_f32(extended, v);
    put_u32(extended, 1);
    put_u16(edr, 0x3C00);

    nlohmann::json passes = nlohmann::json::array();
    const float Hf = static_cast<float>(H);
    for (const auto& d : DESCRIPTORS) {
        if (d.geometry == Descriptor::strip && L == 0) continue;
        std::string prefix = "pass-" + std::to_string(d.index);
        Bytes u = uniform_template(d.tmpl);
        auto word = [&](int w, float v) { write_f32(u.data() + w * 4, v); };
        word(0, hx);
        word(1, hy);
        word(2, d.a);
        word(3, 0);
        word(4, 1);
        word(5, 0);
        word(6, 0);
        word(7, 1);
        word(8, tx);
        word(9, ty);
        word(10, r);
        word(11, 0);
        if (!d.specialized) {
            word(12, s / (2.0f * W64));
            word(13, 0);
            word(14, 0);
            word(15, -s / (2.0f * H64));
        }
        struct Rect {
            float x0, x1, y0, y1;
        };
        std::vector<Rect> rects;
        const float b = d.b;
        switch (d.geometry) {
        case Descriptor::caps:
            if (L == 0)
                rects.push_back({-(hx + b), hx + b, -(hy + b), hy + b});
            else
                rects = {{-(hx + b), 0, L, hy + b}, {0, hx + b, L, hy + b}, {-(hx + b), 0, -(hy + b), -L},
                         {0, hx + b, -(hy + b), -L}};
            break;
        case Descriptor::shadow_band: rects.push_back({-hx, hx, hy, hy + 2.6f}); break;
        case Descriptor::strip: rects = {{-(hx + b), 0, -L, L}, {0, hx + b, -L, L}}; break;
        }
        Bytes verts;
        auto vertex = [&](float x, float y) {
            float pxv = req.cx + x * s;
            float pyv = (Hf - req.cy) - y * s;
            for (float v : {pxv, pyv, 0.0f, 1.0f, x, y, (pxv - ox) / (2.0f * W64), (pyv - oy) / (2.0f * H64)})
                put_f32(verts, v);
            for (int c = 0; c < 4; ++c) put_u16(verts, 0x3C00);
            for (int c = 0; c < 8; ++c) verts.push_back(0);
        };
        for (const auto& rc : rects) {
            vertex(rc.x0, rc.y1);
            vertex(rc.x1, rc.y1);
            vertex(rc.x1, rc.y0);
            vertex(rc.x1, rc.y0);
            vertex(rc.x0, rc.y0);
            vertex(rc.x0, rc.y1);
        }
        std::size_t count = verts.size() / VERTEX_STRIDE;
        in[pass_file_name(prefix, "vertices")] = std::move(verts);
        in[pass_file_name(prefix, "uniforms")] = std::move(u);
        in[pass_file_name(prefix, "matrix")] = matrix;
        in[pass_file_name(prefix, "texmat")] = texmat;
        in[pass_file_name(prefix, "extended")] = extended;
        in[pass_file_name(prefix, "edr")] = edr;
        in[pass_file_name(prefix, "lod")] = lod;
        passes.push_back({{"prefix", prefix},
                          {"shader", d.specialized ? "lens-lighting" : "lens-refraction"},
                          {"specializedName", d.specialized ? nlohmann::json(d.specialized) : nlohmann::json(nullptr)},
                          {"vertexCount", count}});
    }
    in["passes.json"] = bytes_of(passes.dump());
    return in;
}

Result<Bytes> render_material(const ReplayFn& replay, const MaterialRequest& req, GpuProfiler* profiler) {
    CpuSpan total(profiler, "material_total");
    MaterialInputs inputs;
    {
        CpuSpan prep(profiler, "material_prepare");
        inputs = TW_TRY(prepare_material_inputs(req));
    }
    Bytes out = TW_TRY(replay(inputs));
    CpuSpan conv(profiler, "output_conversion");
    const std::size_t row = static_cast<std::size_t>(req.width) * 4;
    return swap_red_blue_flip_rows(out, row);
}

std::uint32_t sample_factor(const char* env_value, float scale) {
    std::uint32_t fallback = scale < 2 ? 2 : 1;
    if (!env_value) return fallback;
    std::string_view v(env_value);
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return fallback;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return fallback;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0xFFFFFFFFull) return fallback;
    }
    return n >= 1 && n <= 4 ? static_cast<std::uint32_t>(n) : fallback;
}

Result<Bytes> display_material(const ReplayFn& replay, const MaterialRequest& req, GpuProfiler* profiler) {
    CpuSpan total(profiler, "display_material_total");
    const std::uint32_t n = sample_factor(std::getenv("GLASS_SAMPLES"), req.scale);
    if (n == 1) return render_material(replay, req, profiler);
    const std::uint32_t W = req.width, H = req.height;
    if (W < 1 || W > 2048 || H < 1 || H > 2048 || !req.pixels || req.pixels->size() != static_cast<std::size_t>(W) * H * 4)
        return fail("Invalid supersampled material dimensions", "invalid_argument");
    const std::uint32_t NW = W * n, NH = H * n;
    Bytes big(static_cast<std::size_t>(NW) * NH * 4);
    for (std::uint32_t y = 0; y < NH; ++y)
        for (std::uint32_t x = 0; x < NW; ++x)
            std::copy_n(req.pixels->data() + (static_cast<std::size_t>(y / n) * W + x / n) * 4, 4,
                        big.data() + (static_cast<std::size_t>(y) * NW + x) * 4);
    MaterialRequest up = req;
    up.width = NW;
    up.height = NH;
    up.pixels = &big;
    up.cx = req.cx * static_cast<float>(n);
    up.cy = req.cy * static_cast<float>(n);
    up.scale = req.scale * static_cast<float>(n);
    Bytes r = TW_TRY(render_material(replay, up, profiler));
    if (r.size() != big.size()) return fail("the material returned an image of the wrong size", "invalid_argument");
    Bytes out(static_cast<std::size_t>(W) * H * 4);
    const std::uint32_t nn = n * n;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c) {
                std::uint32_t sum = 0;
                for (std::uint32_t dy = 0; dy < n; ++dy)
                    for (std::uint32_t dx = 0; dx < n; ++dx)
                        sum += r[(static_cast<std::size_t>(y * n + dy) * NW + x * n + dx) * 4 + c];
                out[(static_cast<std::size_t>(y) * W + x) * 4 + c] = static_cast<std::uint8_t>((sum + nn / 2) / nn);
            }
    return out;
}

}  // namespace tarnwick::gui::glass
