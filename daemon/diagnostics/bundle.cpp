#include "daemon/diagnostics/bundle.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/unicode.h"
#include "core/api/work_replies.h"
#include "core/privacy/redact.h"
#include "core/privacy/withhold.h"
#include "core/settings/config.h"
#include "core/settings/diag.h"
#include "core/settings/managed.h"
#include "daemon/db/db.h"
#include "daemon/db/fingerprint.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/runtime/state.h"

namespace tarnwick::diagnostics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uintmax_t kTailBytes = 262144;
constexpr std::size_t kTailLines = 400;

// Secrets (keys, tokens, passwords, card numbers) are masked in every text
// the bundle carries, whatever the user's own redaction switch says.
const redact::Redactor& redactor() {
    return *redact::Redactor::shared(true);
}

std::string os_description() {
    static const std::string os = [] {
        std::string release;
        if (std::ifstream in("/proc/sys/kernel/osrelease"); in) std::getline(in, release);
        release = std::string(text::trim_ws(release));
        return release.empty() ? std::string("linux") : "linux " + release;
    }();
    return os;
}

// A path for display, with the home folder written "~".
std::string shown_path(const fs::path& p, const fs::path& home) {
    const std::string s = p.string();
    const std::string h = home.string();
    if (!h.empty() && h != "/" && (s == h || s.starts_with(h + "/"))) return "~" + s.substr(h.size());
    return s;
}

// Only the scheme and host of an address: a path or query could hold a key.
std::string shown_address(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return url.empty() ? std::string() : std::string("(set)");
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(url.substr(0, scheme + 3)) + std::string(rest);
}

json size_or_null(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? json(nullptr) : json(static_cast<std::uint64_t>(n));
}

json opt_u64(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }
json opt_u32(const std::optional<std::uint32_t>& v) { return v ? json(*v) : json(nullptr); }

json fingerprint_json(const db::DbFingerprint& fp) {
    return json{{"file_len", opt_u64(fp.file_len)},
                {"file_pages", opt_u64(fp.file_pages())},
                {"header_pages", opt_u32(fp.header_pages)},
                {"header_pages_valid", fp.header_pages_valid},
                {"page_size", opt_u32(fp.page_size)},
                {"shape", fp.shape()},
                {"shm_len", opt_u64(fp.shm_len)},
                {"wal_len", opt_u64(fp.wal_len)},
                {"wal_mode", fp.wal_format}};
}

json database_files(const fs::path& db_path) {
    json files = json::object();
    files["db"] = size_or_null(db_path);
    files["wal"] = size_or_null(db_path.string() + "-wal");
    files["shm"] = size_or_null(db_path.string() + "-shm");
    fs::path hnsw = db_path;
    hnsw.replace_extension("hnsw.v3");
    files["hnsw"] = size_or_null(hnsw);
    files["fingerprint"] = fingerprint_json(db::fingerprint(db_path));
    if (db_path.has_parent_path()) {
        for (const char* marker : {".db-corrupt", ".db-recovering", ".db-readonly", ".db-io"}) {
            const auto text = try_read_file(db_path.parent_path() / marker);
            if (!text || !text::is_valid_utf8(*text)) continue;
            files[std::string(marker + 1)] = redact::redact_head(redactor(), *text, 400);
        }
    }
    return files;
}

json capture_section(const Sources& s) {
    json capture = json::object();
    std::int64_t paused = 0;
    std::vector<blacklist::BlacklistRule> rules;
    if (s.app) {
        // Reading the pause through the state clears one that has ended.
        paused = s.app->capture_paused_until();
        rules = s.app->blacklist_rules();
    }
    capture["paused_until"] = paused;
    json by_kind = json::object();
    for (const auto& r : rules) by_kind[r.kind] = by_kind.value(r.kind, 0) + 1;
    const auto policy = managed::current_policy();
    capture["blacklist"] = json{{"by_kind", std::move(by_kind)},
                                {"count", rules.size()},
                                {"managed_auto_update",
                                 policy && policy->auto_update ? json(*policy->auto_update) : json(nullptr)},
                                {"managed_count", policy ? policy->capture_exclusions.size() : 0}};
    capture["health"] = s.capture_health ? s.capture_health() : json::object();
    return capture;
}

json config_section(const config::Config& c, const fs::path& home) {
    return json{{"capture_interval_ms", c.capture_interval_ms},
                {"caret_sounds_enabled", c.caret_sounds_enabled},
                {"chat_model", c.llm_model},
                {"chronicle_model", c.llm_background_model},
                {"clipboard_capture_enabled", c.clipboard_capture_enabled},
                {"coalesce_window_secs", c.coalesce_window_secs},
                {"enable_vector_search", c.enable_vector_search},
                {"flush_interval_ms", c.flush_interval_ms},
                {"identity_path", shown_path(c.identity_path, home)},
                {"llm_base_url", shown_address(c.llm_base_url)},
                {"llm_provider", c.llm_provider},
                {"log_dir", shown_path(c.log_dir, home)},
                {"mcp_port", c.mcp_port},
                {"meeting_briefs_enabled", c.meeting_briefs_enabled},
                {"nudges_enabled", c.nudges_enabled},
                {"redact_sensitive", c.redact_sensitive},
                {"reduce_visual_effects", c.reduce_visual_effects},
                {"working_memory_capacity", c.working_memory_capacity}};
}

json process_section(const Sources& s) {
    return json{{"arch", "x86_64"},
                {"build", "release"},
                {"diagnostics_enabled", diag::enabled()},
                {"os", os_description()},
                {"pid", static_cast<std::uint32_t>(::getpid())},
                {"role", "daemon"},
                {"uptime_s", s.uptime_s},
                {"version", s.version}};
}

json recent_logs_json(const LogRing* ring) {
    json out = json::array();
    if (!ring) return out;
    for (const auto& e : ring->entries()) {
        json j{{"level", e.level},
               {"message", redact::redact_text(redactor(), e.message)},
               {"target", e.target},
               {"ts_ms", e.ts_ms}};
        if (e.location) j["location"] = *e.location;
        out.push_back(std::move(j));
    }
    return out;
}

json traces_json() {
    json out = json::array();
    for (const auto& t : diag::recent_llm_traces()) {
        json j = json::parse(diag::trace_to_json(t).dump());
        withhold_instructions(j["messages"]);
        redact::redact_json(redactor(), j);
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

json count_rows(db::Connection& c) {
    static constexpr std::array<std::pair<const char*, const char*>, 5> kQueries = {{
        {"working_memory", "SELECT COUNT(*) FROM working_memory"},
        {"chronicle", "SELECT COUNT(*) FROM chronicle"},
        {"chronicle_dirty", "SELECT COUNT(*) FROM chronicle WHERE is_dirty = 1"},
        {"index_entries", "SELECT COUNT(*) FROM index_entries"},
        {"wiki_pages", "SELECT COUNT(*) FROM wiki_pages"},
    }};
    json counts = json::object();
    for (const auto& [key, sql] : kQueries) counts[key] = c.query_int(sql).value_or(-1);
    // A count that cannot be read shows as -1; an empty table's times as 0.
    auto time_or = [](const Result<std::optional<std::int64_t>>& t) -> std::int64_t { return t ? t->value_or(0) : -1; };
    counts["snapshots"] = db::count_snapshots(c).value_or(-1);
    counts["apps"] = db::count_snapshot_apps(c).value_or(-1);
    counts["oldest_snapshot_ts"] = time_or(db::earliest_snapshot_at(c));
    counts["newest_snapshot_ts"] = time_or(db::latest_snapshot_seen_at(c));
    return counts;
}

json log_tail(const fs::path& log_dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (text::is_valid_utf8(name) && name.starts_with("tarnwick.log")) files.push_back(it->path());
    }
    if (files.empty()) return json{{"file", nullptr}, {"lines", json::array()}};
    std::sort(files.begin(), files.end());
    const fs::path chosen = files.back();
    const auto unreadable = [&](const std::string& why) {
        return json{{"file", chosen.string()}, {"lines", json::array({"<could not read log file: " + why + ">"})}};
    };
    std::ifstream in(chosen, std::ios::binary);
    if (!in) return unreadable(std::strerror(errno));
    const auto len = fs::file_size(chosen, ec);
    if (ec) return unreadable(ec.message());
    const std::uintmax_t from = len >= kTailBytes ? len - kTailBytes : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return unreadable("read failed");
    const std::string text = text::from_utf8_lossy(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (from > 0 && lines.size() >= 2) lines.erase(lines.begin());
    if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
    json out = json::array();
    for (const auto& l : lines) out.push_back(redact::redact_text(redactor(), l));
    return json{{"file", chosen.string()}, {"lines", std::move(out)}};
}

std::string instruction_fingerprint(std::string_view text) { return withhold::instruction_digest(text); }

void withhold_instructions(json& messages) { (void)withhold::withhold_instructions(messages); }

json system_prompts(const std::vector<std::string>& fingerprints) {
    const std::set<std::string> wanted(fingerprints.begin(), fingerprints.end());
    api::SystemPromptsReply out;
    if (wanted.empty()) return api::record_to_json(out);
    for (const auto& t : diag::recent_llm_traces()) {
        for (const auto& m : t.messages) {
            if (m.role != "system" && !m.instructions) continue;
            const std::string fp = instruction_fingerprint(m.content);
            if (wanted.contains(fp) && !out.prompts.contains(fp))
                out.prompts[fp] = redact::redact_text(redactor(), m.content);
        }
    }
    return api::record_to_json(out);
}

json bundle(const Sources& s) {
    const fs::path home = !s.home.empty() ? s.home : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "");
    const config::Config cfg = s.config ? *s.config : config::Config::defaults();
    json counts;
    if (s.db) {
        try {
            counts = s.db->scan([](db::Connection& c) { return count_rows(c); });
        } catch (const std::exception& e) {
            counts = json{{"error", std::string("count task failed: ") + e.what()}};
        }
    } else {
        counts = json{{"error", "count task failed: the database is not open"}};
    }
    json log = log_tail(cfg.log_dir);
    if (log["file"].is_string()) log["file"] = shown_path(log["file"].get<std::string>(), home);
    return json{{"capture", capture_section(s)},
                {"config", config_section(cfg, home)},
                {"database", {{"counts", std::move(counts)},
                              {"files", database_files(cfg.db_path)},
                              {"path", shown_path(cfg.db_path, home)}}},
                {"llm_traces", traces_json()},
                {"log_tail", std::move(log)},
                {"process", process_section(s)},
                {"recent_logs", recent_logs_json(s.ring.get())}};
}

}  // namespace tarnwick::diagnostics
