#include "gui/rewrite/recovery.h"

#include <algorithm>
#include <system_error>

#include "base/fs.h"
#include "base/json_state.h"
#include "base/log.h"
#include "base/unicode.h"
#include "gui/client/records.h"
#include "gui/rewrite/learner.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

namespace fs = std::filesystem;
using namespace ::tarnwick::text;

namespace {

const log::Logger& recovery_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

std::vector<fs::path> list_succession_recovery_files(const fs::path& data_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (data_dir.empty()) return out;
    fs::directory_iterator it(data_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= std::string_view(kRecoveryPrefix).size() + 5 && name.starts_with(kRecoveryPrefix) &&
            name.ends_with(".json"))
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<fs::path> snapshot_spool(const fs::path& data_dir, std::int64_t unix_ms) {
    if (data_dir.empty()) return std::nullopt;
    const fs::path spool = data_dir / "pending-succession.json";
    std::error_code ec;
    if (!fs::exists(spool, ec)) return std::nullopt;
    const std::string stem = std::string(kRecoveryPrefix) + std::to_string(unix_ms);
    fs::path target = data_dir / (stem + ".json");
    for (int n = 1; fs::exists(target, ec); ++n) target = data_dir / (stem + "-" + std::to_string(n) + ".json");
    fs::rename(spool, target, ec);
    if (ec) {
        recovery_log().warn("inline succession: spool snapshot failed: {}", ec.message());
        return std::nullopt;
    }
    return target;
}

std::vector<SessionCorrectionEntry> recovered_corrections(const std::vector<fs::path>& files) {
    std::vector<SessionCorrectionEntry> out;
    for (const auto& f : files) {
        auto text = try_read_file(f);
        if (!text) continue;
        auto s = decode_succession(*text);
        if (!s) continue;
        out.insert(out.end(), s->recent_corrections.begin(), s->recent_corrections.end());
    }
    return out;
}

nlohmann::json recovery_delivery_record(const PersistedSuccession& s) {
    using nlohmann::json;
    const auto& last = s.attempts.back();
    auto opt = [](const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); };
    json edits = json::array();
    for (const auto& a : s.attempts) {
        if (!a.edit_instruction) continue;
        const std::string e(truncate_chars(trim_ws(*a.edit_instruction), 500));
        if (e.empty() || std::find(edits.begin(), edits.end(), json(e)) != edits.end()) continue;
        edits.push_back(e);
    }
    json r;
    r["app"] = s.app;
    r["domain"] = s.domain ? json(*s.domain) : json(nullptr);
    r["instruction"] = std::string(truncate_chars(last.edit_instruction ? *last.edit_instruction : last.input, 500));
    r["output"] = last.output;
    r["arm"] = std::string(arm_name(last.arm));
    r["mode"] = last.mode == AttemptMode::edit ? "edit" : "rewrite";
    r["latency_total_ms"] = opt(last.latency_total_ms);
    r["latency_context_ms"] = opt(last.latency_context_ms);
    r["latency_llm_ms"] = opt(last.latency_llm_ms);
    r["delivered_at"] = last.delivered_at;
    r["edit_instructions"] = std::move(edits);
    // The key the live recording gave the series, so that the daemon files
    // the output under the same series.
    r["succession_key"] = std::to_string(s.id) + ":" + std::to_string(s.started_at);
    r["length_hint_shown"] = false;
    r["rendered_note_ids"] = last.rendered_note_ids;
    r["partner"] = s.partner.empty() ? json(nullptr) : json(s.partner);
    r["partner_slug"] = s.partner_slug ? json(*s.partner_slug) : json(nullptr);
    r["partner_names"] = json::array();
    r["partner_emails"] = json::array();
    return r;
}

std::size_t recover_successions(const std::vector<fs::path>& files, RecoveryDeps& deps) {
    std::size_t kept = 0;
    for (const auto& file : files) {
        auto text = try_read_file(file);
        if (!text) {
            remove_quietly(file);
            continue;
        }
        auto parsed = decode_succession(*text);
        if (!parsed) {
            // Kept aside for a look, never dropped unseen.
            std::error_code ec;
            fs::rename(file, broken_sibling(file), ec);
            recovery_log().warn("inline succession: recovery file unreadable, kept as {}: {}",
                                broken_sibling(file).filename().string(), parsed.error().message());
            continue;
        }
        auto& s = *parsed;
        s.recent_corrections.clear();
        if (s.attempts.empty()) {
            remove_quietly(file);
            continue;
        }
        recovery_log().info("inline succession: recovering {} attempt(s) from a previous run (app={})", s.attempts.size(),
                            s.app);
        recovery_log().debug("inline succession: recovered flush app={} surface={} attempts={}", s.app, s.surface,
                             s.attempts.size());
        bool flushed = true;
        auto daemon = deps.daemon ? deps.daemon() : std::nullopt;
        // An excluded window's series carries nothing to record.
        if (!s.excluded && !deps.delivered.contains(file)) {
            if (!daemon) {
                flushed = false;
            } else if (auto r = daemon->post_json(api::routes::post_inline_rewrite_record_output, recovery_delivery_record(s)); !r) {
                recovery_log().debug("inline succession recovery: delivery record failed: {}", r.error().message);
                flushed = false;
            } else {
                deps.delivered.insert(file);
            }
        }
        if (s.attempts.size() >= 2 && !s.excluded) {
            const auto turns = transcript_turns(s);
            if (!turns.empty()) {
                if (!daemon) {
                    flushed = false;
                } else if (auto r = client::record_inline_exchange(*daemon, turns, transcript_thread_id(s)); !r) {
                    recovery_log().debug("inline succession recovery: transcript record failed: {}", r.error().message);
                    flushed = false;
                }
            }
            if (flushed && deps.start_learner) deps.start_learner(s);
        }
        if (flushed) {
            remove_quietly(file);
            deps.delivered.erase(file);
        } else {
            ++kept;
        }
    }
    return kept;
}

}  // namespace tarnwick::gui::rewrite
