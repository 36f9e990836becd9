// The glass material's input set: named byte blobs laid out like a capture
// on disk (JSON documents, raw pixel and buffer files), the constant pieces
// compiled into the program (gradient table, uniform-block templates), and
// the decoding of a set into the draws both renderers (the GL replay and
// the CPU reference) perform.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui::glass {

using Bytes = std::vector<std::uint8_t>;
using MaterialInputs = std::unordered_map<std::string, Bytes>;

// A copy of the named blob; "Missing native input: <name>" when absent.
Result<Bytes> lookup_input(const MaterialInputs& inputs, const std::string& name);
// The blob of a pass file: "<prefix>-<role>.bin".
Result<Bytes> pass_input(const MaterialInputs& inputs, std::string_view prefix, std::string_view role);
std::string pass_file_name(std::string_view prefix, std::string_view role);
// Exactly one JSON value followed only by blanks; else the reader's message.
Result<nlohmann::json> parse_input_json(const Bytes& bytes);

// The embedded gradient table (256 RGBA half texels, 2048 bytes), stored in
// the set as "gradient.rgba16f".
const Bytes& gradient_table();

enum class UniformTemplate { lens, shape_rim, shape_rim_strip, shape_fill, shape_fill_strip };
// A copy of the uniform block template (288 bytes for the lens, 272 for
// the shape templates).
Bytes uniform_template(UniformTemplate which);

// Pixel formats of texture descriptions: 115 is four half floats a texel,
// anything else four bytes in B, G, R, A order.
constexpr std::uint64_t PIXEL_FORMAT_RGBA16F = 115;

// The programs a pass can be drawn with.
enum class PassProgram {
    lens,
    shape_rim,
    shape_fill,
    shape_rim_strip,
    shape_fill_strip,
    interior_fill,
    cached_shape_rim,
    cached_shape_fill,
};
// The lighting program named by a pass's `specializedName` (both spellings
// of each name), or none for a name outside the table.
std::optional<PassProgram> specialization_program(std::string_view name);

// Constant block sizes of a pass.
constexpr std::size_t UNIFORMS_SIZE = 288, EXTENDED_SIZE = 32, EDR_SIZE = 16, MATRIX_SIZE = 64, TEXMAT_SIZE = 32,
                      LOD_SIZE = 16, UV_SIZE = 64;
constexpr std::size_t VERTEX_STRIDE = 48;

// `data` followed by zeros up to `size`; "Invalid native buffer size" when
// the size is zero or below the data's length.
Result<Bytes> sized_buffer(const Bytes& data, std::size_t size);

struct DecodedTexture {
    std::uint32_t width = 0, height = 0;
    bool half_float = false;  // else B, G, R, A bytes
    std::vector<Bytes> mips;  // level 0 first
};

struct DecodedPass {
    std::string prefix;
    PassProgram program = PassProgram::lens;
    bool specialized = false;
    std::uint32_t vertex_count = 0;
    Bytes vertices;  // as given, at least one byte
    Bytes uniforms, extended, edr, matrix, texmat, lod;  // padded to their block sizes
    std::array<float, 16> uv_planes{};
};

struct DecodedReplay {
    std::uint32_t width = 0, height = 0;
    Bytes output;  // initial render target: B, G, R, A, the backdrop's last row first
    DecodedTexture source;
    std::optional<DecodedTexture> sdf;  // one level of half floats
    Bytes gradient;                     // 256 x 1 half floats
    std::vector<DecodedPass> passes;
};

// Everything a replay needs, checked: sizes, formats, pass files and
// programs. The errors are those a replay reports ("width", "mips",
// "Invalid backdrop size", "draws", "prefix", "Unsupported captured rim
// specialization: <name>", missing inputs, bad JSON, texture and buffer
// size errors).
Result<DecodedReplay> decode_replay(const MaterialInputs& inputs);

// The affine planes (gradient x, gradient y, offset, 0) of shape x, shape y,
// snapshot u and snapshot v over render-target pixels, from the first
// non-degenerate triangle; a specialized pass applies its texture
// transforms to them.
Result<std::array<float, 16>> pixel_uv_planes(const Bytes& vertices, const Bytes& texmat, bool specialized);

// Four-byte pixels with their first and third bytes swapped (R, G, B, A
// and B, G, R, A into each other) and the rows in reverse order.
Bytes swap_red_blue_flip_rows(const Bytes& pixels, std::size_t row_bytes);

// Little-endian readers and writers of the raw files.
float read_f32(const std::uint8_t* p);
std::uint32_t read_u32(const std::uint8_t* p);
void put_f32(Bytes& out, float v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u16(Bytes& out, std::uint16_t v);
void write_f32(std::uint8_t* p, float v);

}  // namespace tarnwick::gui::glass
