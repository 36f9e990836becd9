// The GL side of the glass: an EGL context of its own (no window: the
// material is drawn into textures and read back), the adapter record,
// GLSL compilation with a cache, the replay caches and the profiler slot.
// Created and used by one thread only (the overlay's, or a test's).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "gui/glass/material_inputs.h"
#include "gui/glass/profiling.h"

namespace tarnwick::gui::glass {

struct GlProgram {
    unsigned program = 0;
    unsigned vao = 0;
};

struct TextureDesc {
    std::uint32_t width = 0, height = 0, mips = 1;
    bool half_float = false;  // RGBA16F, else RGBA8 (uploaded as B, G, R, A)
    bool render_target = false;
    bool operator==(const TextureDesc&) const = default;
};

struct GlTexture {
    TextureDesc desc;
    unsigned texture = 0;
    unsigned framebuffer = 0;  // for render targets
};

struct GlBuffer {
    unsigned buffer = 0;
    std::size_t size = 0;
    unsigned target = 0;
    Bytes contents;
};

class GlassRenderer {
public:
    // Creates the context. Fails with a sentence saying why (no EGL
    // display, no GL 3.3 core context, ...).
    static Result<std::unique_ptr<GlassRenderer>> create();
    ~GlassRenderer();
    GlassRenderer(const GlassRenderer&) = delete;
    GlassRenderer& operator=(const GlassRenderer&) = delete;

    const nlohmann::json& adapter() const { return adapter_; }
    // The renderer rasterises on the CPU (llvmpipe, softpipe, swrast).
    bool software() const { return software_; }

    // Compiles (or takes from the cache) the program of one text.
    Result<GlProgram> replay_pipeline(const std::string& source);
    // One stage of a text compiled and linked on its own, for the checks of
    // a text before it is used ("GLSL compilation failed: ...").
    Result<unsigned> compile_glsl(const std::string& source, bool vertex);

    // Named textures and buffers; reused while their description (or size
    // and target) stays the same, unless GLASS_NO_RESOURCE_CACHE is set.
    Result<GlTexture*> texture(const std::string& name, const TextureDesc& desc, const std::vector<Bytes>* mips);
    // Writes level 0 of a texture.
    Result<void> upload(GlTexture& t, const Bytes& level0);
    Result<GlBuffer*> buffer(const std::string& name, const Bytes& data, std::size_t size, unsigned target);
    unsigned sampler();

    bool cache_enabled() const { return cache_enabled_; }
    std::size_t cached_buffers() const { return buffers_.size(); }
    std::size_t textures_created() const { return textures_created_; }
    std::size_t buffers_created() const { return buffers_created_; }
    std::size_t programs_compiled() const { return programs_compiled_; }

    // Deletes what was made for one frame only (with the cache off).
    void release_transients();
    // The vertex layout every program reads.
    unsigned vertex_array() const { return vao_; }

    // Overwrites every texture that held desktop pixels with zeros, so that
    // nothing of the desktop stays in GL memory between frames.
    void scrub_textures();

    GpuProfiler* profiler() { return profiler_.get(); }
    void install_profiler(std::unique_ptr<GpuProfiler> p) { profiler_ = std::move(p); }

private:
    GlassRenderer() = default;
    void release_texture(GlTexture& t);
    void release_buffer(GlBuffer& b);
    Result<void> upload_level(GlTexture& t, std::uint32_t level, const Bytes& data);

    void* display_ = nullptr;  // EGLDisplay
    void* context_ = nullptr;  // EGLContext
    void* surface_ = nullptr;  // EGLSurface (a 1 x 1 pbuffer where surfaceless is missing)
    nlohmann::json adapter_;
    bool software_ = false;
    bool cache_enabled_ = true;
    std::unordered_map<std::string, GlProgram> pipelines_;
    std::unordered_map<std::string, std::unique_ptr<GlTexture>> textures_;
    std::unordered_map<std::string, std::unique_ptr<GlBuffer>> buffers_;
    std::vector<std::unique_ptr<GlTexture>> transient_textures_;
    std::vector<std::unique_ptr<GlBuffer>> transient_buffers_;
    unsigned sampler_ = 0;
    unsigned vao_ = 0;
    std::size_t textures_created_ = 0, buffers_created_ = 0, programs_compiled_ = 0;
    std::unique_ptr<GpuProfiler> profiler_;
};

// GLASS_ADAPTER's choice among the devices (by name, in enumeration
// order): a decimal index (an optional "+", fitting 32 bits) picks that
// index; any other text picks the devices whose names contain it, letter
// case aside. The indices chosen.
std::vector<std::size_t> match_adapters(std::string_view value, const std::vector<std::string>& names);

// The material drawn with GL: B, G, R, A bytes in render-target rows.
Result<Bytes> replay_material(GlassRenderer& renderer, const MaterialInputs& inputs);

}  // namespace tarnwick::gui::glass
