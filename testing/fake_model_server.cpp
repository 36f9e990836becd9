#include "testing/fake_model_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace tarnwick::testing {
namespace {

using nlohmann::json;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool fake_model_server_send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

const char* fake_model_server_reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::vector<std::string> split_two(const std::string& text) {
    if (text.size() < 2) return {text};
    std::size_t mid = text.size() / 2;
    while (mid > 0 && (static_cast<unsigned char>(text[mid]) & 0xC0) == 0x80) --mid;
    return {text.substr(0, mid), text.substr(mid)};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    std::string key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

json RecordedRequest::json() const { return json::parse(body); }

std::vector<std::string> RecordedRequest::user_texts() const {
    std::vector<std::string> out;
    const auto j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array()) return out;
    for (const auto& m : j["messages"]) {
        if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content")) continue;
        const auto& c = m["content"];
        if (c.is_string()) {
            out.push_back(c.get<std::string>());
            continue;
        }
        std::string text;
        if (c.is_array())
            for (const auto& part : c)
                if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
        out.push_back(std::move(text));
    }
    return out;
}

struct FakeModelServer::Impl {
    int listen_fd = -1;
    int port = 0;
    std::thread acceptor;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::deque<FakeReply> script;
    std::string default_text = "Hello from the fake model";
    std::function<std::optional<std::string>(const RecordedRequest&)> chooser;
    std::function<std::optional<FakeReply>(const RecordedRequest&)> reply_chooser;
    std::vector<RecordedRequest> requests;
    FakeModelServer::Behaviour behaviour;
    std::set<int> open_fds;
    std::vector<std::thread> workers;
    std::size_t connections = 0;

    void accept_loop() {
        while (true) {
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) {
                std::lock_guard lock(mu);
                if (stopping) return;
                continue;
            }
            std::lock_guard lock(mu);
            if (stopping) {
                ::close(fd);
                return;
            }
            ++connections;
            open_fds.insert(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    bool read_request(int fd, RecordedRequest& req) {
        std::string buf;
        char tmp[8192];
        std::size_t header_end;
        while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        std::string_view head(buf.data(), header_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
        req.method = std::string(request_line.substr(0, sp1));
        req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        std::size_t content_length = 0;
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            auto e = rest.find("\r\n");
            std::string_view line = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = lower(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (name == "content-length") content_length = std::stoul(std::string(value));
            req.headers.emplace_back(name, std::string(value));
        }
        req.body = buf.substr(header_end + 4);
        while (req.body.size() < content_length) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            req.body.append(tmp, static_cast<std::size_t>(n));
        }
        return true;
    }

    FakeReply default_reply(const RecordedRequest& req) {
        std::string text;
        std::function<std::optional<std::string>(const RecordedRequest&)> choose;
        {
            std::lock_guard lock(mu);
            text = default_text;
            choose = chooser;
        }
        if (choose)
            if (auto chosen = choose(req)) text = std::move(*chosen);
        std::string path = req.target.substr(0, req.target.find('?'));
        bool stream = false;
        try {
            auto j = json::parse(req.body);
            stream = j.value("stream", false);
        } catch (...) {
        }
        const unsigned tokens = 5;
        if (path.ends_with("/chat/completions")) {
            if (stream) return fake_llm::sse_reply(fake_llm::chat_stream_events(split_two(text), "stop", tokens, 7, 0));
            return fake_llm::json_reply(200, fake_llm::chat_completion_body(text, tokens));
        }
        if (path.ends_with("/responses")) {
            if (!stream) return fake_llm::json_reply(200, fake_llm::responses_body(text, tokens));
            return fake_llm::sse_reply(fake_llm::responses_stream_events(split_two(text), tokens, 7, 0));
        }
        if (path.ends_with("/v1/messages")) {
            if (stream) return fake_llm::sse_reply(fake_llm::anthropic_stream_events(split_two(text), tokens));
            return fake_llm::json_reply(200, fake_llm::anthropic_message_body(text, tokens));
        }
        return fake_llm::json_reply(404, R"({"error":{"message":"no such route"}})");
    }

    // The reply the endpoint's behaviour imposes on `req`, if any: the
    // texts are those real endpoints send in these cases.
    static std::optional<FakeReply> behaviour_reply(const FakeModelServer::Behaviour& b, const RecordedRequest& req) {
        const std::string path = req.target.substr(0, req.target.find('?'));
        if (b.api_key && req.header("authorization") != "Bearer " + *b.api_key)
            return fake_llm::json_reply(401, R"({"error":{"message":"Incorrect API key provided.","type":)"
                                             R"("invalid_request_error","code":"invalid_api_key"}})");
        if (b.responses_only && path.ends_with("/chat/completions"))
            return fake_llm::json_reply(404, R"({"error":{"message":"Unknown request URL: POST )" + path +
                                                 R"(.","type":"invalid_request_error","code":"unknown_url"}})");
        if (b.malformed) {
            FakeReply r;
            r.status = 200;
            r.headers = {{"content-type", "text/html"}};
            r.pieces = {"<html><body><h1>Welcome</h1><p>This proxy has no API here.</p></body></html>"};
            return r;
        }
        return std::nullopt;
    }

    // Waits until the server stops.
    void hang() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping; });
    }

    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        return !cv.wait_for(lock, d, [&] { return stopping; });
    }

    void serve(int fd) {
        RecordedRequest req;
        while (read_request(fd, req)) {
            std::optional<FakeReply> scripted;
            std::function<std::optional<FakeReply>(const RecordedRequest&)> choose_reply;
            FakeModelServer::Behaviour b;
            {
                std::lock_guard lock(mu);
                requests.push_back(req);
                b = behaviour;
            }
            if (b.first_byte_delay.count() > 0 && !pause(b.first_byte_delay)) break;
            scripted = behaviour_reply(b, req);
            if (!scripted) {
                std::lock_guard lock(mu);
                choose_reply = reply_chooser;
                if (!choose_reply && !script.empty()) {
                    scripted = std::move(script.front());
                    script.pop_front();
                }
            }
            if (!scripted && choose_reply) scripted = choose_reply(req);
            FakeReply reply = scripted ? std::move(*scripted) : default_reply(req);
            if (!respond(fd, reply)) break;
            req = RecordedRequest{};
        }
        std::lock_guard lock(mu);
        open_fds.erase(fd);
        ::close(fd);
    }

    // True when the connection stays open for another request.
    bool respond(int fd, FakeReply& r) {
        if (r.hang_before_reply) {
            hang();
            return false;
        }
        if (r.keep_alive) {
            std::string body;
            for (const auto& p : r.pieces) body += p;
            std::string head = fmt::format("HTTP/1.1 {} {}\r\ncontent-length: {}\r\n", r.status, fake_model_server_reason(r.status), body.size());
            for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
            head += "\r\n";
            return fake_model_server_send_all(fd, head) && fake_model_server_send_all(fd, body);
        }
        respond_and_close(fd, r);
        return false;
    }

    void respond_and_close(int fd, FakeReply& r) {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, fake_model_server_reason(r.status));
        bool has_type = false;
        for (const auto& [k, v] : r.headers) {
            head += k + ": " + v + "\r\n";
            if (lower(k) == "content-type") has_type = true;
        }
        if (!has_type) head += "content-type: application/json\r\n";
        head += "transfer-encoding: chunked\r\nconnection: close\r\n\r\n";
        if (!fake_model_server_send_all(fd, head)) return;
        auto send_piece = [&](const std::string& p) {
            if (r.delay.count() > 0 && !pause(r.delay)) return false;
            if (p.empty()) return true;
            return fake_model_server_send_all(fd, fmt::format("{:x}\r\n", p.size())) && fake_model_server_send_all(fd, p) && fake_model_server_send_all(fd, "\r\n");
        };
        for (const auto& p : r.pieces)
            if (!send_piece(p)) return;
        if (r.generator) {
            while (auto p = r.generator()) {
                {
                    std::lock_guard lock(mu);
                    if (stopping) return;
                }
                if (!send_piece(*p)) return;
            }
        }
        switch (r.end) {
            case FakeReply::End::Close: fake_model_server_send_all(fd, "0\r\n\r\n"); break;
            case FakeReply::End::Cut: break;
            case FakeReply::End::Hang: hang(); break;
        }
    }
};

FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0)
        throw std::runtime_error("fake model server: cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeModelServer::~FakeModelServer() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->cv.notify_all();
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    ::close(impl_->listen_fd);
    impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mu);
        workers.swap(impl_->workers);
    }
    for (auto& t : workers) t.join();
}

int FakeModelServer::port() const { return impl_->port; }
std::string FakeModelServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void FakeModelServer::push(FakeReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->script.push_back(std::move(reply));
}

void FakeModelServer::set_reply_chooser(std::function<std::optional<FakeReply>(const RecordedRequest&)> choose) {
    std::lock_guard lock(impl_->mu);
    impl_->reply_chooser = std::move(choose);
}

void FakeModelServer::set_text_chooser(std::function<std::optional<std::string>(const RecordedRequest&)> choose) {
    std::lock_guard lock(impl_->mu);
    impl_->chooser = std::move(choose);
}

void FakeModelServer::set_default_text(std::string text) {
    std::lock_guard lock(impl_->mu);
    impl_->default_text = std::move(text);
}

void FakeModelServer::set_behaviour(Behaviour b) {
    std::lock_guard lock(impl_->mu);
    impl_->behaviour = std::move(b);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t FakeModelServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

std::size_t FakeModelServer::connection_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

namespace fake_llm {

std::string sse(std::string_view data, std::string_view event) {
    std::string out;
    if (!event.empty()) out += fmt::format("event: {}\n", event);
    std::size_t start = 0;
    while (true) {
        auto nl = data.find('\n', start);
        out += fmt::format("data: {}\n", data.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    out += "\n";
    return out;
}

FakeReply json_reply(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.pieces = {std::move(body)};
    return r;
}

FakeReply sse_reply(std::vector<std::string> events) {
    FakeReply r;
    r.headers = {{"content-type", "text/event-stream"}};
    r.pieces = std::move(events);
    return r;
}

std::string chat_completion_body(std::string_view text, unsigned tokens, std::string_view finish) {
    json j = {{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"model", "fake"},
              {"choices",
               {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", finish}}}},
              {"usage", {{"prompt_tokens", 7}, {"completion_tokens", tokens}, {"total_tokens", 7 + tokens}}}};
    return j.dump();
}

std::string responses_body(std::string_view text, unsigned output_tokens) {
    json j = {{"id", "resp_1"},
              {"object", "response"},
              {"status", "completed"},
              {"model", "fake"},
              {"output",
               {{{"type", "message"},
                 {"id", "msg_1"},
                 {"role", "assistant"},
                 {"status", "completed"},
                 {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}}}}}},
              {"usage", {{"input_tokens", 7}, {"output_tokens", output_tokens}, {"total_tokens", 7 + output_tokens}}}};
    return j.dump();
}

std::vector<std::string> chat_stream_events(const std::vector<std::string>& pieces, std::string_view finish,
                                            unsigned completion, unsigned prompt, unsigned cached) {
    std::vector<std::string> out;
    out.push_back(sse(json({{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}}}}}}}).dump()));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        json ch = {{"index", 0}, {"delta", {{"content", pieces[i]}}}, {"finish_reason", nullptr}};
        if (i + 1 == pieces.size()) ch["finish_reason"] = finish;
        out.push_back(sse(json({{"choices", {ch}}}).dump()));
    }
    if (pieces.empty()) out.push_back(sse(json({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}}}}}).dump()));
    out.push_back(sse(json({{"choices", json::array()},
                            {"usage",
                             {{"completion_tokens", completion},
                              {"prompt_tokens", prompt},
                              {"prompt_tokens_details", {{"cached_tokens", cached}}}}}})
                          .dump()));
    out.push_back(sse("[DONE]"));
    return out;
}

FakeReply responses_tool_call(std::string_view call_id, std::string_view name, std::string_view arguments) {
    const json item{{"type", "function_call"}, {"id", "fc_" + std::string(call_id)}, {"call_id", std::string(call_id)},
                    {"name", std::string(name)}, {"arguments", ""}};
    json done = item;
    done["arguments"] = std::string(arguments);
    return sse_reply({
        sse(json{{"type", "response.in_progress"}}.dump(), "response.in_progress"),
        sse(json{{"type", "response.output_item.added"}, {"item", item}}.dump(), "response.output_item.added"),
        sse(json{{"type", "response.output_item.done"}, {"item", done}}.dump(), "response.output_item.done"),
        sse(json{{"type", "response.completed"}, {"response", {{"usage", {{"output_tokens", 5}}}}}}.dump(),
            "response.completed"),
    });
}

std::vector<std::string> responses_stream_events(const std::vector<std::string>& pieces, unsigned output,
                                                 unsigned input, unsigned cached) {
    std::vector<std::string> out;
    out.push_back(sse(json({{"type", "response.created"}}).dump(), "response.created"));
    out.push_back(sse(json({{"type", "response.in_progress"}}).dump(), "response.in_progress"));
    for (const auto& p : pieces)
        out.push_back(sse(json({{"type", "response.output_text.delta"}, {"delta", p}}).dump(),
                          "response.output_text.delta"));
    out.push_back(sse(json({{"type", "response.completed"},
                            {"response",
                             {{"usage",
                               {{"input_tokens", input},
                                {"input_tokens_details", {{"cached_tokens", cached}}},
                                {"output_tokens", output},
                                {"output_tokens_details", {{"reasoning_tokens", 0}}}}}}}})
                          .dump(),
                      "response.completed"));
    return out;
}

std::string anthropic_message_body(std::string_view text, unsigned tokens, std::string_view stop) {
    json j = {{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", {{{"type", "text"}, {"text", text}}}},
              {"stop_reason", stop},
              {"usage", {{"input_tokens", 7}, {"output_tokens", tokens}}}};
    return j.dump();
}

std::vector<std::string> anthropic_stream_events(const std::vector<std::string>& pieces, unsigned tokens,
                                                 std::string_view stop) {
    std::vector<std::string> out;
    out.push_back(sse(json({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 7}}}}}}).dump(),
                      "message_start"));
    out.push_back(sse(json({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}).dump(),
                      "content_block_start"));
    out.push_back(sse(json({{"type", "ping"}}).dump(), "ping"));
    for (const auto& p : pieces)
        out.push_back(sse(json({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}}).dump(),
                          "content_block_delta"));
    out.push_back(sse(json({{"type", "content_block_stop"}, {"index", 0}}).dump(), "content_block_stop"));
    out.push_back(sse(json({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}, {"usage", {{"output_tokens", tokens}}}}).dump(),
                      "message_delta"));
    out.push_back(sse(json({{"type", "message_stop"}}).dump(), "message_stop"));
    return out;
}

namespace {

// The first string inside the value that begins with `prefix`, at any depth.
const json* find_text(const json& v, std::string_view prefix) {
    if (v.is_string()) return std::string_view(v.get_ref<const std::string&>()).starts_with(prefix) ? &v : nullptr;
    if (v.is_array() || v.is_object())
        for (const auto& e : v)
            if (const json* hit = find_text(e, prefix)) return hit;
    return nullptr;
}

std::optional<json> json_between(std::string_view text, std::string_view open, std::string_view close) {
    const auto from = text.find(open);
    if (from == std::string_view::npos) return std::nullopt;
    const auto start = from + open.size();
    const auto end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    auto v = json::parse(text.substr(start, end - start), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> assessment_reply(std::string_view request_body,
                                            const std::function<bool(const json& contract)>& supports) {
    const json body = json::parse(request_body, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    const json* prompt = find_text(body, "Review exactly ");
    if (!prompt) return std::nullopt;
    const std::string& text = prompt->get_ref<const std::string&>();
    auto contracts = json_between(text, "These are the only claims: ", ". Each has its own review_target");
    auto bundles = json_between(text, "Evidence bundles: ", "\n\nReview only these contracts: ");
    if (!contracts || !bundles || contracts->size() != bundles->size()) return std::nullopt;
    json assessments = json::array();
    for (std::size_t i = 0; i < contracts->size(); ++i) {
        const json& contract = (*contracts)[i];
        const json& sources = (*bundles)[i]["sources"];
        std::optional<std::size_t> supporting;
        if (!supports || supports(contract))
            for (std::size_t s = 0; s < sources.size() && !supporting; ++s) {
                const auto& spans = sources[s]["evidence_spans"];
                if (!spans.empty() && spans[0]["text"].get<std::string>().size() >= 8) supporting = s;
            }
        // The user's own or confirmed items need no quotation.
        const json& state = (*bundles)[i]["claim"]["state"];
        const bool confirmed = state.value("source_kind", "") == "user" ||
                               (state.contains("confirmed_at") && state["confirmed_at"].is_number_integer() &&
                                state["confirmed_at"].get<std::int64_t>() <= (*bundles)[i].value("as_of", 0LL));
        const bool supported = supporting || (confirmed && (!supports || supports(contract)));
        json findings = json::array();
        for (std::size_t s = 0; s < sources.size(); ++s) {
            json f = {{"snapshot_id", sources[s]["snapshot_id"]}, {"note", "read"}};
            if (supporting && *supporting == s) {
                f["effect"] = "supports_current";
                f["evidence_spans"] = json::array({"E1"});
            } else {
                f["effect"] = "background_or_other";
            }
            findings.push_back(std::move(f));
        }
        assessments.push_back({{"id", contract["id"]},
                               {"resolution", supported ? "claim_supported" : "insufficient_evidence"},
                               {"reason", supported ? "shown_in_source" : "not_shown"},
                               {"explanation", "as the captured text shows"},
                               {"source_findings", std::move(findings)}});
    }
    return json{{"assessments", std::move(assessments)}}.dump();
}

}  // namespace fake_llm
}  // namespace tarnwick::testing
