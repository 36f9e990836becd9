#include "gui/glass/renderer.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/siphash.h"
#include "base/unicode.h"

namespace tarnwick::gui::glass {

namespace {

std::string egl_error_text(EGLint e) {
    switch (e) {
    case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC: return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
    case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
    case EGL_BAD_PARAMETER: return "EGL_BAD_PARAMETER";
    default: return "EGL error " + std::to_string(e);
    }
}

std::string gl_string(GLenum name) {
    const GLubyte* s = glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : "";
}

bool looks_software(std::string renderer) {
    std::transform(renderer.begin(), renderer.end(), renderer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* w : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe"})
        if (renderer.find(w) != std::string::npos) return true;
    return false;
}

constexpr const char* ARCH =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

// The EGL devices of this machine and a name for each: the software
// rasteriser, or the device file of a GPU.
struct Devices {
    std::vector<EGLDeviceEXT> devices;
    std::vector<std::string> names;
};

Devices egl_devices() {
    Devices d;
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_enumeration") &&
        !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_base"))
        return d;
    EGLDeviceEXT devs[32];
    EGLint n = 0;
    if (!eglQueryDevicesEXT(32, devs, &n)) return d;
    for (EGLint i = 0; i < n; ++i) {
        const char* ext = eglQueryDeviceStringEXT(devs[i], EGL_EXTENSIONS);
        std::string exts = ext ? ext : "";
        std::string name;
        if (exts.find("EGL_MESA_device_software") != std::string::npos) name = "software rasterizer";
        if (name.empty() && exts.find("EGL_EXT_device_drm") != std::string::npos)
            if (const char* file = eglQueryDeviceStringEXT(devs[i], EGL_DRM_DEVICE_FILE_EXT)) name = file;
        if (name.empty()) name = "device " + std::to_string(i);
        d.devices.push_back(devs[i]);
        d.names.push_back(std::move(name));
    }
    return d;
}

}  // namespace

std::vector<std::size_t> match_adapters(std::string_view value, const std::vector<std::string>& names) {
    std::vector<std::size_t> out;
    std::string_view digits = value;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    bool numeric = !digits.empty() && digits.size() <= 10 &&
                   std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
        std::uint64_t idx = std::stoull(std::string(digits));
        if (idx <= 0xFFFFFFFFull) {
            if (idx < names.size()) out.push_back(static_cast<std::size_t>(idx));
            return out;
        }
    }
    std::string needle = text::to_lower(value);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (text::to_lower(names[i]).find(needle) != std::string::npos) out.push_back(i);
    return out;
}

Result<std::unique_ptr<GlassRenderer>> GlassRenderer::create() {
    std::unique_ptr<GlassRenderer> r(new GlassRenderer());
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    if (const char* chosen = std::getenv("GLASS_ADAPTER")) {
        // One device asked for by index or name; no other is tried.
        Devices devs = egl_devices();
        auto matches = match_adapters(chosen, devs.names);
        if (matches.size() != 1) {
            nlohmann::json list = nlohmann::json::array();
            for (std::size_t i = 0; i < devs.names.size(); ++i) list.push_back({{"index", i}, {"name", devs.names[i]}});
            return fail("GLASS_ADAPTER=" + std::string(chosen) + " matched " + std::to_string(matches.size()) +
                            " adapters; choose an index or unique name: " + list.dump(),
                        "invalid_argument");
        }
        dpy = eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devs.devices[matches[0]], nullptr);
        if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor))
            return fail("the adapter " + devs.names[matches[0]] + " could not be opened (" +
                            egl_error_text(eglGetError()) + ")",
                        "unavailable");
    }
    // Otherwise a display without any window system first: the material is
    // drawn into textures and read back, so no X connection is needed.
    if (dpy == EGL_NO_DISPLAY && epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
        dpy = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor)) {
        dpy = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor))
            return fail("no EGL display could be opened (" + egl_error_text(eglGetError()) + ")", "unavailable");
    }
    r->display_ = dpy;
    if (!eglBindAPI(EGL_OPENGL_API))
        return fail("the EGL display offers no desktop OpenGL (" + egl_error_text(eglGetError()) + ")", "unavailable");

    const bool surfaceless = epoxy_has_egl_extension(dpy, "EGL_KHR_surfaceless_context");
    const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE,
                                   surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint n = 0;
    if (!eglChooseConfig(dpy, config_attrs, &config, 1, &n) || n < 1) {
        if (!epoxy_has_egl_extension(dpy, "EGL_KHR_no_config_context"))
            return fail("the EGL display has no configuration for OpenGL", "unavailable");
        config = EGL_NO_CONFIG_KHR;
    }
    const EGLint ctx_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, ctx_attrs);
    if (ctx == EGL_NO_CONTEXT)
        return fail("no OpenGL 3.3 core context could be created (" + egl_error_text(eglGetError()) + ")",
                    "unavailable");
    r->context_ = ctx;
    EGLSurface surf = EGL_NO_SURFACE;
    if (!surfaceless) {
        const EGLint pb[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surf = eglCreatePbufferSurface(dpy, config, pb);
        if (surf == EGL_NO_SURFACE)
            return fail("no EGL surface could be created (" + egl_error_text(eglGetError()) + ")", "unavailable");
        r->surface_ = surf;
    }
    if (!eglMakeCurrent(dpy, surf, surf, ctx))
        return fail("the OpenGL context could not be made current (" + egl_error_text(eglGetError()) + ")",
                    "unavailable");

    std::string name = gl_string(GL_RENDERER);
    r->software_ = looks_software(name);
    // GL reports no PCI identities or memory sizes; those stay null.
    r->adapter_ = {{"name", name},
                   {"vendor", gl_string(GL_VENDOR)},
                   {"vendor_id", nullptr},
                   {"device_id", nullptr},
                   {"subsystem_id", nullptr},
                   {"revision", nullptr},
                   {"dedicated_video_memory_bytes", nullptr},
                   {"shared_system_memory_bytes", nullptr},
                   {"feature_level", gl_string(GL_VERSION)},
                   {"egl_version", std::to_string(major) + "." + std::to_string(minor)},
                   {"software", r->software_},
                   {"process_arch", ARCH}};
    r->cache_enabled_ = std::getenv("GLASS_NO_RESOURCE_CACHE") == nullptr;

    glGenSamplers(1, &r->sampler_);
    glSamplerParameteri(r->sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glSamplerParameteri(r->sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(r->sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(r->sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(r->sampler_, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glSamplerParameterf(r->sampler_, GL_TEXTURE_MIN_LOD, 0.0f);
    glGenVertexArrays(1, &r->vao_);
    if (GLenum e = glGetError(); e != GL_NO_ERROR)
        return fail("setting up the GL state failed with GL error " + std::to_string(e), "unavailable");
    return r;
}

GlassRenderer::~GlassRenderer() {
    if (!display_) return;
    auto dpy = static_cast<EGLDisplay>(display_);
    if (context_) {
        eglMakeCurrent(dpy, static_cast<EGLSurface>(surface_), static_cast<EGLSurface>(surface_),
                       static_cast<EGLContext>(context_));
        profiler_.reset();
        release_transients();
        for (auto& [_, t] : textures_) release_texture(*t);
        for (auto& [_, b] : buffers_) release_buffer(*b);
        for (auto& [_, p] : pipelines_) glDeleteProgram(p.program);
        if (sampler_) glDeleteSamplers(1, &sampler_);
        if (vao_) glDeleteVertexArrays(1, &vao_);
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(dpy, static_cast<EGLContext>(context_));
    }
    if (surface_) eglDestroySurface(dpy, static_cast<EGLSurface>(surface_));
    // The display is shared by every user of EGL in the process and stays
    // initialised; only this thread's binding is released.
    eglReleaseThread();
}

Result<unsigned> GlassRenderer::compile_glsl(const std::string& source, bool vertex) {
    std::string text = std::string("#version 330 core\n") + (vertex ? "#define STAGE_VERTEX\n" : "#define STAGE_FRAGMENT\n") + source;
    GLuint sh = glCreateShader(vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    if (!sh) return fail("GL returned no shader object");
    const char* p = text.c_str();
    glShaderSource(sh, 1, &p, nullptr);
    glCompileShader(sh);
    GLint ok = 0;
    glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetShaderiv(sh, GL_INFO_LOG_LENGTH, &len);
        std::string log(static_cast<std::size_t>(std::max(len, 1)), '\0');
        glGetShaderInfoLog(sh, len, nullptr, log.data());
        glDeleteShader(sh);
        return fail("GLSL compilation failed: " + std::string(vertex ? "vertex" : "fragment") + " stage\n" +
                        log.c_str(),
                    "compile");
    }
    return sh;
}

namespace {

// The key a program is cached under, on disk as in memory: the compile
// options and the stage set, then the text.
std::string program_cache_key(const std::string& source) { return "strict-O3\nprogram\nglsl_330_core\n" + source; }

// GL_PROGRAM_BINARY_FORMATS is offered by the driver (none: no disk cache).
bool program_binaries_supported() {
    GLint formats = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    return formats > 0;
}

// A linked program read back from the disk cache, or 0 (a miss: absent,
// unreadable, another key, or a binary this driver no longer takes).
GLuint load_cached_program(const std::filesystem::path& base, const std::string& key) {
    auto input = try_read_file(base.string() + ".input");
    if (!input || *input != key) return 0;
    auto bin = try_read_file(base.string() + ".cso");
    if (!bin || bin->size() <= 4) return 0;
    GLenum format = 0;
    for (int i = 0; i < 4; ++i) format |= GLenum(static_cast<unsigned char>((*bin)[i])) << (8 * i);
    GLuint prog = glCreateProgram();
    glProgramBinary(prog, format, bin->data() + 4, static_cast<GLsizei>(bin->size() - 4));
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        glDeleteProgram(prog);
        while (glGetError() != GL_NO_ERROR) {
        }
        return 0;
    }
    return prog;
}

Result<void> store_cached_program(const std::filesystem::path& base, const std::string& key, GLuint prog) {
    GLint len = 0;
    glGetProgramiv(prog, GL_PROGRAM_BINARY_LENGTH, &len);
    if (len <= 0) return fail("the driver gave no program binary to cache", "compile");
    std::string bin(4 + static_cast<std::size_t>(len), '\0');
    GLenum format = 0;
    GLsizei written = 0;
    glGetProgramBinary(prog, len, &written, &format, bin.data() + 4);
    if (written <= 0) return fail("the driver gave no program binary to cache", "compile");
    bin.resize(4 + static_cast<std::size_t>(written));
    for (int i = 0; i < 4; ++i) bin[i] = static_cast<char>((format >> (8 * i)) & 0xFF);
    std::error_code ec;
    std::filesystem::create_directories(base.parent_path(), ec);
    if (ec) return fail("the shader cache folder could not be made: " + ec.message(), "compile");
    TW_TRY(write_file_atomic(base.string() + ".cso", bin));
    TW_TRY(write_file_atomic(base.string() + ".input", key));
    return {};
}

}  // namespace

Result<GlProgram> GlassRenderer::replay_pipeline(const std::string& source) {
    if (auto it = pipelines_.find(source); it != pipelines_.end()) return it->second;
    // GLASS_SHADER_CACHE names a folder that keeps linked programs across
    // runs, so a start skips the compiler.
    std::optional<std::filesystem::path> cache_base;
    const std::string key = program_cache_key(source);
    if (const char* dir = std::getenv("GLASS_SHADER_CACHE"); dir != nullptr && *dir != '\0' && program_binaries_supported())
        cache_base = std::filesystem::path(dir) / text_digest_hex(key);
    GLuint prog = cache_base ? load_cached_program(*cache_base, key) : 0;
    if (prog == 0) {
        GLuint vs = TW_TRY(compile_glsl(source, true));
        auto fs_r = compile_glsl(source, false);
        if (!fs_r) {
            glDeleteShader(vs);
            return fail(fs_r.error());
        }
        GLuint fs = *fs_r;
        prog = glCreateProgram();
        glAttachShader(prog, vs);
        glAttachShader(prog, fs);
        if (cache_base) glProgramParameteri(prog, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
        glLinkProgram(prog);
        glDeleteShader(vs);
        glDeleteShader(fs);
        GLint ok = 0;
        glGetProgramiv(prog, GL_LINK_STATUS, &ok);
        if (!ok) {
            GLint len = 0;
            glGetProgramiv(prog, GL_INFO_LOG_LENGTH, &len);
            std::string log(static_cast<std::size_t>(std::max(len, 1)), '\0');
            glGetProgramInfoLog(prog, len, nullptr, log.data());
            glDeleteProgram(prog);
            return fail("GLSL linking failed:\n" + std::string(log.c_str()), "compile");
        }
        if (cache_base)
            if (auto stored = store_cached_program(*cache_base, key, prog); !stored) {
                glDeleteProgram(prog);
                return fail(stored.error());
            }
        ++programs_compiled_;
    }
    const char* blocks[] = {"Main", "Extended", "EDR", "Transform", "TextureTransform", "LOD", "PixelUV"};
    for (GLuint i = 0; i < 7; ++i) {
        GLuint idx = glGetUniformBlockIndex(prog, blocks[i]);
        if (idx != GL_INVALID_INDEX) glUniformBlockBinding(prog, idx, i);
    }
    glUseProgram(prog);
    const char* samplers[] = {"source_tex", "framebuffer_tex", "sdf_tex"};
    for (GLint i = 0; i < 3; ++i)
        if (GLint loc = glGetUniformLocation(prog, samplers[i]); loc >= 0) glUniform1i(loc, i);
    glUseProgram(0);
    GlProgram p{prog, vao_};
    pipelines_.emplace(source, p);
    return p;
}

void GlassRenderer::release_texture(GlTexture& t) {
    if (t.framebuffer) glDeleteFramebuffers(1, &t.framebuffer);
    if (t.texture) glDeleteTextures(1, &t.texture);
    t.framebuffer = t.texture = 0;
}

void GlassRenderer::release_buffer(GlBuffer& b) {
    if (b.buffer) glDeleteBuffers(1, &b.buffer);
    b.buffer = 0;
}

void GlassRenderer::release_transients() {
    for (auto& t : transient_textures_) release_texture(*t);
    for (auto& b : transient_buffers_) release_buffer(*b);
    transient_textures_.clear();
    transient_buffers_.clear();
}

Result<GlTexture*> GlassRenderer::texture(const std::string& name, const TextureDesc& desc,
                                          const std::vector<Bytes>* mips) {
    GlTexture* t = nullptr;
    if (cache_enabled_) {
        auto it = textures_.find(name);
        if (it != textures_.end() && it->second->desc == desc) t = it->second.get();
    }
    if (!t) {
        auto fresh = std::make_unique<GlTexture>();
        fresh->desc = desc;
        glGenTextures(1, &fresh->texture);
        glBindTexture(GL_TEXTURE_2D, fresh->texture);
        for (std::uint32_t level = 0; level < desc.mips; ++level) {
            GLsizei w = static_cast<GLsizei>(std::max<std::uint32_t>(1, desc.width >> level));
            GLsizei h = static_cast<GLsizei>(std::max<std::uint32_t>(1, desc.height >> level));
            if (desc.half_float)
                glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), GL_RGBA16F, w, h, 0, GL_RGBA, GL_HALF_FLOAT, nullptr);
            else
                glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        }
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(desc.mips) - 1);
        // Every texture can be cleared through a framebuffer of its own.
        glGenFramebuffers(1, &fresh->framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, fresh->framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, fresh->texture, 0);
        GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (GLenum e = glGetError(); e != GL_NO_ERROR || status != GL_FRAMEBUFFER_COMPLETE) {
            release_texture(*fresh);
            return fail("creating the texture " + name + " failed (GL error " + std::to_string(e) + ")");
        }
        ++textures_created_;
        t = fresh.get();
        if (cache_enabled_) {
            auto& slot = textures_[name];
            if (slot) release_texture(*slot);
            slot = std::move(fresh);
        } else {
            transient_textures_.push_back(std::move(fresh));
        }
    }
    if (mips) {
        if (mips->size() != desc.mips) return fail("Native texture mip count mismatch", "invalid_argument");
        for (std::uint32_t level = 0; level < desc.mips; ++level) TW_TRY(upload_level(*t, level, (*mips)[level]));
    }
    return t;
}

Result<void> GlassRenderer::upload(GlTexture& t, const Bytes& level0) { return upload_level(t, 0, level0); }

Result<void> GlassRenderer::upload_level(GlTexture& t, std::uint32_t level, const Bytes& data) {
    const TextureDesc& desc = t.desc;
    std::size_t w = std::max<std::uint32_t>(1, level < 32 ? desc.width >> level : 0);
    std::size_t h = std::max<std::uint32_t>(1, level < 32 ? desc.height >> level : 0);
    std::size_t bpt = desc.half_float ? 8 : 4;
    if (level >= desc.mips || data.size() != w * h * bpt) return fail("Native texture size mismatch", "invalid_argument");
    glBindTexture(GL_TEXTURE_2D, t.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h),
                    desc.half_float ? GL_RGBA : GL_BGRA, desc.half_float ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE, data.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return {};
}

Result<GlBuffer*> GlassRenderer::buffer(const std::string& name, const Bytes& data, std::size_t size, unsigned target) {
    Bytes contents = TW_TRY(sized_buffer(data, size));
    if (cache_enabled_) {
        auto it = buffers_.find(name);
        if (it != buffers_.end() && it->second->size == size && it->second->target == target) {
            GlBuffer* b = it->second.get();
            if (b->contents != contents) {
                glBindBuffer(target, b->buffer);
                glBufferSubData(target, 0, static_cast<GLsizeiptr>(size), contents.data());
                glBindBuffer(target, 0);
                b->contents = std::move(contents);
            }
            return b;
        }
    }
    auto fresh = std::make_unique<GlBuffer>();
    glGenBuffers(1, &fresh->buffer);
    glBindBuffer(target, fresh->buffer);
    glBufferData(target, static_cast<GLsizeiptr>(size), contents.data(), GL_DYNAMIC_DRAW);
    glBindBuffer(target, 0);
    if (GLenum e = glGetError(); e != GL_NO_ERROR) {
        release_buffer(*fresh);
        return fail("creating the buffer " + name + " failed (GL error " + std::to_string(e) + ")");
    }
    fresh->size = size;
    fresh->target = target;
    fresh->contents = std::move(contents);
    ++buffers_created_;
    GlBuffer* b = fresh.get();
    if (cache_enabled_) {
        if (buffers_.size() >= 128 && !buffers_.contains(name)) {
            for (auto& [_, old] : buffers_) release_buffer(*old);
            buffers_.clear();
        }
        auto& slot = buffers_[name];
        if (slot) release_buffer(*slot);
        slot = std::move(fresh);
    } else {
        transient_buffers_.push_back(std::move(fresh));
    }
    return b;
}

unsigned GlassRenderer::sampler() { return sampler_; }

void GlassRenderer::scrub_textures() {
    auto scrub = [](GlTexture& t) {
        if (!t.framebuffer) return;
        glBindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
        glViewport(0, 0, static_cast<GLsizei>(t.desc.width), static_cast<GLsizei>(t.desc.height));
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    };
    for (auto& [name, t] : textures_)
        if (name != "gradient") scrub(*t);
    for (auto& t : transient_textures_) scrub(*t);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace tarnwick::gui::glass
