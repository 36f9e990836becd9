#include "gui/glass/programs.h"

#include <array>

namespace tarnwick::gui::glass {

namespace {

// Shared by every program: bindings, the host's pixel planes, half
// rounding and the two shape distances.
constexpr const char* COMMON = R"GLSL(
layout(std140) uniform Transform { mat4 vertex_transform; };
layout(std140) uniform TextureTransform { vec4 texmat[2]; };

#ifdef STAGE_VERTEX
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_shape;
layout(location = 2) in vec2 a_snapshot;
layout(location = 3) in vec4 a_color;
out vec2 v_coord;
out vec4 v_color;
void main() {
    vec4 p = vertex_transform * a_position;
    // Render-target row 0 is the first row in memory.
    gl_Position = vec4(p.x, -p.y, p.z, p.w);
#ifdef LIGHTING
    v_coord = a_shape * texmat[0].xy + texmat[0].zw;
#else
    v_coord = a_snapshot;
#endif
    v_color = a_color;
}
#endif

#ifdef STAGE_FRAGMENT
layout(std140) uniform Main { uvec4 u_data[18]; };
layout(std140) uniform Extended { uvec4 ext_data[2]; };
layout(std140) uniform EDR { vec4 edr_data; };
layout(std140) uniform LOD { vec4 lod_data; };
layout(std140) uniform PixelUV { vec4 uv_planes[4]; };
uniform sampler2D source_tex;
uniform sampler2D framebuffer_tex;
uniform sampler2D sdf_tex;
in vec2 v_coord;
in vec4 v_color;
out vec4 frag_color;

const float EPS = 1.00017e-4;

float word(int i) { return uintBitsToFloat(u_data[i / 4][i % 4]); }

float half_bits_to_float(uint h) {
    uint e = (h >> 10) & 0x1Fu;
    uint m = h & 0x3FFu;
    float v;
    if (e == 0u) v = float(m) * exp2(-24.0);
    else if (e == 31u) v = m == 0u ? uintBitsToFloat(0x7F800000u) : uintBitsToFloat(0x7FC00000u);
    else v = uintBitsToFloat(((e + 112u) << 23) | (m << 13));
    return (h & 0x8000u) != 0u ? -v : v;
}

// Half i of the block from `row` on (two halves a word, low half first).
float block_half(int row, int i) {
    int w = (row + i / 8) * 4 + (i % 8) / 2;
    uint bits = u_data[w / 4][w % 4];
    return half_bits_to_float((i % 2) == 0 ? (bits & 0xFFFFu) : (bits >> 16));
}

// Round to the nearest half float (ties to even) and widen again.
float hr(float v) {
    uint bits = floatBitsToUint(v);
    uint sign = bits & 0x80000000u;
    int e = int((bits >> 23) & 0xFFu);
    uint mant = bits & 0x7FFFFFu;
    if (e == 255 && mant != 0u) return v;
    if (e < 102) return uintBitsToFloat(sign);
    if (e >= 143) return uintBitsToFloat(sign | 0x7F800000u);
    int shift = clamp(126 - e, 13, 24);
    uint m = mant | 0x800000u;
    uint rounded = (m + (1u << uint(shift - 1)) - 1u + ((m >> uint(shift)) & 1u)) >> uint(shift);
    uint h = (uint(max(e - 113, 0)) << 10) + rounded;
    return half_bits_to_float(h | (sign >> 16));
}
vec2 hr(vec2 v) { return vec2(hr(v.x), hr(v.y)); }
vec4 hr(vec4 v) { return vec4(hr(v.x), hr(v.y), hr(v.z), hr(v.w)); }

float saturate(float v) { return clamp(v, 0.0, 1.0); }
float sign1(float v) { return v < 0.0 ? -1.0 : 1.0; }

vec2 pixel_shape(vec2 pix) {
    return vec2(dot(vec3(pix, 1.0), uv_planes[0].xyz), dot(vec3(pix, 1.0), uv_planes[1].xyz));
}
vec2 pixel_snapshot(vec2 pix) {
    return vec2(dot(vec3(pix, 1.0), uv_planes[2].xyz), dot(vec3(pix, 1.0), uv_planes[3].xyz));
}

struct Shape { float d; vec2 n; };

vec2 finish_normal(vec2 n, vec2 p) {
    float w3 = word(3);
    vec2 h = vec2(word(0), word(1));
    if (w3 != 0.0) {
        vec2 ell = vec2(p.x, h.x * p.y / h.y);
        float l = length(ell);
        if (l > 0.0) ell = ell * (1.0 / l);
        vec2 m = n * (1.0 - w3) + ell * w3;
        float lm = length(m);
        if (lm > 0.0) n = m * (1.0 / lm);
    }
    return vec2(word(4) * n.x + word(5) * n.y, word(6) * n.x + word(7) * n.y);
}

Shape capsule(vec2 p) {
    vec2 h = vec2(word(0), word(1));
    float tx = word(8), ty = word(9), r = word(10);
    vec2 a = abs(p);
    float R = abs(r);
    float C = 1.52866495 * R;
    float Rb = C + (R - C) * max(tx, ty);
    vec2 q = a - h + vec2(Rb);
    vec2 g = max(vec2(0.0), (a - h + vec2(C)) * (1.0 / C));
    float len = length(g);
    float M = max(g.x, g.y), N = min(g.x, g.y);
    float k = M == 0.0 ? 0.0 : saturate(N / M);
    float P = (((-0.926054 * k + 3.15601) * k - 3.64122) * k + 1.26803) * k + 0.268531;
    float D1 = (len + 1.0) - 1.0 / (1.0 - k * k * saturate(len) * P);
    float D2 = length(max(vec2(0.0), g * 1.52866495 - vec2(0.528665))) * 0.65416557 + 0.34583443;
    float Dx = D1 + (D2 - D1) * tx, Dy = D1 + (D2 - D1) * ty;
    float sg = g.y > g.x ? 1.0 : -1.0;
    float w = saturate(0.5 - sg + sg * k);
    float D = hr((Dx + (Dy - Dx) * w) - 1.0);
    Shape s;
    s.d = min(max(q.x, q.y), 0.0) + C * D;
    vec2 mq = max(vec2(0.0), q);
    float lq = length(mq);
    vec2 n = lq > 0.0 ? mq * (1.0 / lq) : (q.x > q.y ? vec2(1.0, 0.0) : vec2(0.0, 1.0));
    n = vec2(n.x * sign1(p.x), n.y * sign1(p.y));
    s.n = finish_normal(n, p);
    return s;
}

Shape box(vec2 p) {
    vec2 h = vec2(word(0), word(1));
    float ex = abs(p.x) - h.x, ey = abs(p.y) - h.y;
    Shape s;
    s.d = max(ex, ey);
    s.n = finish_normal(ex > ey ? vec2(sign1(p.x), 0.0) : vec2(0.0, sign1(p.y)), p);
    return s;
}

// Tints the framebuffer colour by a matrix (rows: contribution of input
// red, green, blue), adds the bias, clamps, scales by m and composites it
// over the framebuffer.
vec4 tint_over(vec4 fb, mat3 rows, vec3 bias, float lo, float hi, float m) {
    float inv = 1.0 / max(fb.a, EPS);
    vec3 un = fb.rgb * inv;
    vec3 o;
    for (int c = 0; c < 3; ++c)
        o[c] = clamp(un.r * rows[0][c] + un.g * rows[1][c] + un.b * rows[2][c] + bias[c], lo, hi);
    float A = saturate(fb.a);
    vec4 tinted = hr(vec4(o * A * m, A * m));
    float k = 1.0 - tinted.a;
    return vec4(tinted.rgb + k * fb.rgb, tinted.a + k * fb.a);
}

void block_tint(out mat3 rows, out vec3 bias, out float lo, out float hi) {
    for (int i = 0; i < 9; ++i) rows[i / 3][i % 3] = block_half(6, i);
    bias = vec3(block_half(6, 9), block_half(6, 10), block_half(6, 11));
    lo = block_half(6, 12);
    hi = block_half(6, 13);
}
#endif
)GLSL";

constexpr const char* LENS = R"GLSL(
#ifdef STAGE_FRAGMENT
Shape lens_shape(vec2 p, int mode) { return mode == 4 ? capsule(p) : box(p); }
void main() {
    vec2 pix = gl_FragCoord.xy;
    int mode = int(word(2));
    float c = 0.0;
    Shape s;
    s.d = 0.0;
    s.n = vec2(0.0);
    if (mode >= 0) {
        s = lens_shape(pixel_shape(pix), mode);
        float x = -s.d;
        c = saturate(x / max(fwidth(x), EPS) + 0.5);
    }
    // No shadow in this material: nothing outside the shape is drawn.
    if (c <= 0.0) discard;
    float t = saturate(0.05 * -s.d);
    float b = saturate(sqrt((2.0 - t) * t));
    vec2 disp = s.n * (-50.0 * (1.0 - b));
    vec2 uv = pixel_snapshot(pix);
    uv += vec2(word(12) * disp.x + word(13) * disp.y, word(14) * disp.x + word(15) * disp.y);
    vec4 col = hr(textureLod(source_tex, uv, 0.0));
    vec3 rgb = mix(col.rgb, vec3(0.0), lessThan(abs(col.rgb), vec3(EPS)));
    rgb = clamp(rgb * (1.0 / max(col.a, EPS)), -0.75, 1.0);
    frag_color = hr(vec4(c * rgb, c));
}
#endif
)GLSL";

constexpr const char* LIGHTING = R"GLSL(
#ifdef STAGE_FRAGMENT
Shape lighting_shape(vec2 pix) {
    vec2 p = pixel_shape(pix);
#if defined(DIST_BOX)
    return box(p);
#elif defined(DIST_SDF)
    vec4 t = textureLod(sdf_tex, p, 0.0);
    Shape s;
    s.d = t.r;
    float l = length(t.gb);
    s.n = l > 0.0 ? t.gb * (1.0 / l) : vec2(0.0, -1.0);
    return s;
#else
    return capsule(p);
#endif
}

void main() {
    vec2 pix = gl_FragCoord.xy;
    vec4 fb = texelFetch(framebuffer_tex, ivec2(pix), 0);
    mat3 rows;
    vec3 bias;
    float lo, hi;
#if defined(TINT_RIM)
    rows = mat3(0.97705, -0.02280, -0.02290, -0.07703, 0.92334, -0.07678, -0.00770, -0.00780, 0.99219);
    bias = vec3(-0.04999);
    lo = -1e30;
    hi = 1e30;
#elif defined(TINT_FILL)
    rows = mat3(0.83984, 0.11548, 0.11548, 0.38843, 1.11328, 0.38843, 0.03922, 0.03922, 0.76367);
    bias = vec3(0.90527);
    lo = -0.75;
    hi = 1.0859375;
#else
    block_tint(rows, bias, lo, hi);
#endif
    Shape s = lighting_shape(pix);
#ifdef RIM
    float c = saturate(-s.d / max(fwidth(-s.d), 1e-4) + 0.5);
    float ramp = textureLod(source_tex, vec2((s.d + 3.5) * 0.2857143, 0.5), 0.0).a;
    frag_color = tint_over(fb, rows, bias, lo, hi, hr(ramp * c));
#else
    vec2 n = hr(s.n);
    float e = -s.d;
    float cdir = -n.y;
    float fw = max(fwidth(e), 1e-4);
    float lobes[4];
    float widths[4] = float[4](3.5, 3.5, 28.0, 28.0);
    float sides[4] = float[4](1.0, -1.0, 1.0, -1.0);
    float cuts[4] = float[4](0.642578, 0.642578, 0.843262, 0.843262);
    float sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        float profile = 1.0 - saturate(e / widths[i]);
        float dir = saturate((sides[i] * cdir - cuts[i]) / max(1.0 - cuts[i], EPS));
        lobes[i] = saturate(e / fw + 0.5) * profile * saturate((widths[i] - e) / fw + 0.5) * dir;
        sum += lobes[i];
    }
    if (sum < EPS || e < -5.0) discard;
    float k = 11.3359;
    float s1 = lobes[0] / max(1.0, EPS);
    float s2 = lobes[1] / max(1.0, EPS);
    float s3 = lobes[2] / max((k + 1.0) - k * lobes[2], EPS);
    float s4 = lobes[3] / max((k + 1.0) - k * lobes[3], EPS);
    float H = (s1 + s3) * 0.7998 + (s2 + s4) * 0.7002;
    frag_color = tint_over(fb, rows, bias, lo, hi, hr(H));
#endif
}
#endif
)GLSL";

std::string make(const char* defines, const char* body) {
    return std::string(defines) + COMMON + body;
}

}  // namespace

const std::string& program_source(PassProgram program) {
    static const std::array<std::string, 8> texts = {
        make("", LENS),
        make("#define LIGHTING\n#define RIM\n#define TINT_RIM\n", LIGHTING),
        make("#define LIGHTING\n#define TINT_FILL\n", LIGHTING),
        make("#define LIGHTING\n#define RIM\n#define TINT_RIM\n#define DIST_BOX\n", LIGHTING),
        make("#define LIGHTING\n#define TINT_FILL\n#define DIST_BOX\n", LIGHTING),
        make("#define LIGHTING\n", LIGHTING),
        make("#define LIGHTING\n#define RIM\n#define DIST_SDF\n", LIGHTING),
        make("#define LIGHTING\n#define DIST_SDF\n", LIGHTING),
    };
    return texts[static_cast<std::size_t>(program)];
}

}  // namespace tarnwick::gui::glass
