#include "daemon/commands/cache_probe.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/unicode.h"
#include "core/account/auth.h"
#include "core/llm/http.h"
#include "core/settings/config.h"

namespace tarnwick::cache_probe {
namespace {

using nlohmann::json;

constexpr int kRounds = 3;
constexpr std::size_t kBodyCap = 16 << 20;

struct Arm {
    const char* label;
    const char* thread_id;
    bool tool_loop;
    bool effort_toggle;
};

constexpr Arm kArms[] = {
    {"foreground (x-thread-id: inline-rewrite)", "inline-rewrite", false, false},
    {"background (x-thread-id: cache-probe)", "cache-probe", false, false},
    {"tool loop  (cache-probe + synthetic function_call_output)", "cache-probe", true, false},
    {"effort toggle (inline-rewrite; reasoning none \xE2\x86\x92 low \xE2\x86\x92 none)", "inline-rewrite", false, true},
};

struct RoundRecord {
    int round = 0;
    std::string effort;
    std::uint64_t elapsed_ms = 0;
    std::uint32_t input_tokens = 0, cached_tokens = 0, written_tokens = 0;
    bool shaped = false;  // the gateway's cache mode was "explicit"
};

struct ArmRecord {
    const Arm* arm;
    std::vector<RoundRecord> rounds;
};

// A header value made only of visible ASCII and tabs, else empty.
std::string clean_header(const llm::HttpResponse& r, std::string_view name) {
    auto v = r.header(name);
    if (!v) return {};
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return {};
    return *v;
}

std::uint32_t count_at(const json& doc, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!doc.contains(p)) return 0;
    const json& v = doc.at(p);
    if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return 0;
}

std::string dash_if_empty(const std::string& s) { return s.empty() ? "-" : s; }


const char* verdict(bool foreground_cached, bool background_cached) {
    if (foreground_cached && background_cached)
        return "Caching WORKS on both arms: the system head is read at the cached price after its first write and "
               "the tail bills as plain input. Production misses are TTL (GPT-5.6 keeps a prefix for at least 30 "
               "minutes; a rewrite further apart re-writes the head once). What the bill is made of now is the WRITE "
               "line below, not the hit rate.\n";
    if (background_cached)
        return "Caching works WITHOUT priority and fails WITH it. `service_tier: \"priority\"` is suppressing the "
               "prefix cache. The gateway injects it for every x-thread-id starting with \"inline-rewrite\" "
               "(gateway/src/index). Decide whether the tail-latency win is worth paying full input cost on every "
               "keystroke; removing the injection is a gateway redeploy.\n";
    if (foreground_cached)
        return "Only the priority arm cached, which is backwards and most likely noise from backend routing. Re-run "
               "before drawing a conclusion.\n";
    return "Neither arm caches. This is deployment-level: either the model or region has no prompt cache, or its "
           "floor sits above this prefix. Note the prefix here is far larger than the real inline system prompt, so "
           "if THIS misses, growing the stable prefix will not help and the answer is with the Azure deployment "
           "config.\n";
}

bool caches_warm(const ArmRecord& a) {
    for (const auto& r : a.rounds)
        if (r.round >= 2 && r.cached_tokens > 0) return true;
    return false;
}

void write_notes(const std::vector<ArmRecord>& arms, std::ostream& out) {
    out << "\xE2\x94\x80\xE2\x94\x80 verdict \xE2\x94\x80\xE2\x94\x80\n";
    out << verdict(caches_warm(arms[0]), caches_warm(arms[1]));
    for (const auto& a : arms) {
        bool unshaped = false;
        std::uint32_t written = 0;
        for (const auto& r : a.rounds) {
            unshaped = unshaped || !r.shaped;
            if (r.round >= 2) written += r.written_tokens;
        }
        if (unshaped)
            out << "  " << a.arm->label
                << ": the gateway served at least one round UNSHAPED (no x-gateway-cache-mode) \xE2\x80\x94 the "
                   "upstream rejected the shaped body and the gateway fell back to the client's. For the tool-loop "
                   "arm that means the function_call_output breakpoint must come out of gateway/src/cache; check "
                   "`wrangler tail` for the 400 line.\n";
        else if (written > 0)
            out << "  " << a.arm->label << ": warm rounds still WROTE " << written
                << " cache tokens \xE2\x80\x94 the prefix is re-written every call; check x-gateway-cache-mode on "
                   "that rung\n";
        else
            out << "  " << a.arm->label << ": warm rounds wrote 0 cache tokens \xE2\x80\x94 explicit breakpoints hold\n";
    }
    for (const auto& a : arms) {
        if (!std::string_view(a.arm->label).starts_with("effort toggle")) continue;
        const RoundRecord* r2 = nullptr;
        const RoundRecord* r3 = nullptr;
        for (const auto& r : a.rounds) {
            if (r.round == 2) r2 = &r;
            if (r.round == 3) r3 = &r;
        }
        out << "  " << a.arm->label;
        if (r2 && r3 && r2->cached_tokens == 0 && r3->cached_tokens != 0)
            out << ": switching effort none\xE2\x86\x92low read 0, switching back read " << r3->cached_tokens
                << " \xE2\x80\x94 reasoning effort IS part of the cached head. Every effort tier is its own cache; "
                   "inline's retry escalation (none\xE2\x86\x92low) re-writes the head on the round that replays "
                   "the thread.\n";
        else if (r2 && r2->cached_tokens != 0)
            out << ": effort none\xE2\x86\x92low still read " << r2->cached_tokens
                << " \xE2\x80\x94 effort is NOT in the head; the Slack miss has another cause.\n";
        else
            out << ": inconclusive (round 2/3 missing or both 0)\n";
        break;
    }
    for (const auto& a : arms) {
        std::uint64_t sum = 0, n = 0;
        for (const auto& r : a.rounds)
            if (r.round >= 2) sum += r.elapsed_ms, ++n;
        if (n == 0) continue;
        out << "  " << a.arm->label << ": cold " << a.rounds.front().elapsed_ms << " ms, warm avg " << sum / n
            << " ms\n";
    }
}

}  // namespace

std::string fixture_prefix() {
    std::string s = "You are a fixture used to measure prompt caching. Answer every question with the single word OK.\n\n";
    for (int i = 0; text::char_count(s) < 60'000; ++i)
        s += fmt::format("Reference note {:05}: this line exists only to occupy a stable prefix position so the "
                         "backend can cache it across requests.\n",
                         i);
    return s;
}

std::string tool_loop_output() {
    std::string s;
    for (int i = 0; s.size() <= 39'999; ++i)
        s += fmt::format("Result row {:05}: fixture text standing in for a snapshot excerpt the memory tools would "
                         "have returned.\n",
                         i);
    return s;
}

std::string gateway_user_key(std::string_view email) {
    // "u" and the first eight bytes of the digest.
    return "u" + sha256_hex(text::to_lower_ascii(text::trim_ws(email))).substr(0, 16);
}

Result<CacheProbeResult> run_round(const llm::HttpClient& client, const Round& r) {
    json input = json::array({{{"role", "system"}, {"content", *r.prefix}}, {{"role", "user"}, {"content", "Reply with OK."}}});
    json body = {{"model", r.model},
                 {"stream", false},
                 {"store", false},
                 {"reasoning", {{"effort", r.effort}}},
                 {"prompt_cache_key", r.email.empty() ? r.thread_id
                                                      : fmt::format("{}|{}", gateway_user_key(r.email), r.thread_id)}};
    if (r.tool_loop) {
        input.push_back({{"type", "function_call"}, {"call_id", "call_probe_1"}, {"name", "probe_lookup"}, {"arguments", "{}"}});
        input.push_back({{"type", "function_call_output"}, {"call_id", "call_probe_1"}, {"output", tool_loop_output()}});
        body["tools"] = json::array({{{"type", "function"},
                                      {"name", "probe_lookup"},
                                      {"description", "Fixture tool for the prompt-cache probe. Never call it."},
                                      {"parameters", {{"type", "object"}, {"properties", json::object()}}}}});
    }
    body["input"] = std::move(input);
    const llm::Headers headers = {{"Authorization", "Bearer " + r.token},
                                  {"x-thread-id", r.thread_id},
                                  {"x-usage-kind", "cache_probe"},
                                  {"Content-Type", "application/json"}};
    auto resp = TW_TRY(client.post(r.responses_url, headers, body.dump()));

    CacheProbeResult out;
    out.deployment = clean_header(resp, "x-gateway-deployment");
    out.cache_mode = clean_header(resp, "x-gateway-cache-mode");
    out.tier = clean_header(resp, "x-gateway-priority") == "1" ? "priority" : clean_header(resp, "x-gateway-tier");
    auto raw = resp.read_all(kBodyCap, true);
    const std::string text = raw ? text::from_utf8_lossy(*raw) : std::string();
    if (resp.status() < 200 || resp.status() > 299)
        return fail(fmt::format("probe call failed: {} {}", net::status_text(resp.status()),
                                text::truncate_chars(text, 400)));
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        std::string why;
        try {
            (void)json::parse(text).is_null();
        } catch (const json::exception& e) {
            why = e.what();
        }
        Error e(why);
        e.context("probe response was not JSON");
        return fail(std::move(e));
    }
    out.input_tokens = count_at(doc, "/usage/input_tokens");
    out.cached_tokens = count_at(doc, "/usage/input_tokens_details/cached_tokens");
    out.written_tokens = std::max(count_at(doc, "/usage/input_tokens_details/cache_write_tokens"),
                                  count_at(doc, "/usage/prompt_tokens_details/cache_write_tokens"));
    if (doc.is_object()) {
        auto st = doc.find("service_tier");
        if (st != doc.end() && st->is_string()) out.service_tier = st->get<std::string>();
    }
    return out;
}

std::string identity_email(const std::filesystem::path& identity) {
    std::ifstream in(identity, std::ios::binary);
    if (!in) return {};
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("Email:");
        if (at != std::string::npos) return std::string(text::trim_ws(std::string_view(line).substr(at + 6)));
    }
    return {};
}

Result<void> run(const Options& o, std::ostream& out) {
    std::string base = o.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty())
        return fail("the hosted gateway's address is not configured (gateway_base_url in config.toml), so there is "
                    "nothing to probe");
    const std::string url = base.ends_with("/v1") ? base + "/responses" : base + "/v1/responses";
    auto token = o.access_token();
    if (!token) return fail(fmt::format("not signed in ({}) \xE2\x80\x94 sign in to the app first", token.error().to_string()));
    const std::string email = identity_email(o.identity_path);
    llm::HttpOptions http;
    http.total_timeout = std::chrono::seconds(120);
    auto client = TW_TRY(llm::HttpClient::create(http));
    const std::string prefix = fixture_prefix();
    const auto chars = text::char_count(prefix);
    out << "prompt-cache probe: model=" << o.model << " prefix=" << chars << " chars (~" << chars / 4 << " tokens), "
        << kRounds << " rounds per arm\n\n";
    out.flush();

    std::vector<ArmRecord> arms;
    for (const Arm& arm : kArms) {
        out << "\xE2\x94\x80\xE2\x94\x80 arm: " << arm.label << " \xE2\x94\x80\xE2\x94\x80\n";
        ArmRecord rec{&arm, {}};
        for (int n = 1; n <= kRounds; ++n) {
            Round round{url, *token, email, &prefix, arm.thread_id, arm.tool_loop,
                        arm.effort_toggle && n == 2 ? "low" : "none", o.model};
            const auto t0 = o.clock->steady();
            auto result = run_round(*client, round);
            const auto took = o.clock->steady() - t0;
            if (!result) {
                out.flush();
                return fail(std::move(result).error());
            }
            RoundRecord r;
            r.round = n;
            r.effort = round.effort;
            r.elapsed_ms = static_cast<std::uint64_t>(
                std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            r.input_tokens = result->input_tokens;
            r.cached_tokens = result->cached_tokens;
            r.written_tokens = result->written_tokens;
            r.shaped = result->cache_mode == "explicit";
            const double hit = r.input_tokens == 0 ? 0.0 : 100.0 * r.cached_tokens / r.input_tokens;
            out << fmt::format(
                "  round {}: input={} cached={} written={} ({:.1f}% hit) in {} ms [effort={}; served tier={} via {}; "
                "gateway cache={} tier={}]\n",
                n, r.input_tokens, r.cached_tokens, r.written_tokens, hit, r.elapsed_ms, r.effort,
                dash_if_empty(result->service_tier), dash_if_empty(result->deployment),
                dash_if_empty(result->cache_mode), dash_if_empty(result->tier));
            out.flush();
            rec.rounds.push_back(r);
        }
        out << '\n';
        arms.push_back(std::move(rec));
    }
    write_notes(arms, out);
    out.flush();
    return {};
}

Result<void> run(const config::Config& cfg, std::ostream& out) {
    Options o;
    o.base_url = config::service_base_url(cfg);
    o.identity_path = cfg.identity_path;
    o.model = cfg.llm_model;
    const auto settings = auth::AuthSettings::from_config(cfg);
    o.access_token = [settings]() -> Result<std::string> {
        auto t = auth::current_access_token(settings);
        if (!t) return fail(t.error().display());
        return *t;
    };
    return run(o, out);
}

}  // namespace tarnwick::cache_probe
