#include "daemon/app/boot_progress.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "daemon/app/version.h"

namespace tarnwick::boot_progress {

void BootProgress::set(std::string_view phase, std::string_view detail,
                       std::optional<float> progress, Instant now) {
    MutexLock lock(mu_);
    Instant started = now;
    if (record_ && record_->phase == phase) started = record_->phase_started;
    record_ = Record{std::string(phase), std::string(detail), progress, started, now};
}

void BootProgress::set_phase(std::string_view phase, std::string_view detail, Instant now) {
    set(phase, detail, std::nullopt, now);
}

void BootProgress::set_phase_progress(std::string_view phase, std::string_view detail,
                                      float fraction, Instant now) {
    set(phase, detail, fraction, now);
}

void BootProgress::touch(Instant now) {
    MutexLock lock(mu_);
    if (record_) record_->heartbeat = now;
}

void BootProgress::clear() {
    MutexLock lock(mu_);
    record_.reset();
}

std::optional<Record> BootProgress::snapshot() const {
    MutexLock lock(mu_);
    return record_;
}

namespace {

std::int64_t whole_ms_since(Instant then, Instant now) {
    if (then > now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

}  // namespace

std::string health_body(std::string_view status, const std::optional<Record>& record, Instant now) {
    // nlohmann::json keeps object members in a std::map, i.e. in name order.
    nlohmann::json body = nlohmann::json::object();
    body["status"] = status;
    body["service"] = "tarnwick_d";
    body["version"] = app::kVersion;
    if (record) {
        body["phase"] = record->phase;
        body["detail"] = record->detail;
        if (record->progress) {
            double p = static_cast<double>(*record->progress);
            body["progress"] = std::isfinite(p) ? nlohmann::json(p) : nlohmann::json(nullptr);
        }
        body["heartbeat_age_ms"] = whole_ms_since(record->heartbeat, now);
        body["phase_elapsed_ms"] = whole_ms_since(record->phase_started, now);
    }
    return body.dump();
}

std::string starting_body(const BootProgress& progress) {
    auto record = progress.snapshot();
    return health_body("starting", record, std::chrono::steady_clock::now());
}

std::string ready_body() {
    return health_body("ok", std::nullopt, std::chrono::steady_clock::now());
}

std::string ready_body(const nlohmann::json& members) {
    if (!members.is_object() || members.empty()) return ready_body();
    nlohmann::json body = nlohmann::json::parse(ready_body());
    if (members.is_object())
        for (const auto& [k, v] : members.items())
            if (!body.contains(k)) body[k] = v;
    return body.dump();
}

}  // namespace tarnwick::boot_progress
