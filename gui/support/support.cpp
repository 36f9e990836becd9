#include "gui/support/support.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/account/analytics_id.h"
#include "core/net/http.h"
#include "core/settings/config.h"

namespace tarnwick::gui::support {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::milliseconds kRetryPause{400};
constexpr std::chrono::seconds kDefaultThrottleWait{46};

const log::Logger& support_log() {
    static const auto l = log::get("tarnwick_lib::support");
    return l;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_ws(s)); }

// The support inbox is asked rarely (a ticket list, a message): each
// request goes out on its own.
net::Reply support_request(net::Request r) {
    r.timeout = kRequestTimeout;
    return net::perform(r);
}

std::expected<MessageResponse, SendError> failed(std::string text) {
    return std::unexpected(SendError{SendError::Kind::Failed, std::chrono::seconds(0), std::move(text)});
}

const char* kNotConfigured =
    "Sending reports needs a support service, and none is set up on this computer (the analytics address and project key in config.toml)";

// A whole non-negative count: digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> whole_count(std::string_view s, bool allow_plus) {
    if (allow_plus && s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::uint64_t> throttle_hint(const std::optional<std::string>& retry_after, std::string_view body) {
    if (retry_after)
        if (auto n = whole_count(text::trim_ws(*retry_after), true)) return n;
    const auto at = body.find("available in ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = body.substr(at + 13);
    std::size_t len = 0;
    while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') ++len;
    return whole_count(rest.substr(0, len), false);
}

bool header_text_ok(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The reply to an accepted message: an object with a string `ticket_id`
// and, optionally, a string `ticket_status`; a key given twice is refused.
std::expected<MessageResponse, std::string> decode_message_response(std::string_view body) {
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    json j;
    try {
        j = json::parse(body, [&](int depth, json::parse_event_t ev, json& parsed) {
            if (ev == json::parse_event_t::key && depth == 1) {
                const auto k = parsed.get<std::string>();
                if (!seen.insert(k).second && !duplicate) duplicate = k;
            }
            return true;
        });
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    if (!j.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
    MessageResponse r;
    auto id = j.find("ticket_id");
    if (id == j.end()) return std::unexpected(std::string("missing field `ticket_id`"));
    if (!id->is_string()) return std::unexpected(std::string("invalid type for `ticket_id`: expected a string"));
    r.ticket_id = id->get<std::string>();
    if (auto st = j.find("ticket_status"); st != j.end()) {
        if (!st->is_string())
            return std::unexpected(std::string("invalid type for `ticket_status`: expected a string"));
        r.ticket_status = st->get<std::string>();
    }
    return r;
}

}  // namespace

std::optional<Settings> read_settings(const std::filesystem::path& config_file) {
    Settings s;
    try {
        auto t = toml::parse_file(config_file.string());
        s.endpoint = trimmed(t["analytics_host"].value_or(std::string()));
        s.project_key = trimmed(t["analytics_project_key"].value_or(std::string()));
        s.web_origin = trimmed(t["web_origin"].value_or(std::string()));
    } catch (const std::exception&) {
        return std::nullopt;  // a missing or broken file: nothing is sent
    }
    if (s.endpoint.empty() || s.project_key.empty()) return std::nullopt;
    if (s.endpoint.find("://") == std::string::npos) s.endpoint = "https://" + s.endpoint;
    while (s.endpoint.ends_with('/')) s.endpoint.pop_back();
    while (s.web_origin.ends_with('/')) s.web_origin.pop_back();
    return s;
}

Peer installation_peer(std::string distinct_id, std::optional<Settings> service, const config::Config& settings) {
    Peer p;
    p.settings = std::move(service);
    p.distinct_id = std::move(distinct_id);
    p.identity_dir = analytics::id_file(settings).parent_path();
    return p;
}

Pacing Pacing::real() {
    return {[] { return Clock::now(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::string widget_session_id(const std::filesystem::path& dir) {
    const auto file = dir / "support-widget-session";
    if (auto text = try_read_file(file)) {
        const auto id = trimmed(*text);
        if (!id.empty()) return id;
    }
    std::string id = new_uuid_v4().value_or(std::string());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << id;
    return id;
}

void acquire_burst_slot(BurstLimiter& limiter, const Pacing& pacing) {
    for (;;) {
        const auto now = pacing.now();
        auto age = [&](Clock::time_point t) { return now > t ? now - t : Clock::duration::zero(); };
        while (!limiter.admitted.empty() && age(limiter.admitted.front()) >= kBurstWindow) limiter.admitted.pop_front();
        if (limiter.admitted.size() < kBurstLimit) {
            limiter.admitted.push_back(now);
            return;
        }
        const auto wait = std::max(Clock::duration::zero(),
                                   std::chrono::duration_cast<Clock::duration>(kBurstWindow) - age(limiter.admitted.front()));
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
        support_log().info("support: waiting for a local burst slot wait_ms={}", wait_ms.count());
        pacing.sleep(wait_ms);
    }
}

std::expected<MessageResponse, SendError> post_message(const Peer& peer, const std::optional<std::string>& ticket_id,
                                                       const std::string& token, const std::string& message,
                                                       const std::optional<std::string>& email) {
    const std::size_t chars = text::char_count(message);
    if (chars > kMessageLimitChars)
        return failed(fmt::format("message is {} characters; PostHog Support rejects anything over {}", chars,
                                  kMessageLimitChars));
    if (!peer.settings) return failed(kNotConfigured);
    const Settings& s = *peer.settings;
    const json body{{"distinct_id", peer.distinct_id},
                    {"message", message},
                    {"ticket_id", ticket_id ? json(*ticket_id) : json(nullptr)},
                    {"traits", {{"email", email ? json(*email) : json(nullptr)}, {"name", nullptr}}},
                    {"widget_session_id", widget_session_id(peer.identity_dir)}};
    net::Request req;
    req.method = "POST";
    req.url = s.endpoint + "/api/conversations/v1/widget/message";
    req.headers = {{"X-Conversations-Token", token}, {"Content-Type", "application/json"}};
    if (!s.web_origin.empty()) req.headers.emplace_back("Origin", s.web_origin);
    req.body = body.dump();
    const net::Reply reply = support_request(std::move(req));
    if (!reply.ok()) return failed("posting to PostHog Support: " + reply.error);

    std::optional<std::string> retry_after = reply.header("retry-after");
    if (retry_after && !header_text_ok(*retry_after)) retry_after.reset();
    const std::string& text = reply.body;

    if (reply.status >= 200 && reply.status <= 299) {
        auto decoded = decode_message_response(text);
        if (decoded) return *decoded;
        return failed(fmt::format("unexpected PostHog Support response ({}): {}", decoded.error(),
                                  text::truncate_bytes(text, 200)));
    }
    if (reply.status == 429) {
        const auto n = throttle_hint(retry_after, text);
        const auto wait = n ? std::chrono::seconds(std::min<std::uint64_t>(*n, 89) + 1) : kDefaultThrottleWait;
        return std::unexpected(SendError{SendError::Kind::Throttled, wait, {}});
    }
    if (reply.status == 403 && text.find("Origin") != std::string::npos)
        return failed(fmt::format(
            "PostHog Support rejected the origin. Add `{}` to the allowed domains under Support settings — each "
            "domain must be its own entry, and matching is exact (a single entry reading `https://*, http://*` "
            "matches nothing).",
            s.web_origin));
    return failed(fmt::format("PostHog Support returned {}: {}", net::status_text(reply.status),
                              text::truncate_chars(text, 400)));
}

std::expected<MessageResponse, std::string> send_message(const Peer& peer, const std::optional<std::string>& ticket_id,
                                                         const std::string& token, const std::string& message,
                                                         const std::optional<std::string>& email, ThrottleBudget& budget,
                                                         BurstLimiter& limiter) {
    bool retry_left = true;
    for (;;) {
        acquire_burst_slot(limiter, peer.pacing);
        auto r = post_message(peer, ticket_id, token, message, email);
        if (r) return *r;
        if (r.error().kind == SendError::Kind::Throttled) {
            const auto wait = r.error().wait;
            if (wait > budget.remaining)
                return std::unexpected(fmt::format("throttled by PostHog Support and the {}s wait budget is spent",
                                                   kThrottleBudget.count()));
            budget.remaining -= wait;
            support_log().info("support: throttled (429), waiting {}s before resuming", wait.count());
            peer.pacing.sleep(wait);
            continue;
        }
        if (!retry_left) return std::unexpected(r.error().text);
        retry_left = false;
        peer.pacing.sleep(kRetryPause);
    }
}

std::expected<std::string, std::string> fetch_widget_token(const Peer& peer) {
    if (!peer.settings) return std::unexpected(std::string(kNotConfigured));
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    net::Request req;
    req.url = fmt::format("{}/array/{}/config?_={}", peer.settings->endpoint,
                          net::url_escape(peer.settings->project_key), std::max<std::int64_t>(now_ms, 0));
    const net::Reply reply = support_request(std::move(req));
    if (!reply.ok()) return std::unexpected("fetching PostHog remote config: " + reply.error);
    if (reply.status < 200 || reply.status > 299)
        return std::unexpected("PostHog remote config returned " + net::status_text(reply.status));
    json doc;
    try {
        doc = json::parse(reply.body);
    } catch (const json::exception& e) {
        return std::unexpected(std::string("parsing PostHog remote config: ") + e.what());
    }
    if (!doc.is_object() || !doc.contains("conversations"))
        return std::unexpected(
            std::string("PostHog Support is not enabled for this project (no `conversations` in remote config)"));
    const json& conv = doc["conversations"];
    const bool enabled = conv.is_object() && conv.contains("enabled") && conv["enabled"].is_boolean() &&
                         conv["enabled"].get<bool>();
    if (!enabled) return std::unexpected(std::string("PostHog Support is disabled for this project"));
    auto token = conv.find("token");
    if (token == conv.end() || !token->is_string())
        return std::unexpected(std::string("PostHog Support config has no widget token"));
    return token->get<std::string>();
}

std::expected<TicketDelivery, std::string> send_report(const Peer& peer, const std::string& message,
                                                       const std::vector<std::string>& parts,
                                                       const std::optional<std::string>& email) {
    const auto token = fetch_widget_token(peer);
    if (!token) return std::unexpected(token.error());
    ThrottleBudget budget;
    BurstLimiter limiter;
    TicketDelivery out;
    out.expected = 1 + parts.size();
    auto opened = send_message(peer, std::nullopt, *token, message, email, budget, limiter);
    if (!opened) return std::unexpected(opened.error());
    out.ticket = *opened;
    support_log().info("support: ticket opened ticket_id={} status={} parts={} burst_limit={}", out.ticket.ticket_id,
                       out.ticket.ticket_status, parts.size(), kBurstLimit);
    out.delivered = 1;
    const std::size_t n = parts.size();
    for (std::size_t i = 1; i <= n; ++i) {
        const std::string text = fmt::format("[diagnostics {}/{}]\n{}", i, n, parts[i - 1]);
        auto r = send_message(peer, out.ticket.ticket_id, *token, text, email, budget, limiter);
        if (!r) {
            support_log().warn("support: diagnostics part {}/{} failed: {} ticket_id={}", i, n, r.error(),
                               out.ticket.ticket_id);
            out.note = fmt::format("part {}/{} failed: {}", i, n, r.error());
            break;
        }
        ++out.delivered;
    }
    return out;
}

std::string field_text(const json& report, const char* field) {
    if (!report.is_object()) return "unknown";
    auto it = report.find(field);
    if (it == report.end() || it->is_null()) return "unknown";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

namespace {

// A count of the report: a whole number within the signed 64-bit range,
// else 0.
std::int64_t report_count(const json& report, const char* field) {
    if (!report.is_object()) return 0;
    auto it = report.find(field);
    if (it == report.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? 0 : it->get<std::int64_t>();
    return it->get<std::int64_t>();
}

// A round's member that is a whole number not below zero, else 0.
std::uint64_t round_number(const json& round, const char* field) {
    if (!round.is_object()) return 0;
    auto it = round.find(field);
    if (it == round.end() || !it->is_number_integer()) return 0;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
    return it->get<std::uint64_t>();
}

std::string round_text(const json& round, const char* field, const char* fallback) {
    if (!round.is_object()) return fallback;
    auto it = round.find(field);
    return it != round.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::string> text_member(const json& report, const char* field) {
    if (!report.is_object()) return std::nullopt;
    auto it = report.find(field);
    if (it == report.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string diagnostics_section(const std::string& report_id, const std::string& description,
                                const std::string& source, const json& report, std::uint64_t parts,
                                std::uint64_t json_bytes, bool cut_short,
                                const std::optional<std::string>& local_copy_path) {
    static constexpr const char* kDash = "\u2014";
    std::string out = trimmed(description);
    if (out.empty()) out = "(No description \u2014 sent with one press from the app.)";
    out += "\n\n--- Tarnwick diagnostics ---\n";
    out += "Report: " + report_id + "\n";
    out += "Raised from: " + source + "\n";
    out += fmt::format("App: {} ({}) on {}\n", field_text(report, "app_version"), field_text(report, "build"),
                       field_text(report, "os"));
    if (report.is_object()) {
        auto daemon = report.find("daemon_version");
        if (daemon != report.end() && !daemon->is_null()) {
            auto app = report.find("app_version");
            const json app_version = app == report.end() ? json(nullptr) : *app;
            if (*daemon != app_version)
                out += fmt::format("Daemon build: {} (mismatch with the app)\n", field_text(report, "daemon_version"));
        }
    }
    const bool exhausted = report.is_object() && report.contains("health_exhausted") &&
                           report["health_exhausted"].is_boolean() && report["health_exhausted"].get<bool>();
    out += fmt::format("Health: {}{}\n", field_text(report, "health_state"), exhausted ? " (auto-recovery exhausted)" : "");
    out += "Daemon: " + field_text(report, "daemon_reachable");
    if (auto e = text_member(report, "daemon_error")) out += fmt::format(" {} {}", kDash, *e);
    out += "\n";
    out += fmt::format("Accessibility: trusted={} working={}\n", field_text(report, "accessibility_trusted"),
                       field_text(report, "accessibility_working"));
    out += "Signed in: " + field_text(report, "signed_in") + "\n";
    out += fmt::format("Errors held: {} app / {} daemon\n", report_count(report, "app_errors"),
                       report_count(report, "daemon_errors"));
    // The sum of two counts each within the signed range, kept from wrapping.
    const std::int64_t app_calls = report_count(report, "app_llm_traces");
    const std::int64_t daemon_calls = report_count(report, "daemon_llm_traces");
    const std::int64_t calls = app_calls > INT64_MAX - daemon_calls ? INT64_MAX : app_calls + daemon_calls;
    out += fmt::format("AI calls held: {} ({} failed)\n", calls, report_count(report, "failed_llm_traces"));
    out += fmt::format("Recent inline rounds: {}\n", report_count(report, "inline_rewrite_traces"));
    if (report.is_object() && report.contains("inline_rewrite_rounds") && report["inline_rewrite_rounds"].is_array()) {
        for (const auto& r : report["inline_rewrite_rounds"]) {
            std::string tools;
            if (r.is_object() && r.contains("tool_calls") && r["tool_calls"].is_array()) {
                for (const auto& t : r["tool_calls"]) {
                    if (!t.is_string()) continue;
                    if (!tools.empty()) tools += ", ";
                    tools += t.get<std::string>();
                }
            }
            if (tools.empty()) tools = "none";
            out += fmt::format("  #{} {} {} {} ms, {} output tokens, effort={}, tools={}\n", round_number(r, "id"),
                               round_text(r, "status", "unknown"), kDash, round_number(r, "duration_ms"),
                               round_number(r, "output_tokens"), round_text(r, "reasoning_effort", "default"), tools);
        }
    }
    if (auto e = text_member(report, "last_error")) out += "Last error: " + *e + "\n";
    out += fmt::format("\nFull diagnostics (logs, prompts, traces) follow in {} message(s), {} bytes of JSON.\n", parts,
                       json_bytes);
    if (cut_short)
        out += fmt::format("Report exceeded {} parts and was cut short. The complete copy is on the reporter's machine{}.\n",
                           kMaxReportParts, local_copy_path ? " at " + *local_copy_path : std::string());
    return out;
}

std::string compose_report_message(const ReportFacts& f) {
    static const json kEmpty = json::object();
    return diagnostics_section(f.report_id, f.description, f.source, f.summary ? *f.summary : kEmpty, f.parts,
                               f.bytes, f.cut_short, f.saved_path);
}

}  // namespace tarnwick::gui::support
