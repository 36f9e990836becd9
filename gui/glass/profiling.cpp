#include "gui/glass/profiling.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick::gui::glass {

GpuProfiler::GpuProfiler(bool with_gpu) : gpu_(with_gpu) {
    if (!gpu_) {
        // Sets without queries: spans cycle through the pool as usual and
        // never finish.
        pool_.resize(QUERY_SETS);
        return;
    }
    while (glGetError() != GL_NO_ERROR) {
    }
    for (std::size_t i = 0; i < QUERY_SETS; ++i) {
        GLuint q[2] = {0, 0};
        glGenQueries(2, q);
        GLenum err = glGetError();
        if (err != GL_NO_ERROR || q[0] == 0 || q[1] == 0) {
            if (q[0] || q[1]) glDeleteQueries(2, q);
            gpu_query_error_ = err != GL_NO_ERROR ? "glGenQueries failed with GL error " + std::to_string(err)
                                                  : std::string("GL returned no timestamp query");
            break;
        }
        pool_.push_back({q[0], q[1]});
    }
}

GpuProfiler::~GpuProfiler() {
    if (!gpu_) return;
    for (auto& s : pool_) {
        GLuint q[2] = {s.begin, s.end};
        glDeleteQueries(2, q);
    }
    for (auto& s : in_flight_) {
        GLuint q[2] = {s.begin, s.end};
        glDeleteQueries(2, q);
    }
}

void GpuProfiler::record_span(const std::string& name, double ms) {
    auto& v = stages_[name];
    if (v.size() < MAX_SAMPLES)
        v.push_back(ms);
    else
        ++dropped_cpu_samples_;
}

std::optional<QuerySet> GpuProfiler::begin_gpu_span() {
    collect_gpu_results();
    if (pool_.empty()) {
        ++skipped_gpu_frames_;
        return std::nullopt;
    }
    QuerySet s = pool_.back();
    pool_.pop_back();
    if (gpu_) glQueryCounter(s.begin, GL_TIMESTAMP);
    return s;
}

void GpuProfiler::end_gpu_span(std::optional<QuerySet> span) {
    if (!span) return;
    if (gpu_) glQueryCounter(span->end, GL_TIMESTAMP);
    in_flight_.push_back(*span);
}

void GpuProfiler::collect_result(std::uint64_t begin_ns, std::uint64_t end_ns, bool disjoint) {
    double ms = std::numeric_limits<double>::quiet_NaN();
    if (!disjoint && end_ns >= begin_ns) ms = static_cast<double>(end_ns - begin_ns) * 1000.0 / 1e9;
    if (std::isfinite(ms))
        record_span("gpu_draw_span", ms);
    else
        ++disjoint_gpu_frames_;
}

void GpuProfiler::collect_gpu_results() {
    if (!gpu_) return;
    while (!in_flight_.empty()) {
        QuerySet s = in_flight_.front();
        GLuint ready_b = 0, ready_e = 0;
        glGetQueryObjectuiv(s.begin, GL_QUERY_RESULT_AVAILABLE, &ready_b);
        glGetQueryObjectuiv(s.end, GL_QUERY_RESULT_AVAILABLE, &ready_e);
        if (GLenum err = glGetError(); err != GL_NO_ERROR) {
            gpu_query_error_ = "reading a timestamp query failed with GL error " + std::to_string(err);
        } else if (!ready_b || !ready_e) {
            return;  // not ready yet: stays at the front
        } else {
            GLuint64 b = 0, e = 0;
            glGetQueryObjectui64v(s.begin, GL_QUERY_RESULT, &b);
            glGetQueryObjectui64v(s.end, GL_QUERY_RESULT, &e);
            collect_result(b, e, false);
        }
        in_flight_.pop_front();
        pool_.push_back(s);
    }
}

nlohmann::json stage_statistics(const std::vector<double>& samples) {
    if (samples.empty()) return nullptr;
    auto num = [](double v) -> nlohmann::json {
        if (!std::isfinite(v)) return nullptr;
        return v;
    };
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
        // IEEE total order: NaNs of either sign at the ends.
        return std::strong_order(a, b) < 0;
    });
    double sum = 0;
    for (double v : samples) sum += v;
    auto pct = [&](double p) {
        double idx = std::ceil(static_cast<double>(sorted.size()) * p) - 1;
        std::size_t i = idx < 0 ? 0 : static_cast<std::size_t>(idx);
        return sorted[std::min(i, sorted.size() - 1)];
    };
    nlohmann::json o = nlohmann::json::object();
    o["count"] = samples.size();
    o["mean_ms"] = num(sum / static_cast<double>(samples.size()));
    o["p50_ms"] = num(pct(0.5));
    o["p95_ms"] = num(pct(0.95));
    o["p99_ms"] = num(pct(0.99));
    o["min_ms"] = num(sorted.front());
    o["max_ms"] = num(sorted.back());
    return o;
}

nlohmann::json GpuProfiler::report() {
    collect_gpu_results();
    nlohmann::json stages = nlohmann::json::object();
    for (const auto& [name, v] : stages_) stages[name] = stage_statistics(v);
    nlohmann::json r = nlohmann::json::object();
    r["stages"] = std::move(stages);
    r["dropped_cpu_samples"] = dropped_cpu_samples_;
    r["skipped_gpu_frames"] = skipped_gpu_frames_;
    r["disjoint_gpu_frames"] = disjoint_gpu_frames_;
    r["pending_gpu_frames"] = in_flight_.size();
    r["gpu_query_error"] = gpu_query_error_ ? nlohmann::json(*gpu_query_error_) : nlohmann::json(nullptr);
    r["gpu_span_includes_queue_starvation"] = true;
    r["timings_overlap"] = true;
    r["readback_wait_is_in_cpu_time"] = true;
    return r;
}

CpuSpan::CpuSpan(GpuProfiler* profiler, std::string name) : profiler_(profiler), name_(std::move(name)) {
    if (profiler_) start_ = std::chrono::steady_clock::now();
}

void CpuSpan::end() {
    if (!start_ || !profiler_) return;
    auto d = std::chrono::steady_clock::now() - *start_;
    profiler_->record_span(name_, std::chrono::duration<double, std::milli>(d).count());
    start_.reset();
}

}  // namespace tarnwick::gui::glass
