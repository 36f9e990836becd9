#include "gui/e2e/control.h"

#include <charconv>

#include <sys/time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "base/private_file.h"
#include "base/unicode.h"
#include "core/account/api_token.h"
#include "core/settings/config.h"
#include "gui/handlers/messages.h"
#include "gui/shell/app_info.h"

namespace tarnwick::gui::e2e {
namespace {

const auto& control_log() {
    static const auto l = log::get("tarnwick_lib::e2e");
    return l;
}

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kHeaderLimit = 65536;

// An unsigned decimal with one optional leading '+'; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string errno_text() { return std::strerror(errno); }

// Splits on runs of white space.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

const char* reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "Unknown";
    }
}

ControlResponse error_reply(std::uint16_t status, std::string text) {
    return {status, nlohmann::json{{"error", std::move(text)}}};
}

// A trimmed, non-empty text member; nothing for another type.
std::optional<std::string> required_text(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    std::string t(text::trim_ws(it->get<std::string>()));
    if (t.empty()) return std::nullopt;
    return t;
}

nlohmann::json observation_json(const OnboardingObservation& o) {
    return nlohmann::json{{"beat", o.beat},
                          {"permission", o.permission},
                          {"signedIn", o.signed_in},
                          {"booted", o.booted},
                          {"demoStage", o.demo_stage},
                          {"wildReps", o.wild_reps},
                          {"accessNextDisabled",
                           o.access_next_disabled ? nlohmann::json(*o.access_next_disabled) : nlohmann::json(nullptr)}};
}

nlohmann::json executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return nullptr;
    return p.string();
}

}  // namespace

std::uint16_t control_port(const std::optional<std::string>& value) {
    if (!value) return kDefaultControlPort;
    auto v = parse_u64(text::trim_ws(*value));
    if (!v || *v > 65535) return kDefaultControlPort;
    return static_cast<std::uint16_t>(*v);
}

Result<ControlRequest> read_request(int fd) {
    std::string buf;
    std::size_t header_end = std::string::npos;
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text());
        }
        if (n == 0) return fail("connection closed before headers");
        buf.append(chunk, static_cast<std::size_t>(n));
        if (auto at = buf.find("\r\n\r\n"); at != std::string::npos) {
            header_end = at + 4;
            break;
        }
        if (buf.size() > kHeaderLimit) return fail("headers too large");
    }

    ControlRequest req;
    std::string_view head(buf.data(), header_end);
    std::optional<std::uint64_t> content_length;
    bool first = true;
    while (!head.empty()) {
        auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            auto w = words(line);
            if (!w.empty()) req.method = w[0];
            std::string target = w.size() > 1 ? w[1] : "";
            auto q = target.find('?');
            req.path = target.substr(0, q);
            if (q != std::string::npos) req.query = target.substr(q + 1);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = text::trim_ws(line.substr(0, colon));
        const std::string value(text::trim_ws(line.substr(colon + 1)));
        if (iequals(name, "host")) req.host = value;
        else if (iequals(name, "origin")) req.origin = value;
        else if (iequals(name, "authorization")) req.authorization = value;
        if (!iequals(name, "content-length")) continue;
        content_length = parse_u64(value).value_or(0);
    }

    const std::uint64_t want = content_length.value_or(0);
    req.body = buf.substr(header_end);
    while (req.body.size() < want) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text());
        }
        if (n == 0) break;  // the request goes on with what arrived
        req.body.append(chunk, static_cast<std::size_t>(n));
    }
    if (req.body.size() > want) req.body.resize(static_cast<std::size_t>(want));
    return req;
}

Result<void> write_response(int fd, const ControlResponse& r) {
    const std::string body = r.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        r.status, reason_phrase(r.status), body.size());
    out += body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text());
        if (n == 0) return fail("the connection accepted no bytes");
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

std::filesystem::path control_token_path() { return api_token::token_path().parent_path() / kControlTokenFile; }

namespace {

// "127.0.0.1", "localhost" or "[::1]", with or without a port.
bool host_is_loopback(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with('[')) {
        const auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && parse_u64(rest.substr(1)))) return false;
        return name.substr(0, close + 1) == "[::1]";
    }
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        if (!parse_u64(name.substr(colon + 1))) return false;
        name = name.substr(0, colon);
    }
    return name == "127.0.0.1" || iequals(name, "localhost");
}

// Every byte compared, whatever the first difference.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::optional<ControlResponse> refuse(const ControlRequest& req, std::string_view token) {
    if (req.host && !host_is_loopback(*req.host)) return error_reply(403, "Forbidden");
    if (req.origin) return error_reply(403, "Forbidden");
    constexpr std::string_view bearer = "Bearer ";
    if (token.empty() || !req.authorization || !req.authorization->starts_with(bearer) ||
        !same_secret(std::string_view(*req.authorization).substr(bearer.size()), token))
        return error_reply(401, "Unauthorized");
    return std::nullopt;
}

void RouteTable::add(std::string method, std::string path, RouteHandler handler) {
    rows_[{std::move(method), std::move(path)}] = std::move(handler);
}

const RouteHandler* RouteTable::find(const std::string& method, const std::string& path) const {
    auto it = rows_.find({method, path});
    return it == rows_.end() ? nullptr : &it->second;
}

std::optional<ControlResponse> json_body(const ControlRequest& req, nlohmann::json& out) {
    try {
        out = nlohmann::json::parse(req.body);
        return std::nullopt;
    } catch (const nlohmann::json::exception& e) {
        return error_reply(400, std::string("bad json: ") + e.what());
    }
}

namespace {

std::uint64_t count(const std::function<std::uint64_t()>& f) { return f ? f() : 0; }

nlohmann::json or_null(const std::function<nlohmann::json()>& f) { return f ? f() : nlohmann::json(nullptr); }

std::string position_name(const ControlDeps& d) { return d.panel_position ? d.panel_position() : "top"; }

nlohmann::json visibility(const ControlDeps& d, const std::string& label) {
    auto v = d.window_visible ? d.window_visible(label) : std::nullopt;
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The seq-bearing entries after the query's "since" (0 when absent).
ControlResponse since_reply(const char* key, const nlohmann::json& entries, const ControlRequest& req) {
    const std::uint64_t since = query_u64(req.query, "since");
    std::deque<nlohmann::json> ring;
    if (entries.is_array())
        for (const auto& e : entries) ring.push_back(e);
    return {200, nlohmann::json{{key, entries_since(ring, since)}}};
}

}  // namespace

nlohmann::json health_document(const ControlDeps& d) {
    return nlohmann::json{{"ok", true},
                          {"ax_trusted", true},
                          {"onboarding_done", d.onboarding_done ? d.onboarding_done() : false},
                          {"aquarium", d.aquarium_installed ? d.aquarium_installed() : false},
                          {"taps_seen", count(d.taps_seen)},
                          {"suppressed_releases", count(d.suppressed_releases)},
                          {"deliveries_in_progress", count(d.deliveries_in_progress)},
                          {"last_seq", count(d.last_seq)},
                          {"last_prompt_seq", count(d.last_prompt_seq)},
                          {"pid", static_cast<std::int64_t>(::getpid())},
                          {"version", kVersion}};
}

nlohmann::json position_pick_state(bool active, const std::string& position) {
    return nlohmann::json{{"active", active}, {"current", position}, {"top_inset", 0.0}};
}

nlohmann::json lifecycle_document(const ControlDeps& d) {
    nlohmann::json doc;
    doc["schema"] = 1;
    doc["version"] = kVersion;
    doc["pid"] = static_cast<std::int64_t>(::getpid());
    doc["executable"] = executable_path();
    doc["platform"] = "linux";
    doc["shell_trusted"] = true;
    auto ax = d.daemon_accessibility ? d.daemon_accessibility() : std::nullopt;
    doc["daemon_accessibility"] = ax ? *ax : nlohmann::json(nullptr);
    nlohmann::json ui = nullptr;
    if (d.observations) {
        if (auto e = d.observations->latest()) {
            auto age = std::chrono::duration_cast<std::chrono::milliseconds>(d.now() - e->received).count();
            ui = nlohmann::json{{"age_ms", age < 0 ? 0 : age}, {"state", observation_json(e->observation)}};
        }
    }
    doc["health"] = or_null(d.health_report);
    doc["onboarding"] = or_null(d.onboarding_record);
    doc["onboarding_visible"] = visibility(d, "onboarding");
    doc["aquarium_position"] = position_name(d);
    doc["aquarium_position_picking"] =
        position_pick_state(d.position_picking && d.position_picking(), position_name(d))["active"];
    // The aquarium's snapshot without its notes and hit rectangles, with its
    // saved dock position.
    nlohmann::json drop = or_null(d.aquarium_snapshot);
    if (drop.is_object()) {
        drop.erase("notes");
        if (auto w = drop.find("window"); w != drop.end() && w->is_object()) w->erase("hit_rects");
        drop["dock"] = or_null(d.aquarium_dock);
    }
    doc["drop"] = std::move(drop);
    doc["onboarding_ui"] = std::move(ui);
    doc["last_seq"] = count(d.last_seq);
    return doc;
}

// The windows that show a recording; "heard_in" names those whose page
// hears a recording start now, so a harness that switched dictation on can
// wait for the windows to follow before it records.
constexpr std::array<const char*, 5> kRecordingWindows{"companion", "companion-chat", "caret-quib", "aquarium",
                                                       "aquarium-window"};

nlohmann::json dictation_document(const ControlDeps& d) {
    nlohmann::json heard = nlohmann::json::array();
    if (d.host)
        for (const char* label : kRecordingWindows)
            if (d.host->listening_in(label, "tarnwick:transcription-start")) heard.push_back(label);
    nlohmann::json pipeline = or_null(d.dictation_pipeline);
    const auto member = [&](const char* key) {
        return pipeline.is_object() && pipeline.contains(key) ? pipeline[key] : nlohmann::json(nullptr);
    };
    return nlohmann::json{{"enabled", d.dictation_enabled ? d.dictation_enabled() : false},
                          {"ws", member("ws")},
                          {"active", member("active")},
                          {"key_poll", member("key_poll")},
                          {"times_set", count(d.dictation_times_set)},
                          {"last_event", count(d.dictation_last_event)},
                          {"heard_in", heard},
                          {"t_ms", now_ms()}};
}

nlohmann::json aquarium_document(const ControlDeps& d) {
    nlohmann::json doc = or_null(d.aquarium_snapshot);
    if (!doc.is_object()) doc = nlohmann::json::object();
    doc["panel_visible"] = visibility(d, "companion-chat");
    return doc;
}

ControlResponse route(const ControlRequest& req, const ControlDeps& d) {
    // A feature's own row first: it may take over a path served here.
    if (const RouteHandler* h = d.routes.find(req.method, req.path)) return (*h)(req);

    if (req.method == "GET") {
        if (req.path == "/lifecycle") return {200, lifecycle_document(d)};
        if (req.path == "/health") return {200, health_document(d)};
        if (req.path == "/dictation" && d.dictation_enabled) return {200, dictation_document(d)};
        if (req.path == "/aquarium" && d.aquarium_snapshot) return {200, aquarium_document(d)};
        if (req.path == "/inline")
            return {200, {{"sessions", d.inline_sessions ? d.inline_sessions() : nlohmann::json::array()},
                          {"key_poll", d.rewrite_key_poll ? d.rewrite_key_poll() : false}}};
        if (req.path == "/quib" && d.quib_snapshot) return {200, d.quib_snapshot()};
        if (req.path == "/prompt" && d.prompt_since) {
            std::uint64_t since = 0;
            if (auto at = req.query.find("since="); at != std::string::npos) {
                const std::string v = req.query.substr(at + 6, req.query.find('&', at) - at - 6);
                const auto r = std::from_chars(v.data(), v.data() + v.size(), since);
                if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
                    return error_reply(400, "since must be a whole number");
            }
            auto p = d.prompt_since(since);
            return {200, {{"prompt", p ? *p : nlohmann::json(nullptr)}}};
        }
        if (req.path == "/outcomes" && d.inline_sessions) return since_reply("outcomes", d.inline_sessions(), req);
        if (req.path == "/guide" && d.guide_events) return {200, guide_state(d.guide_window, *d.guide_events)};
        return error_reply(404, "no such route");
    }
    if (req.method != "POST") return error_reply(404, "no such route");

    if (req.path == "/aquarium/open" && d.open_chat) {
        // A missing body or one that is not JSON opens the chat plainly.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        d.open_chat(attachment_from_body(body), "e2e");
        return {200, nlohmann::json{{"opened", d.aquarium_installed ? d.aquarium_installed() : false}}};
    }
    if (req.path == "/rewrite" && d.rewrite_tap) {
        const std::uint64_t before = count(d.last_seq);
        d.rewrite_tap("e2e");
        return {200, nlohmann::json{{"started", true}, {"seq_before", before}}};
    }
    if (req.path == "/dictation/enable" && d.set_dictation_enabled) {
        d.set_dictation_enabled(true);
        return {200, nlohmann::json{{"enabled", true}}};
    }
    const bool reads_body = req.path == "/emit" || req.path == "/message" ||
                            (req.path == "/message/post" && d.post_message) ||
                            (req.path == "/chat" && d.open_chat_prefill) || (req.path == "/edit" && d.edit_rewrite) ||
                            (req.path == "/guide" && d.guide_show);
    if (!reads_body) return error_reply(404, "no such route");
    nlohmann::json body;
    if (auto bad = json_body(req, body)) return *bad;
    if (req.path == "/guide") return {200, nlohmann::json{{"visible", d.guide_show(body)}}};
    if (req.path == "/edit") {
        auto instruction = required_text(body, "instruction");
        if (!instruction) return error_reply(400, "instruction required");
        const std::uint64_t before = count(d.last_seq);
        d.edit_rewrite(*instruction);
        return {200, nlohmann::json{{"started", true}, {"seq_before", before}}};
    }
    if (req.path == "/emit") {
        std::string event;
        if (body.is_object() && body.contains("event") && body["event"].is_string())
            event = body["event"].get<std::string>();
        // Only the daemon health event may be sent in the daemon's name.
        if (event != "health-status") return error_reply(400, "not an event the harness may emit: " + event);
        nlohmann::json payload = body.is_object() && body.contains("payload") ? body["payload"] : nlohmann::json();
        if (d.host) d.host->emit(event, payload);
        return {200, nlohmann::json{{"emitted", event}}};
    }
    auto text = required_text(body, "text");
    if (!text) return error_reply(400, "text required");
    if (req.path == "/chat") {
        d.open_chat_prefill(*text, "e2e");
        return {200, nlohmann::json{{"sent", true}}};
    }
    std::optional<std::string> source;
    if (body.is_object() && body.contains("source") && body["source"].is_string())
        source = body["source"].get<std::string>();
    if (req.path == "/message/post") {
        d.post_message(*text, source.value_or("e2e"));
        return {200, nlohmann::json{{"posted", true}}};
    }
    messages::emit_message(d.host, *text, source);
    return {200, nlohmann::json{{"sent", true}}};
}

Result<std::unique_ptr<ControlListener>> ControlListener::start(std::uint16_t port,
                                                                std::shared_ptr<const ControlDeps> deps,
                                                                std::string token) {
    if (token.empty()) return fail("the control listener needs a token");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text());
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        auto why = errno_text();
        ::close(fd);
        return fail(why);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::unique_ptr<ControlListener> l(new ControlListener());
    l->fd_ = fd;
    l->port_ = ntohs(addr.sin_port);
    l->deps_ = std::move(deps);
    l->token_ = std::move(token);
    l->acceptor_ = std::thread([p = l.get()] { p->accept_loop(); });
    return l;
}

ControlListener::~ControlListener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    connections_.stop_and_join();
    ::close(fd_);
}

void ControlListener::accept_loop() {
    while (!stopping_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stopping_) return;
            if (errno == EINTR) continue;
            control_log().warn("e2e: accept failed: {}", errno_text());
            if (errno == EBADF || errno == EINVAL) return;
            continue;
        }
        // Each connection on its own job; a silent peer holds it at most a
        // few seconds, so the listener's end never waits long.
        timeval limit{3, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const bool started = connections_.spawn("connection", [c, deps = deps_, token = token_] {
            auto req = read_request(c);
            Result<void> done = req ? Result<void>() : Result<void>(fail(req.error()));
            if (req) {
                auto refused = refuse(*req, token);
                if (refused) control_log().warn("e2e: refused {} {}: {}", req->method, req->path, refused->status);
                done = write_response(c, refused ? *refused : route(*req, *deps));
            }
            if (!done) control_log().warn("e2e: request failed: {}", done.error().to_string());
            ::close(c);
        });
        if (!started) ::close(c);
    }
}

std::unique_ptr<ControlListener> serve_control(std::shared_ptr<const ControlDeps> deps) {
    const char* env = std::getenv("TARNWICK_E2E_CONTROL_PORT");
    const std::uint16_t port = control_port(env ? std::optional<std::string>(env) : std::nullopt);
    // A fresh token each run, in a file only this user can read: the
    // harness reads it there, a web page cannot.
    auto token = api_token::generate_token();
    if (!token) {
        control_log().warn("e2e: no control listener: {}", token.error().to_string());
        return nullptr;
    }
    const auto file = control_token_path();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (auto written = private_file::replace(file, *token, 0600); !written) {
        control_log().warn("e2e: no control listener: the token file {} cannot be written: {}", file.string(),
                           written.error().to_string());
        return nullptr;
    }
    auto l = ControlListener::start(port, std::move(deps), std::move(*token));
    if (!l) {
        control_log().warn("e2e: control listener failed to bind 127.0.0.1:{}: {}", port, l.error().to_string());
        return nullptr;
    }
    control_log().info("e2e: control listener on 127.0.0.1:{}", port);
    return std::move(*l);
}

}  // namespace tarnwick::gui::e2e
