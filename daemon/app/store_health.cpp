#include "daemon/app/store_health.h"

namespace tarnwick::store_health {

namespace {

// 4000 -> "4,000".
std::string count_text(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string entries(std::uint64_t n) { return count_text(n) + (n == 1 ? " entry" : " entries"); }

}  // namespace

std::string disk_full_notice(const std::optional<db::FreeSpace>& space, const std::string& folder) {
    std::string text = "The disk that holds Tarnwick's history is full";
    if (space) text += " (" + db::free_space_text(*space) + ")";
    text += ", so nothing new can be saved. Free some space on the disk of " + folder +
            "; Tarnwick saves again on its own once there is room.";
    return text;
}

std::string read_only_notice(const std::string& reason, const std::string& folder) {
    return "Tarnwick's data folder " + folder + " cannot be written: " + reason +
           ", so nothing new can be saved. Make it writable again (or move the data to a folder that is); "
           "Tarnwick saves again on its own once it can.";
}

std::string repair_notice(const db::SalvageReport& r) {
    if (r.found_empty)
        return "Tarnwick's saved history was empty when it started, so it began a new one: what it remembered "
               "before is not in it.";
    std::string text = "Tarnwick found damage in its history file and rebuilt it. ";
    if (r.complete()) {
        text += "All " + entries(r.recovered_rows) + " it still held were recovered.";
    } else {
        text += entries(r.recovered_rows) + " were recovered";
        if (r.lost_rows > 0) text += "; " + entries(r.lost_rows) + " could not be";
        const std::uint64_t pages = r.unreadable_pages + r.unplaced_pages;
        if (pages > 0)
            text += std::string(r.lost_rows > 0 ? ", and " : "; ") + count_text(pages) +
                    (pages == 1 ? " damaged part" : " damaged parts") + " of the file could not be read, so some "
                    "history may be missing";
        text += ".";
    }
    if (!r.quarantine.empty())
        text += " A copy of the damaged file is kept in " + r.quarantine + ".";
    else
        text += " No copy of the damaged file could be kept.";
    return text;
}

nlohmann::json health_members(const StoreCondition& c) {
    nlohmann::json out = nlohmann::json::object();
    if (c.writes_failing_for_room || (c.space && db::is_full(*c.space))) {
        nlohmann::json storage = {{"full", true},
                                  {"folder", c.db_folder},
                                  {"notice", disk_full_notice(c.space, c.db_folder)}};
        if (c.space) {
            storage["free_bytes"] = c.space->available;
            storage["total_bytes"] = c.space->total;
        }
        out["storage"] = std::move(storage);
    }
    if (c.read_only) {
        nlohmann::json& storage = out["storage"];
        if (!storage.contains("full")) storage["full"] = false;
        storage["read_only"] = true;
        storage["folder"] = c.db_folder;
        const std::string notice = read_only_notice(*c.read_only, c.db_folder);
        storage["notice"] = storage.contains("notice") ? notice + " " + storage["notice"].get<std::string>() : notice;
    }
    if (c.salvage) {
        const auto& r = *c.salvage;
        out["repair"] = {{"complete", r.complete()},
                         {"lost_rows", r.lost_rows},
                         {"notice", repair_notice(r)},
                         {"quarantine", r.quarantine.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.quarantine)},
                         {"raw_rows", r.raw_rows},
                         {"recovered_rows", r.recovered_rows},
                         {"unplaced_pages", r.unplaced_pages},
                         {"unreadable_pages", r.unreadable_pages}};
        if (r.found_empty) out["repair"]["found_empty"] = true;
    }
    return out;
}

}  // namespace tarnwick::store_health
