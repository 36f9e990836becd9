#include "gui/inline/voice_samples.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/privacy/redact.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/text/send_text.h"
#include "gui/inline/surface.h"

namespace tarnwick::gui::voice_samples {
namespace {

using nlohmann::ordered_json;

// Requests to the assistant (in English or Swedish) and inline commands:
// not the user's own words to someone.
constexpr std::string_view kInstructionPrefixes[] = {
    "/t",       "/g",     "/tarnwick", "write ", "tell ",    "say ",   "reply ",
    "send ",    "respond ", "draft ",  "skriv ", "berätta ", "svara ", "skicka ",
};

bool is_echo(std::string_view sample, const std::vector<std::string>& outputs) {
    const std::string n = send_text::normalize_words(sample);
    for (const auto& o : outputs) {
        const std::string out = send_text::normalize_words(o);
        if (out.empty()) continue;
        if (out.find(n) != std::string::npos || n.find(out) != std::string::npos) return true;
    }
    return false;
}

log::Logger logger() { return log::get("tarnwick_lib::inline"); }

}  // namespace

std::string app_key(const client::FocusedField& field) {
    if (field.url.empty()) return text::to_lower(field.app);
    std::string_view rest = field.url;
    while (!rest.empty()) {
        const auto cut = rest.find('/');
        const auto part = rest.substr(0, cut);
        if (part.find('.') != std::string_view::npos) return text::to_lower(part);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return "browser";
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, off < 0 ? '-' : '+', a / 3600,
                       (a % 3600) / 60);
}

Outcome record_chat_voice_samples(const client::FocusedField& field, const config::Config& settings,
                                  const std::vector<std::string>& recent_outputs,
                                  std::chrono::system_clock::time_point now) {
    if (!surface::is_messaging_surface(field)) return Outcome::not_messaging;
    const std::string_view trimmed = text::trim_ws(field.value);
    if (trimmed.size() < kMinBytes || trimmed.size() > kMaxBytes) return Outcome::wrong_length;
    const std::string lower = text::to_lower(trimmed);
    for (auto p : kInstructionPrefixes)
        if (std::string_view(lower).starts_with(p)) return Outcome::instruction;
    if (is_echo(trimmed, recent_outputs)) {
        logger().info("voice sample: skipped \u2014 field text matches a prior rewrite output (echo guard)");
        return Outcome::echo;
    }
    const auto& identity = settings.identity_path;
    if (!identity.has_parent_path()) return Outcome::no_folder;
    const auto file = identity.parent_path() / kFileName;

    // Anything that is not a JSON array (missing, unreadable, torn) starts a
    // new list; entries of other shapes in a good list are kept as they are.
    ordered_json list = ordered_json::array();
    if (auto old = try_read_file(file); old && text::is_valid_utf8(*old)) {
        auto parsed = ordered_json::parse(*old, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_array()) list = std::move(parsed);
    }
    ordered_json entry = ordered_json::object();
    entry["app_key"] = app_key(field);
    entry["at"] = local_rfc3339(now);
    // The samples file stays on disk: a secret in a message is masked as the
    // store masks it.
    entry["text"] = redact::redact_text(*redact::Redactor::shared(true), trimmed);
    list.push_back(std::move(entry));
    if (list.size() > kMaxEntries) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxEntries));

    const std::string body = list.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    if (auto w = write_file_atomic(file, body); !w) {
        logger().warn("chat_voice_samples write failed: {}", w.error().to_string());
        return Outcome::write_failed;
    }
    return Outcome::recorded;
}

Outcome record_voice_sample(const client::FocusedField& field, const config::Config& settings,
                            const rewrite::Successions& successions, std::chrono::system_clock::time_point now) {
    std::vector<std::string> outputs;
    if (auto open = successions.open_series())
        for (const auto& a : open->attempts) outputs.push_back(a.output);
    return record_chat_voice_samples(field, settings, outputs, now);
}

}  // namespace tarnwick::gui::voice_samples
