#include "bench/latency_probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/unicode.h"
#include "core/account/auth.h"
#include "core/net/http.h"
#include "core/settings/config.h"
#include "daemon/commands/cache_probe.h"

namespace tarnwick::latency_probe {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDefaultArms = "gpt-5.5@none,gpt-5.6-luna@none,gpt-5.6-luna@low";
constexpr auto kRequestTimeout = std::chrono::seconds(120);

struct RunStats {
    std::optional<std::uint64_t> ttft, body, text_done, completed;
    std::uint64_t hdr = 0, total = 0;
    std::string gateway_tag;
    std::size_t arm_index = 0;
    std::uint64_t input_tokens = 0, cached_tokens = 0, output_tokens = 0, chars = 0;
};

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::optional<std::uint64_t> opt_ms(std::optional<Clock::time_point> from, std::optional<Clock::time_point> to) {
    if (!from || !to) return std::nullopt;
    return ms_between(*from, *to);
}

std::string opt_text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

// The value of the option's first occurrence: the argument after it.
std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == name) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

std::optional<std::size_t> unsigned_value(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    return v;
}

std::string visible_header(const net::Stream& s, std::string_view name) {
    auto v = s.header(name);
    if (!v) return "-";
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return "-";
    return *v;
}

std::uint64_t usage_count(const json& usage, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!usage.is_object() || !usage.contains(p)) return 0;
    const json& v = usage.at(p);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
}

std::size_t content_chars(const json& messages) {
    std::size_t n = 0;
    for (const auto& m : messages)
        if (m.is_object() && m.contains("content") && m["content"].is_string())
            n += text::char_count(m["content"].get_ref<const std::string&>());
    return n;
}

struct Replay {
    const net::Client& client;
    std::string url;
    std::string token;
    std::string cache_key;
};

Result<RunStats> replay(const Replay& r, const ReplayTrace& trace, const ProbeArm& arm, std::size_t arm_index) {
    json body = json::object();
    body["model"] = arm.model;
    body["input"] = trace.messages;
    body["stream"] = true;
    body["store"] = false;
    body["reasoning"] = {{"effort", arm.effort}};
    body["prompt_cache_key"] = r.cache_key;
    net::Request req;
    req.method = "POST";
    req.url = r.url;
    req.headers = {{"Authorization", "Bearer " + r.token},
                   {"x-thread-id", "inline-rewrite"},
                   {"x-usage-kind", "latency_probe"},
                   {"Content-Type", "application/json"}};
    req.body = body.dump();
    req.timeout = kRequestTimeout;
    const auto t0 = Clock::now();
    auto stream = r.client.open(req);
    if (!stream) return fail(stream.error().message());
    RunStats st;
    st.arm_index = arm_index;
    st.hdr = ms_between(t0, Clock::now());
    if (stream->status() < 200 || stream->status() > 299) {
        auto text = stream->read_all(1 << 20, true);
        const std::string shown = text ? text::from_utf8_lossy(*text) : std::string();
        return fail(fmt::format("{} {}", net::status_text(stream->status()), text::truncate_chars(shown, 300)));
    }
    st.gateway_tag = visible_header(*stream, "x-gateway-deployment") + "@" + visible_header(*stream, "x-gateway-region");
    std::string buffer;
    std::optional<Clock::time_point> first_delta, last_delta, text_done, completed_at;
    json usage = nullptr;
    bool completed = false;
    while (!completed) {
        auto piece = stream->read_some();
        if (!piece) return fail(piece.error().message());
        if (piece->empty()) break;
        buffer += text::from_utf8_lossy(*piece);
        std::size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const std::string event = buffer.substr(0, end + 2);
            buffer.erase(0, end + 2);
            std::istringstream lines(event);
            std::string line;
            while (std::getline(lines, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.size() < 5 || !line.starts_with("data:")) continue;
                const std::string raw = line.substr(5);
                json ev = json::parse(text::trim_ws(raw), nullptr, false);
                if (ev.is_discarded() || !ev.is_object() || !ev.contains("type") || !ev["type"].is_string()) continue;
                const std::string type = ev["type"].get<std::string>();
                const auto now = Clock::now();
                if (type == "response.output_text.delta") {
                    if (!first_delta) first_delta = now;
                    last_delta = now;
                    if (ev.contains("delta") && ev["delta"].is_string())
                        st.chars += text::char_count(ev["delta"].get_ref<const std::string&>());
                } else if (type == "response.output_text.done") {
                    if (!text_done) text_done = now;
                } else if (type == "response.completed") {
                    completed_at = now;
                    const json::json_pointer p("/response/usage");
                    usage = ev.contains(p) ? ev.at(p) : json(nullptr);
                    completed = true;
                } else if (type == "response.failed" || type == "error") {
                    return fail("stream error: " + std::string(text::truncate_chars(raw, 300)));
                }
            }
        }
    }
    st.ttft = opt_ms(t0, first_delta);
    st.body = opt_ms(first_delta, last_delta);
    st.text_done = opt_ms(last_delta, text_done);
    st.completed = opt_ms(last_delta, completed_at);
    st.total = ms_between(t0, Clock::now());
    st.input_tokens = usage_count(usage, "/input_tokens");
    st.cached_tokens = usage_count(usage, "/input_tokens_details/cached_tokens");
    st.output_tokens = usage_count(usage, "/output_tokens");
    return st;
}

}  // namespace

std::vector<ProbeArm> parse_arms(std::string_view value) {
    std::vector<ProbeArm> arms;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::string_view piece =
            text::trim_ws(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (const auto at = piece.find('@'); at != std::string_view::npos)
            arms.push_back({std::string(piece.substr(0, at)), std::string(piece.substr(at + 1))});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return arms;
}

Result<std::vector<fs::path>> list_sidecars(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        Error e(ec.message());
        e.context(fmt::format("reading {}", dir.string()));
        return fail(std::move(e));
    }
    std::vector<fs::path> out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (text::is_valid_utf8(name) && name.ends_with(".tone.json") && name != "latest.tone.json")
            out.push_back(it->path());
    }
    return out;
}

std::optional<ReplayTrace> load_sidecar(const fs::path& path) {
    const auto text = try_read_file(path);
    if (!text) return std::nullopt;
    const json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto outcome = doc.find("outcome");
    if (outcome == doc.end() || !outcome->is_string() || !outcome->get_ref<const std::string&>().starts_with("ok"))
        return std::nullopt;
    const auto requests = doc.find("requests");
    if (requests == doc.end() || !requests->is_array() || requests->size() != 1 || !(*requests)[0].is_object())
        return std::nullopt;
    const json& request = (*requests)[0];
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array() || messages->empty()) return std::nullopt;
    return ReplayTrace{path, *messages};
}

std::string median_p90(const std::vector<std::uint64_t>& sorted) {
    if (sorted.empty()) return "-";
    const auto at = [&](double q) {
        return sorted[static_cast<std::size_t>(std::round(q * static_cast<double>(sorted.size() - 1)))];
    };
    return fmt::format("{}/{}", at(0.5), at(0.9));
}

Result<void> run(const Options& o, std::ostream& out) {
    const auto arms = parse_arms(option(o.args, "--arms").value_or(std::string(kDefaultArms)));
    if (arms.empty()) return fail("--arms wants model@effort[,model@effort\xE2\x80\xA6]");
    std::size_t limit = 8;
    if (auto n = option(o.args, "--n"))
        if (auto v = unsigned_value(*n)) limit = *v;
    const fs::path folder = option(o.args, "--traces").value_or((o.log_dir / "inline-traces").string());
    auto paths = TW_TRY(list_sidecars(folder));
    std::sort(paths.begin(), paths.end());
    std::reverse(paths.begin(), paths.end());
    std::vector<ReplayTrace> traces;
    for (const auto& p : paths) {
        if (traces.size() >= limit) break;
        if (auto t = load_sidecar(p)) traces.push_back(std::move(*t));
    }
    if (traces.empty())
        return fail(fmt::format("no replayable .tone.json sidecars in {} (debug shell builds write them)", folder.string()));

    std::string base = o.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty())
        return fail("the hosted gateway's address is not configured (gateway_base_url in config.toml), so there is "
                    "nothing to probe");
    const std::string url = base.ends_with("/v1") ? base + "/responses" : base + "/v1/responses";
    auto token = o.access_token();
    if (!token)
        return fail(fmt::format("not signed in ({}) \xE2\x80\x94 sign in to the app first", token.error().to_string()));
    const std::string email = cache_probe::identity_email(o.identity_path);
    const std::string cache_key =
        email.empty() ? std::string("inline-rewrite") : cache_probe::gateway_user_key(email) + "|inline-rewrite";
    auto client = TW_TRY(net::Client::create());

    // The plain round trip: one warm-up, then five timed requests.
    const auto round_trip = [&]() -> std::optional<std::uint64_t> {
        net::Request req;
        req.url = base;
        req.timeout = kRequestTimeout;
        const auto t0 = Clock::now();
        auto s = client->open(req);
        if (!s) return std::nullopt;
        return ms_between(t0, Clock::now());
    };
    (void)round_trip();
    std::vector<std::uint64_t> trips;
    for (int i = 0; i < 5; ++i)
        if (auto ms = round_trip()) trips.push_back(*ms);
    std::sort(trips.begin(), trips.end());
    out << fmt::format("gateway round trip (warm, no upstream): {} ms (median/p90)\n", median_p90(trips));
    out << fmt::format("inline latency probe: {} traces \xC3\x97 {} arms from {}\n\n", traces.size(), arms.size(),
                       folder.string());
    out.flush();

    const Replay r{*client, url, *token, cache_key};
    std::vector<RunStats> runs;
    for (std::size_t t = 0; t < traces.size(); ++t) {
        const auto& trace = traces[t];
        out << fmt::format("\xE2\x94\x80\xE2\x94\x80 trace {}/{}: {} ({} messages, {} chars) \xE2\x94\x80\xE2\x94\x80\n",
                           t + 1, traces.size(), trace.path.filename().string(), trace.messages.size(),
                           content_chars(trace.messages));
        for (std::size_t i = 0; i < arms.size(); ++i) {
            const std::size_t a = (i + t) % arms.size();
            const auto& arm = arms[a];
            auto st = replay(r, trace, arm, a);
            if (!st) {
                out << fmt::format("  {}@{}: FAILED \xE2\x80\x94 {}\n", arm.model, arm.effort, st.error().message());
            } else {
                out << fmt::format(
                    "  {}@{}: hdr={} ttft={} body={} +text_done={} +completed={} total={} ms | in={} cached={} out={} "
                    "tok ({} chars) | {}\n",
                    arm.model, arm.effort, st->hdr, opt_text(st->ttft), opt_text(st->body), opt_text(st->text_done),
                    opt_text(st->completed), st->total, st->input_tokens, st->cached_tokens, st->output_tokens,
                    st->chars, st->gateway_tag);
                runs.push_back(std::move(*st));
            }
            out.flush();
        }
    }

    out << "\n\xE2\x94\x80\xE2\x94\x80 summary (median / p90, ms) \xE2\x94\x80\xE2\x94\x80\n";
    for (std::size_t a = 0; a < arms.size(); ++a) {
        std::vector<std::uint64_t> hdr, ttft, body, text_done, completed, total, out_tok;
        std::size_t n = 0, hits = 0;
        for (const auto& st : runs) {
            if (st.arm_index != a) continue;
            ++n;
            hdr.push_back(st.hdr);
            total.push_back(st.total);
            out_tok.push_back(st.output_tokens);
            if (st.ttft) ttft.push_back(*st.ttft);
            if (st.body) body.push_back(*st.body);
            if (st.text_done) text_done.push_back(*st.text_done);
            if (st.completed) completed.push_back(*st.completed);
            if (2 * st.cached_tokens >= std::max<std::uint64_t>(st.input_tokens, 1)) ++hits;
        }
        for (auto* l : {&hdr, &ttft, &body, &text_done, &completed, &total, &out_tok}) std::sort(l->begin(), l->end());
        out << fmt::format(
            "  {}@{}: n={} hdr={} ttft={} body={} +text_done={} +completed={} total={} | out_tok={} | cache hits {}/{}\n",
            arms[a].model, arms[a].effort, n, median_p90(hdr), median_p90(ttft), median_p90(body), median_p90(text_done),
            median_p90(completed), median_p90(total), median_p90(out_tok), hits, n);
    }
    out.flush();
    return {};
}

Result<void> run(const config::Config& cfg, const std::vector<std::string>& args, std::ostream& out) {
    Options o;
    o.base_url = config::service_base_url(cfg);
    o.identity_path = cfg.identity_path;
    o.log_dir = cfg.log_dir;
    o.args = args;
    const auto settings = auth::AuthSettings::from_config(cfg);
    o.access_token = [settings]() -> Result<std::string> {
        auto t = auth::current_access_token(settings);
        if (!t) return fail(t.error().display());
        return *t;
    };
    return run(o, out);
}

}  // namespace tarnwick::latency_probe
