#include "daemon/work/meeting_work.h"

#include <date/tz.h>

#include "daemon/work/work_attention.h"

namespace tarnwick::work_attention {

using nlohmann::json;

json narrow_for_meeting(json packet, std::string_view meeting_id, const std::vector<std::string>& keywords) {
    if (!packet.is_object()) packet = json::object();
    if (auto it = packet.find("work"); it != packet.end() && it->is_array()) {
        json kept = json::array();
        for (auto& item : *it) {
            if (!is_meeting_relevant(meeting_id, keywords, item)) continue;
            item["meeting_relevant"] = true;
            kept.push_back(std::move(item));
        }
        *it = std::move(kept);
    }
    packet["dated_schedule"] = json::array();
    return packet;
}

Result<json> select_for_meeting(db::Connection& c, const executive::WorkServices& services,
                                std::string_view meeting_id, const std::vector<std::string>& keywords,
                                std::int64_t now, const date::time_zone& zone) {
    json packet = TW_TRY(executive::build_packet(c, services, "", now, 100, zone));
    return select(narrow_for_meeting(std::move(packet), meeting_id, keywords), "on_demand", now, kMeetingSelection,
                  zone);
}

Result<json> select_for_meeting(db::Connection& c, const executive::WorkServices& services,
                                std::string_view meeting_id, const std::vector<std::string>& keywords,
                                std::int64_t now) {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::current_zone();
    } catch (const std::exception& e) {
        return fail(std::string("cannot find the local time zone: ") + e.what());
    }
    return select_for_meeting(c, services, meeting_id, keywords, now, *zone);
}

}  // namespace tarnwick::work_attention
