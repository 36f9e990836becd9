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

client::RewriteOutputRecord recovery_delivery_record(const PersistedSuccession& s) {
    const auto& last = s.attempts.back();
    client::RewriteOutputRecord r;
    for (const auto& a : s.attempts) {
        if (!a.edit_instruction) continue;
        std::string e(truncate_chars(trim_ws(*a.edit_instruction), 500));
        if (e.empty() || std::ranges::find(r.edit_instructions, e) != r.edit_instructions.end()) continue;
        r.edit_instructions.push_back(std::move(e));
    }
    r.app = s.app;
    r.domain = s.domain;
    r.instruction = std::string(truncate_chars(last.edit_instruction ? *last.edit_instruction : last.input, 500));
    r.output = last.output;
    r.arm = std::string(arm_name(last.arm));
    r.mode = std::string(attempt_mode_name(last.mode));
    r.latency_total_ms = last.latency_total_ms;
    r.latency_context_ms = last.latency_context_ms;
    r.latency_llm_ms = last.latency_llm_ms;
    r.delivered_at = last.delivered_at;
    // The key the live recording gave the series, so that the daemon files
    // the output under the same series.
    r.succession_key = std::to_string(s.id) + ":" + std::to_string(s.started_at);
    // Whether the prompt showed a length hint is not kept in the spool.
    r.length_hint_shown = std::nullopt;
    r.rendered_note_ids = last.rendered_note_ids;
    if (!s.partner.empty()) r.partner = s.partner;
    r.partner_slug = s.partner_slug;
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
            } else if (auto r = client::record_rewrite_output(*daemon, recovery_delivery_record(s)); !r) {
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
