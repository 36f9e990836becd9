#include <epoxy/gl.h>

#include "gui/glass/programs.h"
#include "gui/glass/renderer.h"

namespace tarnwick::gui::glass {

namespace {

void bind_texture(GLuint unit, GLuint texture, GLuint sampler) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindSampler(unit, texture ? sampler : 0);
}

// Leaves the context as a replay found it: nothing bound.
void clear_state() {
    for (GLuint u = 0; u < 3; ++u) bind_texture(u, 0, 0);
    glActiveTexture(GL_TEXTURE0);
    for (GLuint i = 0; i < 7; ++i) glBindBufferBase(GL_UNIFORM_BUFFER, i, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_BLEND);
}

Result<Bytes> replay_decoded(GlassRenderer& gl, const DecodedReplay& r) {
    GpuProfiler* prof = gl.profiler();
    const GLsizei W = static_cast<GLsizei>(r.width), H = static_cast<GLsizei>(r.height);
    if (r.width == 0 || r.height == 0) return Bytes{};

    CpuSpan setup(prof, "resource_setup");
    GlProgram lens = TW_TRY(gl.replay_pipeline(program_source(PassProgram::lens)));
    GlTexture* output = TW_TRY(gl.texture("output", {r.width, r.height, 1, false, true}, nullptr));
    TW_TRY(gl.upload(*output, r.output));
    GlTexture* source = TW_TRY(gl.texture(
        "source", {r.source.width, r.source.height, static_cast<std::uint32_t>(r.source.mips.size()), r.source.half_float, false},
        &r.source.mips));
    GlTexture* sdf = nullptr;
    if (r.sdf) sdf = TW_TRY(gl.texture("sdf", {r.sdf->width, r.sdf->height, 1, true, false}, &r.sdf->mips));
    GlTexture* snapshot = TW_TRY(gl.texture("snapshot", {r.width, r.height, 1, false, true}, nullptr));
    GlTexture* gradient = TW_TRY(gl.texture("gradient", {256, 1, 1, true, false}, nullptr));
    TW_TRY(gl.upload(*gradient, r.gradient));
    setup.end();

    {
        CpuSpan draws(prof, "draw_submission");
        auto gpu_span = prof ? prof->begin_gpu_span() : std::nullopt;
        const GLuint sampler = gl.sampler();
        glBindFramebuffer(GL_FRAMEBUFFER, output->framebuffer);
        glViewport(0, 0, W, H);
        glBindVertexArray(gl.vertex_array());
        for (const auto& p : r.passes) {
            if (p.specialized) {
                GlProgram prog = TW_TRY(gl.replay_pipeline(program_source(p.program)));
                glUseProgram(prog.program);
                // The lighting programs composite themselves over a copy of
                // the target taken right before their pass.
                glDisable(GL_BLEND);
                bind_texture(1, 0, 0);
                glBindFramebuffer(GL_READ_FRAMEBUFFER, output->framebuffer);
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, snapshot->framebuffer);
                glBlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
                glBindFramebuffer(GL_FRAMEBUFFER, output->framebuffer);
                bind_texture(0, gradient->texture, sampler);
                bind_texture(1, snapshot->texture, sampler);
            } else {
                glUseProgram(lens.program);
                glEnable(GL_BLEND);
                glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
                glBlendEquation(GL_FUNC_ADD);
                bind_texture(0, source->texture, sampler);
                bind_texture(1, 0, 0);
            }
            bind_texture(2, sdf ? sdf->texture : 0, sampler);

            GlBuffer* vb = TW_TRY(gl.buffer(p.prefix + "-vertices", p.vertices, p.vertices.size(), GL_ARRAY_BUFFER));
            glBindBuffer(GL_ARRAY_BUFFER, vb->buffer);
            glEnableVertexAttribArray(0);
            glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, VERTEX_STRIDE, reinterpret_cast<void*>(0));
            glEnableVertexAttribArray(1);
            glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, VERTEX_STRIDE, reinterpret_cast<void*>(16));
            glEnableVertexAttribArray(2);
            glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, VERTEX_STRIDE, reinterpret_cast<void*>(24));
            glEnableVertexAttribArray(3);
            glVertexAttribPointer(3, 4, GL_HALF_FLOAT, GL_FALSE, VERTEX_STRIDE, reinterpret_cast<void*>(32));

            Bytes uv;
            for (float v : p.uv_planes) put_f32(uv, v);
            struct Block {
                const char* role;
                const Bytes* data;
                std::size_t size;
            } blocks[] = {{"uniforms", &p.uniforms, UNIFORMS_SIZE}, {"extended", &p.extended, EXTENDED_SIZE},
                          {"edr", &p.edr, EDR_SIZE},                {"matrix", &p.matrix, MATRIX_SIZE},
                          {"texmat", &p.texmat, TEXMAT_SIZE},       {"lod", &p.lod, LOD_SIZE},
                          {"uv", &uv, UV_SIZE}};
            for (GLuint i = 0; i < 7; ++i) {
                GlBuffer* b = TW_TRY(gl.buffer(p.prefix + "-" + blocks[i].role, *blocks[i].data, blocks[i].size,
                                               GL_UNIFORM_BUFFER));
                glBindBufferBase(GL_UNIFORM_BUFFER, i, b->buffer);
            }
            glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(p.vertex_count));
            if (GLenum e = glGetError(); e != GL_NO_ERROR) {
                if (prof) prof->end_gpu_span(gpu_span);
                return fail("drawing " + p.prefix + " failed with GL error " + std::to_string(e));
            }
        }
        if (prof) prof->end_gpu_span(gpu_span);
    }

    CpuSpan rb(prof, "readback_wait_and_copy");
    Bytes out(static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, output->framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, W, H, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
    if (GLenum e = glGetError(); e != GL_NO_ERROR)
        return fail("reading the material back failed with GL error " + std::to_string(e));
    return out;
}

}  // namespace

Result<Bytes> replay_material(GlassRenderer& renderer, const MaterialInputs& inputs) {
    GpuProfiler* prof = renderer.profiler();
    CpuSpan total(prof, "replay_total");
    CpuSpan decode(prof, "replay_input_decode");
    auto decoded = decode_replay(inputs);
    decode.end();
    if (!decoded) return fail(decoded.error());
    auto out = replay_decoded(renderer, *decoded);
    clear_state();
    // Nothing of the desktop stays in GL memory once the frame is read.
    renderer.scrub_textures();
    renderer.release_transients();
    return out;
}

}  // namespace tarnwick::gui::glass
