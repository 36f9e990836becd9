#include "daemon/registration/staging.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/sha256.h"
#include "daemon/registration/files.h"

namespace tarnwick::registration {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const log::Logger& staging_log() {
    static const auto l = log::get("tarnwick_d::mcp::registration");
    return l;
}

// "<size>:<last-write seconds since 1970>", none when unknown or before 1970.
std::optional<std::string> stamp_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (secs <= 0) return std::nullopt;
    return fmt::format("{}:{}", size, secs);
}

std::optional<std::string> read_text(const fs::path& p) {
    auto r = read_utf8(p);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

fs::path stable_folder(const fs::path& local_appdata) { return local_appdata / "tarnwick" / "bin"; }

Result<fs::path> stage_stable_copy(const std::optional<fs::path>& local_appdata, const fs::path& source) {
    if (!local_appdata) return fail("no local data dir for stable mcp copy");
    const fs::path folder = stable_folder(*local_appdata);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(system_error("creating " + path_text(folder), ec));
    const fs::path stable = folder / kStableCopy;
    const fs::path stamp_file = folder / kStableStamp;

    const fs::path desktop = (source.has_parent_path() ? source.parent_path() : fs::path(".")) / kDesktopProgram;
    if (auto w = write_file_atomic(folder / kAppPathFile, path_text(desktop)); !w)
        staging_log().warn("could not write {} next to the stable shim copy: {}", kAppPathFile, w.error().to_string());

    const auto stamp = stamp_of(source);
    if (path_exists(stable) && stamp && read_text(stamp_file) == stamp) return stable;

    // Copies moved aside earlier; one still running stays until a later try.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (path_text(it->path().filename()).starts_with(kOldCopyPrefix)) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
    if (path_exists(stable)) {
        fs::path aside;
        for (unsigned n = 0;; ++n) {
            aside = folder / fmt::format("{}{}", kOldCopyPrefix, n);
            if (!path_exists(aside)) break;
        }
        fs::rename(stable, aside, ec);
        if (ec) return fail(system_error("moving aside " + path_text(stable), ec));
    }
    fs::copy_file(source, stable, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(system_error(fmt::format("copying {} -> {}", path_text(source), path_text(stable)), ec));
    if (stamp) (void)write_file_atomic(stamp_file, *stamp);
    staging_log().info("staged stable tarnwick-mcp copy at {}", path_text(stable));
    return stable;
}

std::vector<fs::path> skill_files(const fs::path& profile) {
    return {profile / ".claude" / "skills" / "tarnwick" / "SKILL.md",
            profile / ".agents" / "skills" / "tarnwick" / "SKILL.md"};
}

Result<void> write_skill_file(const fs::path& path) {
    const fs::path folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(system_error("creating " + path_text(folder), ec));
    return replace_file(path, skill_md());
}

namespace {

// The skill folder's client folder: ~/.claude for ~/.claude/skills/tarnwick/SKILL.md.
fs::path client_folder_of(const fs::path& skill_file) { return skill_file.parent_path().parent_path().parent_path(); }

// Whether the file at `file` (its text `content`) is a skill this program
// wrote and nobody changed since: its text as recorded, or, with no record
// (a version before the records, or a marker lost), this version's text or
// a text with this program's own front matter in its CRLF form, which no
// hand-written file has.
bool written_by_us_unchanged(const std::string& content, const std::optional<std::string>& recorded) {
    if (recorded) return sha256_hex(content) == *recorded;
    return content == skill_md() || content.starts_with("---\r\nname: tarnwick\r\n");
}

// Removes `file` and the folders made for it up to its client folder
// (a folder that is not empty stays). True when the file is gone.
bool remove_skill_file(const fs::path& file) {
    const fs::path client = client_folder_of(file);
    std::error_code ec;
    fs::remove(file, ec);
    for (fs::path f = file.parent_path(); !ec && f != client.parent_path(); f = f.parent_path())
        if (!fs::remove(f, ec)) break;
    return !fs::exists(file);
}

}  // namespace

bool remove_stale_skills(json& marker, const std::optional<fs::path>& profile) {
    bool dirty = false;
    if (!profile) return dirty;
    if (!marker.contains("skills") || !marker["skills"].is_object()) marker["skills"] = json::object();
    json& records = marker["skills"];
    for (const auto& file : skill_files(*profile)) {
        const std::string key = path_text(file);
        std::optional<std::string> recorded;
        if (auto r = records.find(key); r != records.end() && r->is_string()) recorded = r->get<std::string>();
        const auto content = read_text(file);
        if (!content || holds_client_files(client_folder_of(file)) || !written_by_us_unchanged(*content, recorded))
            continue;
        // An earlier version wrote it where no client is installed: the file
        // and the folders made for it go, so nothing reads as a client found,
        // and the marker stops listing it.
        if (remove_skill_file(file)) {
            staging_log().info("Removed Tarnwick skill where no client is installed path={}", key);
            records.erase(key);
            dirty = true;
        }
    }
    return dirty;
}

bool install_skills(json& marker, const std::optional<fs::path>& profile) {
    const std::string current = sha256_hex(skill_md());
    bool dirty = false;
    if (!marker.contains("skills") || !marker["skills"].is_object()) {
        marker["skills"] = json::object();
    }
    if (!profile) return dirty;
    json& records = marker["skills"];
    for (const auto& file : skill_files(*profile)) {
        const std::string key = path_text(file);
        std::optional<std::string> recorded;
        if (auto r = records.find(key); r != records.end() && r->is_string()) recorded = r->get<std::string>();
        const auto content = read_text(file);
        auto record = [&] {
            records[key] = current;
            dirty = true;
        };
        if (!content) {
            if (recorded) continue;  // deleted by the user: not brought back
            // Only into the folder of a client that is installed: ~/.claude
            // or ~/.agents holding what the client itself put there.
            if (!holds_client_files(file.parent_path().parent_path().parent_path())) continue;
            if (auto w = write_skill_file(file); w) {
                staging_log().info("Installed Tarnwick skill path={}", key);
                record();
            } else {
                staging_log().warn("Skill install failed: {} path={}", w.error().to_string(), key);
            }
            continue;
        }
        if (!holds_client_files(client_folder_of(file)) && written_by_us_unchanged(*content, recorded)) {
            if (remove_skill_file(file)) {
                staging_log().info("Removed Tarnwick skill where no client is installed path={}", key);
                records.erase(key);
                dirty = true;
            }
            continue;
        }
        if (!recorded) {
            record();  // a file that was already there is taken over as it is
            continue;
        }
        if (*recorded == current) continue;
        const std::string on_disk = sha256_hex(*content);
        if (on_disk == *recorded) {
            if (auto w = write_skill_file(file); w) {
                staging_log().info("Updated Tarnwick skill path={}", key);
                record();
            } else {
                staging_log().warn("Skill update failed: {} path={}", w.error().to_string(), key);
            }
        } else if (on_disk == current) {
            record();
        }
        // Otherwise the user edited the file: left alone.
    }
    return dirty;
}

}  // namespace tarnwick::registration
