// Opt-in timing of the glass renderer: named CPU spans (wall-clock) and one
// GPU span per material frame measured with GL timestamp queries, reported
// as statistics in the overlay's status document. Used on the overlay
// thread only; results are read without waiting for the GPU.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::gui::glass {

// Two timestamp queries around one material frame. GL's timestamps are
// nanoseconds and have no disjoint query of their own.
struct QuerySet {
    unsigned begin = 0, end = 0;
};

class GpuProfiler {
public:
    static constexpr std::size_t MAX_SAMPLES = 100000;
    static constexpr std::size_t QUERY_SETS = 8;

    // Without a current GL context (`with_gpu` false) only CPU spans are
    // kept; GPU spans are then skipped and counted.
    explicit GpuProfiler(bool with_gpu);
    ~GpuProfiler();
    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    void record_span(const std::string& name, double ms);

    // GPU span: begin takes a set from the pool (or counts a skipped
    // frame), end moves it to the in-flight queue.
    std::optional<QuerySet> begin_gpu_span();
    void end_gpu_span(std::optional<QuerySet> span);
    // Reads the finished sets at the front of the queue without waiting.
    void collect_gpu_results();
    // The statistics report (collects first).
    nlohmann::json report();

    // Test hooks over the GL-free part: a result as the queries would give it.
    void collect_result(std::uint64_t begin_ns, std::uint64_t end_ns, bool disjoint);

    std::size_t in_flight() const { return in_flight_.size(); }
    std::uint64_t skipped_gpu_frames() const { return skipped_gpu_frames_; }
    std::uint64_t disjoint_gpu_frames() const { return disjoint_gpu_frames_; }
    const std::optional<std::string>& gpu_query_error() const { return gpu_query_error_; }
    const std::map<std::string, std::vector<double>>& stages() const { return stages_; }

private:
    std::vector<QuerySet> pool_;
    std::deque<QuerySet> in_flight_;
    std::optional<std::string> gpu_query_error_;
    std::map<std::string, std::vector<double>> stages_;
    std::uint64_t dropped_cpu_samples_ = 0;
    std::uint64_t skipped_gpu_frames_ = 0;
    std::uint64_t disjoint_gpu_frames_ = 0;
    bool gpu_ = false;
};

// Statistics of one stage's samples: count, mean, p50, p95, p99, min, max
// (null for a stage without samples; a non-finite value is null).
nlohmann::json stage_statistics(const std::vector<double>& samples);

// A named CPU span; reads the clock only when a profiler is given. Ends
// when dropped, also on an error path.
class CpuSpan {
public:
    CpuSpan(GpuProfiler* profiler, std::string name);
    ~CpuSpan() { end(); }
    CpuSpan(const CpuSpan&) = delete;
    CpuSpan& operator=(const CpuSpan&) = delete;
    void end();

private:
    GpuProfiler* profiler_;
    std::string name_;
    std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace tarnwick::gui::glass
