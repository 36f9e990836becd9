// One glass material frame, drawn with GL (Mesa's software renderer unless
// the machine has a GPU and LIBGL_ALWAYS_SOFTWARE is unset) beside the CPU
// reference of the same passes.
//
//   build/bench/glass_bench                       # both, 1920 x 1080 and the overlay's size
//   LIBGL_ALWAYS_SOFTWARE=1 build/bench/glass_bench --benchmark_filter=1080
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

#include "gui/glass/capture.h"
#include "gui/glass/material.h"
#include "gui/glass/reference.h"
#include "gui/glass/renderer.h"
#include "testing/desktop_session.h"

namespace tarnwick::gui::glass {
namespace {

Bytes backdrop(std::uint32_t w, std::uint32_t h) {
    Bytes px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>((x / 16 + y / 16) % 2 ? 220 : 30);
            p[3] = 255;
        }
    return px;
}

struct Frame {
    std::uint32_t w, h;
    float sx, sy, scale;
};

// A full-screen frame with the largest lens, and the frame the overlay
// draws for a 96 x 96 point lens at scale 1 (supersampled twice).
constexpr Frame FULL_HD{1920, 1080, 256, 256, 1};
constexpr Frame OVERLAY{160, 160, 96, 96, 1};

GlassRenderer* shared_renderer() {
    // One context for the whole run; made on the benchmark's thread.
    static std::unique_ptr<GlassRenderer> r = [] {
        auto made = GlassRenderer::create();
        if (!made) {
            std::fprintf(stderr, "glass_bench: no GL: %s\n", made.error().message().c_str());
            std::exit(1);
        }
        std::fprintf(stderr, "glass_bench: GL renderer %s\n", (*made)->adapter().dump().c_str());
        return std::move(*made);
    }();
    return r.get();
}

void run(benchmark::State& state, const Frame& f, bool gl, bool supersampled) {
    Bytes px = backdrop(f.w, f.h);
    MaterialRequest rq{f.w, f.h, &px, f.w / 2.0f, f.h / 2.0f, f.sx, f.sy, f.scale};
    ReplayFn replay = gl ? ReplayFn([](const MaterialInputs& in) { return replay_material(*shared_renderer(), in); })
                         : ReplayFn(reference_replay);
    for (auto _ : state) {
        auto out = supersampled ? display_material(replay, rq) : render_material(replay, rq);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_glass_frame_1080_gl(benchmark::State& s) { run(s, FULL_HD, true, false); }

// The same GL frame with the profiler on: where its time goes, as the
// means of the stages (milliseconds) in the counters.
void BM_glass_frame_1080_gl_stages(benchmark::State& state) {
    GlassRenderer* gl = shared_renderer();
    gl->install_profiler(std::make_unique<GpuProfiler>(true));
    Bytes px = backdrop(FULL_HD.w, FULL_HD.h);
    MaterialRequest rq{FULL_HD.w, FULL_HD.h, &px, FULL_HD.w / 2.0f, FULL_HD.h / 2.0f, FULL_HD.sx, FULL_HD.sy, 1};
    ReplayFn replay = [gl](const MaterialInputs& in) { return replay_material(*gl, in); };
    for (auto _ : state) benchmark::DoNotOptimize(render_material(replay, rq, gl->profiler()));
    nlohmann::json rep = gl->profiler()->report();
    for (auto& [name, st] : rep["stages"].items())
        if (st.is_object() && st["mean_ms"].is_number()) state.counters[name] = st["mean_ms"].get<double>();
    gl->install_profiler(nullptr);
}
// The CPU halves of a 1080p frame: building the input set, and decoding it.
void BM_glass_inputs_1080(benchmark::State& state) {
    Bytes px = backdrop(FULL_HD.w, FULL_HD.h);
    MaterialRequest rq{FULL_HD.w, FULL_HD.h, &px, FULL_HD.w / 2.0f, FULL_HD.h / 2.0f, FULL_HD.sx, FULL_HD.sy, 1};
    const bool decode = state.range(0) == 1;
    auto in = prepare_material_inputs(rq).value();
    for (auto _ : state) {
        if (decode) {
            auto r = decode_replay(in);
            benchmark::DoNotOptimize(r);
        } else {
            auto r = prepare_material_inputs(rq);
            benchmark::DoNotOptimize(r);
        }
    }
}
BENCHMARK(BM_glass_inputs_1080)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_glass_frame_1080_gl_stages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
void BM_glass_frame_1080_cpu_reference(benchmark::State& s) { run(s, FULL_HD, false, false); }
void BM_glass_frame_overlay_gl(benchmark::State& s) { run(s, OVERLAY, true, true); }
void BM_glass_frame_overlay_cpu_reference(benchmark::State& s) { run(s, OVERLAY, false, true); }

BENCHMARK(BM_glass_frame_1080_gl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_glass_frame_1080_cpu_reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_glass_frame_overlay_gl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_glass_frame_overlay_cpu_reference)->Unit(benchmark::kMillisecond)->UseRealTime();

// The desktop under a lens of the overlay's size (a 320 x 320 capture over
// two windows), read through shared memory and through the socket, on a
// private Xvfb session.
void capture(benchmark::State& state, bool shm) {
    static testing::DesktopSession session;
    const std::string display = session.env().at("DISPLAY");
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    for (std::uint32_t rgb : {0x336699u, 0x993366u}) {
        xcb_window_t w = xcb_generate_id(c);
        const std::uint32_t values[] = {rgb, 1};
        std::int16_t at = rgb == 0x336699u ? 0 : 200;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, at, at, 600, 400, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, w);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto cap = DesktopCapture::create(c, screen, {}, shm);
    if (!cap) {
        state.SkipWithError(cap.error().message().c_str());
        return;
    }
    Bytes out;
    for (auto _ : state) {
        if (!(*cap)->capture(100, 100, 320, 320, out)) {
            state.SkipWithError("capture failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    cap->reset();
    xcb_disconnect(c);
}

void BM_glass_capture_shared_memory(benchmark::State& s) { capture(s, true); }
void BM_glass_capture_socket(benchmark::State& s) { capture(s, false); }
BENCHMARK(BM_glass_capture_shared_memory)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_glass_capture_socket)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tarnwick::gui::glass

BENCHMARK_MAIN();
