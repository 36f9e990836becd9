#include "daemon/app/diagnostics_wiring.h"

#include <algorithm>
#include <chrono>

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

DiagnosticsRecord::DiagnosticsRecord() : ring(std::make_shared<diagnostics::LogRing>()) {}

void start_diagnostics(const DiagnosticsRecord& record) {
    if (!diag::enabled()) return;
    std::weak_ptr<diagnostics::LogRing> weak = record.ring;
    log::add_event_observer(log::Level::warn, [weak](log::Level l, std::string_view target, std::string_view m,
                                                     std::string_view source) {
        if (auto ring = weak.lock()) ring->push(l, target, m, source);
    });
}

diagnostics::Options diagnostics_options(const DiagnosticsRecord& record,
                                         std::shared_ptr<capture::CaptureLive> capture) {
    diagnostics::Options o;
    o.ring = record.ring;
    o.version = std::string(kVersion);
    o.started = record.started;
    if (capture) o.capture_health = [capture] { return capture::capture_health_json(capture->health); };
    return o;
}

std::vector<std::pair<std::string, diagnostics::EventProperties>> resource_events(db::Db* db,
                                                                                  const search::SearchHandle* search) {
    std::vector<std::pair<std::string, diagnostics::EventProperties>> events;
    // Without a database every lane reports an empty window.
    const auto lanes = db ? db->take_lane_stats() : std::array<db::LaneStats, 3>{};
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

    // The report never waits: a connection in use, or a lock held by a
    // search or an index update, only leaves its figures out of this hour.
    std::int64_t cache_bytes = 0;
    int connections = 0;
    std::uintmax_t db_bytes = 0, wal_bytes = 0;
    if (db) {
        db->visit_idle_connections([&](db::Connection& c) {
            int current = 0, highest = 0;
            if (sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) == SQLITE_OK) {
                cache_bytes += std::max(current, 0);
                ++connections;
            }
        });
        std::error_code ec;
        db_bytes = std::filesystem::file_size(db->path(), ec);
        if (ec) db_bytes = 0;
        auto wal = db->path();
        wal += "-wal";
        wal_bytes = std::filesystem::file_size(wal, ec);
        if (ec) wal_bytes = 0;
    }
    diagnostics::EventProperties memory = {{"sqlite_cache_bytes_sampled", std::to_string(cache_bytes)},
                                           {"sqlite_connections_sampled", std::to_string(connections)},
                                           {"db_bytes", std::to_string(db_bytes)},
                                           {"wal_bytes", std::to_string(wal_bytes)}};
    if (search) {
        if (const auto index = search->vector.try_index_figures()) {
            memory.push_back({"vector_size", std::to_string(index->size)});
            memory.push_back({"vector_capacity", std::to_string(index->capacity)});
            memory.push_back({"vector_memory_bytes", std::to_string(index->memory_bytes)});
        }
        if (const auto labels = search->vector.try_label_figures()) {
            memory.push_back({"vector_labels", std::to_string(labels->count)});
            memory.push_back({"vector_label_capacity", std::to_string(labels->capacity)});
        }
        if (search->wiki)
            if (const auto n = search->wiki->try_entry_count()) {
                memory.push_back({"wiki_vectors", std::to_string(*n)});
                memory.push_back({"wiki_vector_payload_bytes", std::to_string(*n * wiki_space::kStoredBytes)});
            }
    }
    events.push_back({"daemon_memory_components", std::move(memory)});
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
