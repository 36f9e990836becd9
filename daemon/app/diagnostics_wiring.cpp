#include "daemon/app/diagnostics_wiring.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/log.h"
#include "core/settings/diag.h"
#include "daemon/app/version.h"
#include "daemon/capture/health.h"
#include "daemon/capture/routes.h"
#include "daemon/db/db.h"
#include "daemon/diagnostics/bundle.h"
#include "daemon/search/handle.h"

namespace tarnwick::app {

namespace {

struct Diagnostics {
    std::shared_ptr<diagnostics::LogRing> ring = std::make_shared<diagnostics::LogRing>();
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

Diagnostics& process_diagnostics() {
    static Diagnostics d;
    return d;
}

}  // namespace

void start_diagnostics() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& d = process_diagnostics();
        if (!diag::enabled()) return;
        std::weak_ptr<diagnostics::LogRing> weak = d.ring;
        log::add_event_observer(log::Level::warn, [weak](log::Level l, std::string_view target, std::string_view m) {
            if (auto ring = weak.lock()) ring->push(l, target, m);
        });
    });
}

diagnostics::Options diagnostics_options(std::shared_ptr<capture::CaptureLive> capture) {
    auto& d = process_diagnostics();
    diagnostics::Options o;
    o.ring = d.ring;
    o.version = std::string(kVersion);
    o.started = d.started;
    if (capture) o.capture_health = [capture] { return capture::capture_health_json(capture->health); };
    return o;
}

std::vector<std::pair<std::string, diagnostics::EventProperties>> resource_events(db::Db* db,
                                                                                  const search::SearchHandle* search) {
    std::vector<std::pair<std::string, diagnostics::EventProperties>> events;
    const auto lanes = db::take_lane_stats();
    for (auto lane : {db::Lane::write, db::Lane::read, db::Lane::scan}) {
        const auto& l = lanes[static_cast<int>(lane)];
        events.push_back({"db_lane_performance",
                          {{"lane", db::lane_name(lane)},
                           {"calls", std::to_string(l.calls)},
                           {"wait_us", std::to_string(l.wait_us)},
                           {"hold_us", std::to_string(l.hold_us)},
                           {"wait_max_us", std::to_string(l.wait_max_us)},
                           {"hold_max_us", std::to_string(l.hold_max_us)}}});
    }

    std::int64_t cache_bytes = 0;
    int connections = 0;
    std::uintmax_t db_bytes = 0, wal_bytes = 0;
    if (db) {
        // One connection of each lane; a connection that cannot be asked is
        // simply not counted.
        auto sample = [&](db::Connection& c) -> Result<void> {
            int current = 0, highest = 0;
            if (sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) == SQLITE_OK) {
                cache_bytes += current;
                ++connections;
            }
            return {};
        };
        (void)db->write(sample);
        (void)db->read(sample);
        (void)db->scan(sample);
        std::error_code ec;
        db_bytes = std::filesystem::file_size(db->path(), ec);
        if (ec) db_bytes = 0;
        auto wal = db->path();
        wal += "-wal";
        wal_bytes = std::filesystem::file_size(wal, ec);
        if (ec) wal_bytes = 0;
    }
    std::size_t vector_size = 0, vector_capacity = 0, vector_memory = 0, labels = 0, label_capacity = 0;
    std::size_t wiki_vectors = 0, wiki_payload = 0;
    if (search) {
        vector_size = search->vector.size();
        vector_capacity = search->vector.capacity();
        vector_memory = search->vector.memory_bytes();
        labels = search->vector.label_count();
        label_capacity = search->vector.label_capacity();
        if (search->wiki)
            search->wiki->with_entries([&](const auto& entries) {
                wiki_vectors = entries.size();
                for (const auto& [slug, entry] : entries)
                    if (entry.vec) wiki_payload += entry.vec->size() * sizeof(float);
            });
    }
    events.push_back({"daemon_memory_components",
                      {{"sqlite_cache_bytes_sampled", std::to_string(cache_bytes)},
                       {"sqlite_connections_sampled", std::to_string(connections)},
                       {"db_bytes", std::to_string(db_bytes)},
                       {"wal_bytes", std::to_string(wal_bytes)},
                       {"vector_size", std::to_string(vector_size)},
                       {"vector_capacity", std::to_string(vector_capacity)},
                       {"vector_memory_bytes", std::to_string(vector_memory)},
                       {"vector_labels", std::to_string(labels)},
                       {"vector_label_capacity", std::to_string(label_capacity)},
                       {"wiki_vectors", std::to_string(wiki_vectors)},
                       {"wiki_vector_payload_bytes", std::to_string(wiki_payload)}}});
    return events;
}

diagnostics::MeterReading read_capture_meter(const capture::CapturePowerMeter& meter) {
    static_assert(std::tuple_size_v<diagnostics::MeterReading> == static_cast<std::size_t>(capture::PowerSlot::count_),
                  "the meter reads every counter of the capture");
    diagnostics::MeterReading r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = meter.slots[i].load(std::memory_order_relaxed);
    return r;
}

}  // namespace tarnwick::app
