#include "gui/glass/material_inputs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "gui/glass/half.h"

namespace tarnwick::gui::glass {

float read_f32(const std::uint8_t* p) { return std::bit_cast<float>(read_u32(p)); }

std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f32(Bytes& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void write_f32(std::uint8_t* p, float v) {
    auto u = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

Bytes swap_red_blue_flip_rows(const Bytes& pixels, std::size_t row_bytes) {
    Bytes out(pixels.size());
    const std::size_t rows = row_bytes ? pixels.size() / row_bytes : 0;
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* src = pixels.data() + (rows - 1 - y) * row_bytes;
        std::uint8_t* dst = out.data() + y * row_bytes;
        for (std::size_t x = 0; x + 3 < row_bytes; x += 4) {
            std::uint32_t v;
            std::memcpy(&v, src + x, 4);
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(dst + x, &v, 4);
        }
    }
    return out;
}

Result<Bytes> lookup_input(const MaterialInputs& inputs, const std::string& name) {
    auto it = inputs.find(name);
    if (it == inputs.end()) return fail("Missing native input: " + name, "missing_input");
    return it->second;
}

std::string pass_file_name(std::string_view prefix, std::string_view role) {
    std::string s(prefix);
    s += '-';
    s += role;
    s += ".bin";
    return s;
}

Result<Bytes> pass_input(const MaterialInputs& inputs, std::string_view prefix, std::string_view role) {
    return lookup_input(inputs, pass_file_name(prefix, role));
}

Result<nlohmann::json> parse_input_json(const Bytes& bytes) {
    try {
        // The reader refuses anything but blanks after the value.
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what(), "parse");
    }
}

const Bytes& gradient_table() {
    static const Bytes table = [] {
        Bytes t;
        t.reserve(2048);
        for (int i = 0; i < 256; ++i) {
            double a = std::min(1.0, (i + 0.5) / 256.0 * 7.0 / 6.0);
            std::uint16_t h = float_to_half(static_cast<float>(a));
            if (i == 4) h = 0x2541;  // as captured, one step above the rule
            put_u16(t, 0);
            put_u16(t, 0);
            put_u16(t, 0);
            put_u16(t, h);
        }
        return t;
    }();
    return table;
}

namespace {

void put_row(Bytes& b, int row, std::array<float, 4> v) {
    for (int i = 0; i < 4; ++i) write_f32(b.data() + row * 16 + i * 4, v[i]);
}

void put_halves(Bytes& b, int first_row, const std::vector<float>& halves) {
    for (std::size_t i = 0; i < halves.size(); ++i) {
        std::uint16_t h = float_to_half(halves[i]);
        std::size_t at = static_cast<std::size_t>(first_row) * 16 + i * 2;
        b[at] = static_cast<std::uint8_t>(h);
        b[at + 1] = static_cast<std::uint8_t>(h >> 8);
    }
}

// Tint of the rim and of the fill: contribution of input red, green and
// blue to each output channel, then the bias and the clamp of the result.
const std::vector<float> RIM_TINT = {0.97705f, -0.02280f, -0.02290f, -0.07703f, 0.92334f, -0.07678f, -0.00770f,
                                     -0.00780f, 0.99219f, -0.04999f, -0.04999f, -0.04999f, -0.75f,    1.0f};
const std::vector<float> FILL_TINT = {0.83984f, 0.11548f, 0.11548f, 0.38843f, 1.11328f, 0.38843f, 0.03922f,
                                      0.03922f, 0.76367f, 0.90527f, 0.90527f, 0.90527f, -0.75f,   1.0859375f};

}  // namespace

Bytes uniform_template(UniformTemplate which) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (which == UniformTemplate::lens) {
        Bytes b(288, 0);
        put_row(b, 0, {16, 32, 4, 0});
        put_row(b, 1, {1, 0, 0, 1});
        put_row(b, 2, {1, 0, 16, 0});
        put_row(b, 3, {1.0f / 64, 0, 0, -1.0f / 64});
        put_row(b, 4, {-50, 0.05f, 10, 0.0625f});
        put_row(b, 5, {4, -1, 0, 0});
        put_row(b, 6, {0, inf, 0, inf});
        put_row(b, 7, {-0.0f, -2.6f, 0, inf});
        return b;
    }
    Bytes b(272, 0);
    put_row(b, 0, {16, 32, 4, 0});
    put_row(b, 1, {1, 0, 0, 1});
    bool strip = which == UniformTemplate::shape_rim_strip || which == UniformTemplate::shape_fill_strip;
    bool rim = which == UniformTemplate::shape_rim || which == UniformTemplate::shape_rim_strip;
    if (!strip) put_row(b, 2, {1, 0, 16, 0});
    put_halves(b, 6, rim ? RIM_TINT : FILL_TINT);
    if (rim)
        put_row(b, 13, {0, -3.5f, 0, -0.2857143f});
    else
        put_halves(b, 13, {3.5f, 0.642578f, 0, 0, -1, 3.5f, 0.642578f, 0});
    return b;
}

std::optional<PassProgram> specialization_program(std::string_view name) {
    struct Row {
        std::string_view a, b;
        PassProgram p;
    };
    static constexpr Row table[] = {
        {"shape-rim", "TdfgBvcmA3Xhfc_Iscd", PassProgram::shape_rim},
        {"shape-fill", "TdkfBvcmA3Xhfc_Iscd", PassProgram::shape_fill},
        {"shape-rim-strip", "TdfgBvcmA3Xhfc_Irsd", PassProgram::shape_rim_strip},
        {"shape-fill-strip", "TdkfBvcmA3Xhfc_Irsd", PassProgram::shape_fill_strip},
        {"interior-fill", "TimgBvcmA3Xhfc_Isup", PassProgram::interior_fill},
        {"cached-shape-rim", "TdfgBvcmA3Xhfc_Isrc", PassProgram::cached_shape_rim},
        {"cached-shape-fill", "TdkfBvcmA3Xhfc_Isrc", PassProgram::cached_shape_fill},
    };
    for (const auto& r : table)
        if (name == r.a || name == r.b) return r.p;
    return std::nullopt;
}

Result<Bytes> sized_buffer(const Bytes& data, std::size_t size) {
    if (size == 0 || size < data.size()) return fail("Invalid native buffer size", "invalid_argument");
    Bytes b = data;
    b.resize(size, 0);
    return b;
}

namespace {

std::optional<std::uint32_t> json_u32(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

Result<nlohmann::json> json_input(const MaterialInputs& inputs, const std::string& name) {
    auto bytes = TW_TRY(lookup_input(inputs, name));
    return parse_input_json(bytes);
}

std::size_t level_size(std::uint32_t w, std::uint32_t h, std::size_t bpt, std::size_t level) {
    std::size_t lw = std::max<std::size_t>(1, level < 32 ? w >> level : 0);
    std::size_t lh = std::max<std::size_t>(1, level < 32 ? h >> level : 0);
    return bpt * lw * lh;
}

Result<DecodedTexture> decode_texture(const MaterialInputs& inputs, const nlohmann::json& desc, bool first_only,
                                      bool force_half) {
    auto mips = desc.is_object() ? desc.find("mips") : desc.end();
    if (!desc.is_object() || mips == desc.end() || !mips->is_array()) return fail("mips", "parse");
    if (mips->empty()) return fail("mips", "parse");
    DecodedTexture t;
    auto fmt = desc.find("pixelFormat");
    t.half_float = force_half || (fmt != desc.end() && fmt->is_number_unsigned() &&
                                  fmt->get<std::uint64_t>() == PIXEL_FORMAT_RGBA16F);
    const auto& first = (*mips)[0];
    auto w = json_u32(first, "width");
    auto h = json_u32(first, "height");
    if (!w || !h) return fail(!w ? "width" : "height", "parse");
    t.width = *w;
    t.height = *h;
    std::size_t bpt = t.half_float ? 8 : 4;
    for (const auto& m : *mips) {
        if (!m.is_object() || !m.contains("file") || !m["file"].is_string()) return fail("mips", "parse");
        auto bytes = TW_TRY(lookup_input(inputs, m["file"].get<std::string>()));
        if (bytes.size() != level_size(t.width, t.height, bpt, t.mips.size()))
            return fail("Native texture size mismatch", "invalid_argument");
        t.mips.push_back(std::move(bytes));
        if (first_only) break;
    }
    return t;
}

}  // namespace

Result<DecodedReplay> decode_replay(const MaterialInputs& inputs) {
    DecodedReplay r;
    auto meta = TW_TRY(json_input(inputs, "metadata.json"));
    auto w = json_u32(meta, "width");
    if (!w) return fail("width", "parse");
    auto h = json_u32(meta, "height");
    if (!h) return fail("height", "parse");
    r.width = *w;
    r.height = *h;
    auto tex0 = TW_TRY(json_input(inputs, "texture-0.json"));
    auto passes = TW_TRY(json_input(inputs, "passes.json"));
    r.source = TW_TRY(decode_texture(inputs, tex0, false, false));

    auto backdrop = TW_TRY(lookup_input(inputs, "source.rgba"));
    std::size_t row = static_cast<std::size_t>(r.width) * 4;
    if (backdrop.size() != row * r.height) return fail("Invalid backdrop size", "invalid_argument");
    r.output = swap_red_blue_flip_rows(backdrop, row);

    if (inputs.contains("texture-1.json")) {
        auto tex1 = TW_TRY(json_input(inputs, "texture-1.json"));
        r.sdf = TW_TRY(decode_texture(inputs, tex1, true, true));
    }
    r.gradient = TW_TRY(lookup_input(inputs, "gradient.rgba16f"));
    if (r.gradient.size() != 256 * 8) return fail("Native texture size mismatch", "invalid_argument");

    if (!passes.is_array()) return fail("draws", "parse");
    for (const auto& p : passes) {
        DecodedPass d;
        auto sn = p.is_object() ? p.find("specializedName") : p.end();
        if (p.is_object() && sn != p.end() && sn->is_string()) {
            auto prog = specialization_program(sn->get<std::string>());
            if (!prog) return fail("Unsupported captured rim specialization: " + sn->get<std::string>(), "parse");
            d.program = *prog;
            d.specialized = true;
        }
        if (!p.is_object() || !p.contains("prefix") || !p["prefix"].is_string()) return fail("prefix", "parse");
        d.prefix = p["prefix"].get<std::string>();
        auto vc = json_u32(p, "vertexCount");
        if (!vc) return fail("vertexCount", "parse");
        d.vertex_count = *vc;
        d.vertices = TW_TRY(pass_input(inputs, d.prefix, "vertices"));
        if (d.vertices.empty()) return fail("Invalid native buffer size", "invalid_argument");
        if (static_cast<std::size_t>(d.vertex_count) * VERTEX_STRIDE > d.vertices.size())
            return fail("vertexCount", "invalid_argument");
        d.uniforms = TW_TRY(sized_buffer(TW_TRY(pass_input(inputs, d.prefix, "uniforms")), UNIFORMS_SIZE));
        d.extended = TW_TRY(sized_buffer(TW_TRY(pass_input(inputs, d.prefix, "extended")), EXTENDED_SIZE));
        d.edr = TW_TRY(sized_buffer(TW_TRY(pass_input(inputs, d.prefix, "edr")), EDR_SIZE));
        d.matrix = TW_TRY(sized_buffer(TW_TRY(pass_input(inputs, d.prefix, "matrix")), MATRIX_SIZE));
        Bytes texmat;
        if (auto t = pass_input(inputs, d.prefix, "texmat")) {
            texmat = std::move(*t);
        } else {
            for (int i = 0; i < 2; ++i)
                for (float v : {1.0f, 1.0f, 0.0f, 0.0f}) put_f32(texmat, v);
        }
        d.texmat = TW_TRY(sized_buffer(texmat, TEXMAT_SIZE));
        Bytes lod = pass_input(inputs, d.prefix, "lod").value_or(Bytes(4, 0));
        d.lod = TW_TRY(sized_buffer(lod, LOD_SIZE));
        d.uv_planes = TW_TRY(pixel_uv_planes(d.vertices, d.texmat, d.specialized));
        r.passes.push_back(std::move(d));
    }
    return r;
}

Result<std::array<float, 16>> pixel_uv_planes(const Bytes& vertices, const Bytes& texmat, bool specialized) {
    for (std::size_t at = 0; at + 3 * VERTEX_STRIDE <= vertices.size(); at += 3 * VERTEX_STRIDE) {
        const std::uint8_t* v[3] = {vertices.data() + at, vertices.data() + at + VERTEX_STRIDE,
                                    vertices.data() + at + 2 * VERTEX_STRIDE};
        double px[3], py[3], attr[3][4];
        for (int k = 0; k < 3; ++k) {
            px[k] = read_f32(v[k]);
            py[k] = read_f32(v[k] + 4);
            for (int j = 0; j < 4; ++j) attr[k][j] = read_f32(v[k] + 16 + 4 * j);
        }
        double dx = px[1] - px[0], dy = py[1] - py[0];
        double cx = px[2] - px[0], cy = py[2] - py[0];
        double det = cy * dx - cx * dy;
        if (std::fabs(det) < 1e-12) continue;
        std::array<float, 16> out{};
        for (int j = 0; j < 4; ++j) {
            double e1 = attr[1][j] - attr[0][j], e2 = attr[2][j] - attr[0][j];
            double gx = (cy * e1 - dy * e2) / det;
            double gy = (dx * e2 - cx * e1) / det;
            double off = attr[0][j] - gx * px[0] - gy * py[0];
            if (specialized && texmat.size() >= 32) {
                double scale = read_f32(texmat.data() + (j / 2) * 16 + (j % 2) * 4);
                double toff = read_f32(texmat.data() + (j / 2) * 16 + (2 + j % 2) * 4);
                gx *= scale;
                gy *= scale;
                off = off * scale + toff;
            }
            out[j * 4] = static_cast<float>(gx);
            out[j * 4 + 1] = static_cast<float>(gy);
            out[j * 4 + 2] = static_cast<float>(off);
            out[j * 4 + 3] = 0.0f;
        }
        return out;
    }
    return fail("No non-degenerate triangle for native pixel/UV transform", "invalid_argument");
}

}  // namespace tarnwick::gui::glass
