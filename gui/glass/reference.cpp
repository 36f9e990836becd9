#include "gui/glass/reference.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "gui/glass/half.h"

namespace tarnwick::gui::glass {

namespace {

struct V2 {
    float x = 0, y = 0;
};
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
V2 operator*(V2 a, float s) { return {a.x * s, a.y * s}; }
float length(V2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }
V2 vmax0(V2 a) { return {std::max(a.x, 0.0f), std::max(a.y, 0.0f)}; }
float saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
float mix(float a, float b, float t) { return a + (b - a) * t; }
float sign1(float v) { return v < 0 ? -1.0f : 1.0f; }

struct V4 {
    float r = 0, g = 0, b = 0, a = 0;
};

constexpr float EPS = 1.00017e-4f;

// The words of a uniform block.
struct Block {
    const std::uint8_t* data;
    float f(int w) const { return read_f32(data + w * 4); }
    std::uint32_t u(int w) const { return read_u32(data + w * 4); }
    float half_at(int row, int i) const {
        const std::uint8_t* p = data + row * 16 + i * 2;
        return half_to_float(static_cast<std::uint16_t>(p[0] | p[1] << 8));
    }
};

struct Shape {
    float d;
    V2 n;
};

Shape finish_normal(V2 n, V2 p, const Block& u) {
    float w3 = u.f(3);
    V2 h{u.f(0), u.f(1)};
    if (w3 != 0.0f) {
        V2 ell{p.x, h.x * p.y / h.y};
        float l = length(ell);
        if (l > 0) ell = ell * (1.0f / l);
        V2 m = n * (1 - w3) + ell * w3;
        float lm = length(m);
        if (lm > 0) n = m * (1.0f / lm);
    }
    return {0, {u.f(4) * n.x + u.f(5) * n.y, u.f(6) * n.x + u.f(7) * n.y}};
}

Shape capsule(V2 p, const Block& u) {
    V2 h{u.f(0), u.f(1)};
    float tx = u.f(8), ty = u.f(9), r = u.f(10);
    V2 a{std::fabs(p.x), std::fabs(p.y)};
    float R = std::fabs(r);
    float C = 1.52866495f * R;
    float Rb = mix(C, R, std::max(tx, ty));
    V2 q = a - h + V2{Rb, Rb};
    V2 g = vmax0((a - h + V2{C, C}) * (1.0f / C));
    float len = length(g);
    float M = std::max(g.x, g.y), N = std::min(g.x, g.y);
    float k = M == 0 ? 0.0f : saturate(N / M);
    float P = (((-0.926054f * k + 3.15601f) * k - 3.64122f) * k + 1.26803f) * k + 0.268531f;
    float D1 = (len + 1) - 1 / (1 - k * k * saturate(len) * P);
    float D2 = length(vmax0(g * 1.52866495f - V2{0.528665f, 0.528665f})) * 0.65416557f + 0.34583443f;
    float Dx = mix(D1, D2, tx), Dy = mix(D1, D2, ty);
    float sg = g.y > g.x ? 1.0f : -1.0f;
    float w = saturate(0.5f - sg + sg * k);
    float D = half_round(mix(Dx, Dy, w) - 1);
    float d = std::min(std::max(q.x, q.y), 0.0f) + C * D;
    V2 mq = vmax0(q);
    float lq = length(mq);
    V2 n = lq > 0 ? mq * (1.0f / lq) : (q.x > q.y ? V2{1, 0} : V2{0, 1});
    n = {n.x * sign1(p.x), n.y * sign1(p.y)};
    Shape s = finish_normal(n, p, u);
    s.d = d;
    return s;
}

Shape box(V2 p, const Block& u) {
    V2 h{u.f(0), u.f(1)};
    float ex = std::fabs(p.x) - h.x, ey = std::fabs(p.y) - h.y;
    V2 n = ex > ey ? V2{sign1(p.x), 0} : V2{0, sign1(p.y)};
    Shape s = finish_normal(n, p, u);
    s.d = std::max(ex, ey);
    return s;
}

struct Tex {
    std::uint32_t w = 0, h = 0;
    const Bytes* half_texels = nullptr;  // RGBA halves
    V4 texel(std::int64_t x, std::int64_t y) const {
        x = std::clamp<std::int64_t>(x, 0, w - 1);
        y = std::clamp<std::int64_t>(y, 0, h - 1);
        const std::uint8_t* p = half_texels->data() + (static_cast<std::size_t>(y) * w + x) * 8;
        auto c = [&](int i) { return half_to_float(static_cast<std::uint16_t>(p[i * 2] | p[i * 2 + 1] << 8)); };
        return {c(0), c(1), c(2), c(3)};
    }
    // Linear filtering at level 0 with clamped addressing.
    V4 sample(float u, float v) const {
        float fx = u * static_cast<float>(w) - 0.5f, fy = v * static_cast<float>(h) - 0.5f;
        float x0 = std::floor(fx), y0 = std::floor(fy);
        float tx = fx - x0, ty = fy - y0;
        auto ix = static_cast<std::int64_t>(x0), iy = static_cast<std::int64_t>(y0);
        V4 a = texel(ix, iy), b = texel(ix + 1, iy), c = texel(ix, iy + 1), d = texel(ix + 1, iy + 1);
        auto lerp2 = [&](float pa, float pb, float pc, float pd) {
            return mix(mix(pa, pb, tx), mix(pc, pd, tx), ty);
        };
        return {lerp2(a.r, b.r, c.r, d.r), lerp2(a.g, b.g, c.g, d.g), lerp2(a.b, b.b, c.b, d.b),
                lerp2(a.a, b.a, c.a, d.a)};
    }
};

struct Target {
    std::uint32_t w, h;
    Bytes* bgra;
    V4 load(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = bgra->data() + (static_cast<std::size_t>(y) * w + x) * 4;
        return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
    }
    void store(std::uint32_t x, std::uint32_t y, V4 c) {
        std::uint8_t* p = bgra->data() + (static_cast<std::size_t>(y) * w + x) * 4;
        auto q = [](float v) { return static_cast<std::uint8_t>(std::lround(saturate(v) * 255.0f)); };
        p[0] = q(c.b);
        p[1] = q(c.g);
        p[2] = q(c.r);
        p[3] = q(c.a);
    }
};

struct Planes {
    std::array<float, 16> p;
    V2 shape(float x, float y) const { return {p[0] * x + p[1] * y + p[2], p[4] * x + p[5] * y + p[6]}; }
    V2 snap(float x, float y) const { return {p[8] * x + p[9] * y + p[10], p[12] * x + p[13] * y + p[14]}; }
};

// A value's screen-space width as a 2 x 2 pixel quad sees it: the
// differences within the pixel's quad row and column.
template <class F>
float fwidth_at(const F& f, std::uint32_t x, std::uint32_t y) {
    float qx = static_cast<float>(x & ~1u) + 0.5f, qy = static_cast<float>(y & ~1u) + 0.5f;
    float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
    float ddx = f(qx + 1, fy) - f(qx, fy);
    float ddy = f(fx, qy + 1) - f(fx, qy);
    return std::fabs(ddx) + std::fabs(ddy);
}

float coverage(float inward, float fw, float floor_) { return saturate(inward / std::max(fw, floor_) + 0.5f); }

enum class Dist { capsule, box, sdf };

struct Pass {
    const DecodedPass* dp;
    Block u;
    Planes planes;
    Dist dist;
    Tex sdf;
    bool has_sdf;
    Shape shape_at(float x, float y) const {
        V2 p = planes.shape(x, y);
        if (dist == Dist::capsule) return capsule(p, u);
        if (dist == Dist::box) return box(p, u);
        V4 s = has_sdf ? sdf.sample(p.x, p.y) : V4{};
        V2 n{s.g, s.b};
        float l = length(n);
        return {s.r, l > 0 ? n * (1.0f / l) : V2{0, -1}};
    }
};

struct Tint {
    float m[9], bias[3], lo, hi;
};

Tint tint_from_block(const Block& u) {
    Tint t{};
    for (int i = 0; i < 9; ++i) t.m[i] = u.half_at(6 + (i / 8), i % 8);
    for (int i = 0; i < 3; ++i) t.bias[i] = u.half_at(6 + (9 + i) / 8, (9 + i) % 8);
    t.lo = u.half_at(7, 4);
    t.hi = u.half_at(7, 5);
    return t;
}

const Tint RIM = {{0.97705f, -0.02280f, -0.02290f, -0.07703f, 0.92334f, -0.07678f, -0.00770f, -0.00780f, 0.99219f},
                  {-0.04999f, -0.04999f, -0.04999f},
                  -1e30f,
                  1e30f};
const Tint FILL = {{0.83984f, 0.11548f, 0.11548f, 0.38843f, 1.11328f, 0.38843f, 0.03922f, 0.03922f, 0.76367f},
                   {0.90527f, 0.90527f, 0.90527f},
                   -0.75f,
                   1.0859375f};

// Tints the framebuffer colour, scales it by `m` and composites it over.
V4 tint_over(V4 fb, const Tint& t, float m) {
    float inv = 1.0f / std::max(fb.a, EPS);
    float r = fb.r * inv, g = fb.g * inv, b = fb.b * inv;
    float o[3];
    for (int c = 0; c < 3; ++c)
        o[c] = std::clamp(r * t.m[c] + g * t.m[3 + c] + b * t.m[6 + c] + t.bias[c], t.lo, t.hi);
    float A = saturate(fb.a);
    V4 tinted{half_round(o[0] * A * m), half_round(o[1] * A * m), half_round(o[2] * A * m), half_round(A * m)};
    float k = 1 - tinted.a;
    return {tinted.r + k * fb.r, tinted.g + k * fb.g, tinted.b + k * fb.b, tinted.a + k * fb.a};
}

std::optional<V4> shade_lens(const Pass& ps, const Tex& source, std::uint32_t x, std::uint32_t y) {
    int mode = static_cast<int>(ps.u.f(2));
    float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
    auto shape = [&](float px, float py) { return mode == 4 ? capsule(ps.planes.shape(px, py), ps.u) : box(ps.planes.shape(px, py), ps.u); };
    float c = 0;
    Shape s{};
    if (mode >= 0) {
        s = shape(fx, fy);
        float fw = fwidth_at([&](float px, float py) { return -shape(px, py).d; }, x, y);
        c = coverage(-s.d, fw, EPS);
    }
    if (c <= 0) return std::nullopt;
    float t = saturate(0.05f * -s.d);
    float b = saturate(std::sqrt((2 - t) * t));
    V2 disp = s.n * (-50.0f * (1 - b));
    V2 uv = ps.planes.snap(fx, fy);
    uv = uv + V2{ps.u.f(12) * disp.x + ps.u.f(13) * disp.y, ps.u.f(14) * disp.x + ps.u.f(15) * disp.y};
    V4 col = source.sample(uv.x, uv.y);
    col = {half_round(col.r), half_round(col.g), half_round(col.b), half_round(col.a)};
    auto zap = [](float v) { return std::fabs(v) < EPS ? 0.0f : v; };
    float inv = 1.0f / std::max(col.a, EPS);
    float r = std::clamp(zap(col.r) * inv, -0.75f, 1.0f);
    float g = std::clamp(zap(col.g) * inv, -0.75f, 1.0f);
    float bl = std::clamp(zap(col.b) * inv, -0.75f, 1.0f);
    return V4{half_round(c * r), half_round(c * g), half_round(c * bl), half_round(c)};
}

std::optional<V4> shade_rim(const Pass& ps, const Tex& gradient, V4 fb, const Tint& tint, std::uint32_t x,
                            std::uint32_t y) {
    float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
    Shape s = ps.shape_at(fx, fy);
    float fw = fwidth_at([&](float px, float py) { return -ps.shape_at(px, py).d; }, x, y);
    float c = coverage(-s.d, fw, 1e-4f);
    float ramp = gradient.sample((s.d + 3.5f) * 0.2857143f, 0.5f).a;
    return tint_over(fb, tint, half_round(ramp * c));
}

std::optional<V4> shade_fill(const Pass& ps, V4 fb, const Tint& tint, std::uint32_t x, std::uint32_t y) {
    float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
    Shape s = ps.shape_at(fx, fy);
    V2 n{half_round(s.n.x), half_round(s.n.y)};
    float e = -s.d;
    float cdir = -n.y;
    float fw = std::max(fwidth_at([&](float px, float py) { return -ps.shape_at(px, py).d; }, x, y), 1e-4f);
    auto lobe = [&](float width, float side, float cut) {
        float profile = 1 - saturate(e / width);
        float dir = saturate((side * cdir - cut) / std::max(1 - cut, EPS));
        return saturate(e / fw + 0.5f) * profile * saturate((width - e) / fw + 0.5f) * dir;
    };
    float l1 = lobe(3.5f, 1, 0.642578f), l2 = lobe(3.5f, -1, 0.642578f);
    float l3 = lobe(28, 1, 0.843262f), l4 = lobe(28, -1, 0.843262f);
    if (l1 + l2 + l3 + l4 < EPS || e < -5) return std::nullopt;
    auto shape = [](float L, float k) { return L / std::max((k + 1) - k * L, EPS); };
    float H = (shape(l1, 0) + shape(l3, 11.3359f)) * 0.7998f + (shape(l2, 0) + shape(l4, 11.3359f)) * 0.7002f;
    return tint_over(fb, tint, half_round(H));
}

// Pixels of one triangle whose centres it covers; ties go to top and left
// edges, so neighbouring triangles share no pixel.
template <class F>
void raster_triangle(const float (*v)[2], std::uint32_t W, std::uint32_t H, const F& f) {
    float ax = v[0][0], ay = v[0][1], bx = v[1][0], by = v[1][1], cx = v[2][0], cy = v[2][1];
    auto edge = [](float x0, float y0, float x1, float y1, float px, float py) {
        return (x1 - x0) * (py - y0) - (y1 - y0) * (px - x0);
    };
    float area = edge(ax, ay, bx, by, cx, cy);
    if (area == 0) return;
    if (area < 0) {
        std::swap(bx, cx);
        std::swap(by, cy);
    }
    auto top_left = [](float x0, float y0, float x1, float y1) {
        float dx = x1 - x0, dy = y1 - y0;
        return (dy == 0 && dx > 0) || dy < 0;
    };
    bool tl0 = top_left(bx, by, cx, cy), tl1 = top_left(cx, cy, ax, ay), tl2 = top_left(ax, ay, bx, by);
    auto lo = [](float a, float b, float c) { return std::min({a, b, c}); };
    auto hi = [](float a, float b, float c) { return std::max({a, b, c}); };
    long x0 = std::max(0L, static_cast<long>(std::floor(lo(ax, bx, cx) - 0.5f)));
    long x1 = std::min(static_cast<long>(W) - 1, static_cast<long>(std::ceil(hi(ax, bx, cx))));
    long y0 = std::max(0L, static_cast<long>(std::floor(lo(ay, by, cy) - 0.5f)));
    long y1 = std::min(static_cast<long>(H) - 1, static_cast<long>(std::ceil(hi(ay, by, cy))));
    for (long y = y0; y <= y1; ++y)
        for (long x = x0; x <= x1; ++x) {
            float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
            float w0 = edge(bx, by, cx, cy, px, py), w1 = edge(cx, cy, ax, ay, px, py), w2 = edge(ax, ay, bx, by, px, py);
            bool in = (w0 > 0 || (w0 == 0 && tl0)) && (w1 > 0 || (w1 == 0 && tl1)) && (w2 > 0 || (w2 == 0 && tl2));
            if (in) f(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        }
}

}  // namespace

Result<Bytes> reference_replay(const MaterialInputs& inputs) {
    DecodedReplay r = TW_TRY(decode_replay(inputs));
    Bytes out = r.output;
    Target target{r.width, r.height, &out};
    Tex source{r.source.width, r.source.height, r.source.half_float ? &r.source.mips[0] : nullptr};
    Bytes source_half;
    if (!r.source.half_float) {
        // Byte textures are read as normalised colour.
        const Bytes& m = r.source.mips[0];
        for (std::size_t i = 0; i + 3 < m.size(); i += 4)
            for (int c : {2, 1, 0, 3}) put_u16(source_half, float_to_half(m[i + c] / 255.0f));
        source.half_texels = &source_half;
    }
    Tex gradient{256, 1, &r.gradient};
    Tex sdf{};
    if (r.sdf) sdf = Tex{r.sdf->width, r.sdf->height, &r.sdf->mips[0]};

    for (const auto& dp : r.passes) {
        Pass ps{&dp, Block{dp.uniforms.data()}, Planes{dp.uv_planes}, Dist::capsule, sdf, r.sdf.has_value()};
        switch (dp.program) {
        case PassProgram::lens: ps.dist = Dist::capsule; break;
        case PassProgram::shape_rim:
        case PassProgram::shape_fill:
        case PassProgram::interior_fill: ps.dist = Dist::capsule; break;
        case PassProgram::shape_rim_strip:
        case PassProgram::shape_fill_strip: ps.dist = Dist::box; break;
        case PassProgram::cached_shape_rim:
        case PassProgram::cached_shape_fill: ps.dist = Dist::sdf; break;
        }
        const bool lens = dp.program == PassProgram::lens;
        // Lighting passes read the render target as it was before the pass.
        Bytes before;
        if (!lens) before = out;
        Target snapshot{r.width, r.height, &before};
        Tint tint = dp.program == PassProgram::shape_rim || dp.program == PassProgram::shape_rim_strip ? RIM
                    : dp.program == PassProgram::shape_fill || dp.program == PassProgram::shape_fill_strip
                        ? FILL
                        : tint_from_block(ps.u);
        const std::size_t n = std::min<std::size_t>(dp.vertex_count, dp.vertices.size() / VERTEX_STRIDE);
        for (std::size_t t = 0; t + 3 <= n; t += 3) {
            float v[3][2];
            for (int k = 0; k < 3; ++k) {
                v[k][0] = read_f32(dp.vertices.data() + (t + k) * VERTEX_STRIDE);
                v[k][1] = read_f32(dp.vertices.data() + (t + k) * VERTEX_STRIDE + 4);
            }
            raster_triangle(v, r.width, r.height, [&](std::uint32_t x, std::uint32_t y) {
                std::optional<V4> c;
                if (lens) {
                    c = shade_lens(ps, source, x, y);
                    if (!c) return;
                    // Premultiplied "over"; the target holds values in [0, 1].
                    V4 s{saturate(c->r), saturate(c->g), saturate(c->b), saturate(c->a)};
                    V4 d = target.load(x, y);
                    float k = 1 - s.a;
                    target.store(x, y, {s.r + d.r * k, s.g + d.g * k, s.b + d.b * k, s.a + d.a * k});
                    return;
                }
                V4 fb = snapshot.load(x, y);
                bool rim = dp.program == PassProgram::shape_rim || dp.program == PassProgram::shape_rim_strip ||
                           dp.program == PassProgram::cached_shape_rim;
                c = rim ? shade_rim(ps, gradient, fb, tint, x, y) : shade_fill(ps, fb, tint, x, y);
                if (c) target.store(x, y, *c);
            });
        }
    }
    return out;
}

}  // namespace tarnwick::gui::glass
