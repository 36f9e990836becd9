#include "core/net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/unicode.h"

namespace tarnwick::net {
namespace {

constexpr std::size_t kPauseAbove = 1u << 20;  // body bytes a Stream buffers before the transfer pauses

// The library's process-wide set-up, once, before the first handle of any
// caller; it is never torn down, since a handle may live until exit.
CURLcode global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc;
}

bool header_value_ok(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}
bool header_name_ok(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n)
        if (c <= 0x20 || c >= 0x7F || c == ':') return false;
    return true;
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool is_loopback_host(std::string host) {
    host = text::to_lower_ascii(host);
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted-quad form only.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t dot = host.find('.', i);
        if (dot == std::string::npos) dot = host.size();
        std::string_view part(host.data() + i, dot - i);
        if (part.empty() || part.size() > 3) return false;
        int n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        if (n > 255) return false;
        ++parts;
        i = dot + 1;
    }
    return parts == 4;
}

std::optional<std::string> url_host(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        out = std::string(host);
    }
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

Failure failure_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OK: return Failure::None;
        case CURLE_COULDNT_CONNECT: return Failure::Connect;
        case CURLE_OPERATION_TIMEDOUT: return Failure::Timeout;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return Failure::Refused;
        default: return Failure::Other;
    }
}

// What one transfer owns while it runs: its handle, header list, error text
// and what the reply brought so far.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const Request* request = nullptr;

    int status = 0;
    bool headers_done = false;
    Headers headers;
    std::atomic<bool> aborted{false};

    // The sockets of a request that may be stopped, while they are open
    // (a host name may be tried at two addresses at once), and whether the
    // stop came; the stop shuts them down from another thread.
    Mutex socket_mu;
    std::vector<curl_socket_t> sockets GUARDED_BY(socket_mu);
    bool stopped GUARDED_BY(socket_mu) = false;
    // Declared after the socket's state: it goes first, waiting for a stop
    // that is running on another thread.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        on_stop.reset();
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }

    void stop_now() {
        MutexLock l(socket_mu);
        stopped = true;
        aborted = true;
        for (curl_socket_t s : sockets) ::shutdown(s, SHUT_RDWR);
    }

    static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* a) {
        auto* me = static_cast<Transfer*>(self);
        MutexLock l(me->socket_mu);
        if (me->stopped) return CURL_SOCKET_BAD;
        const curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (s != CURL_SOCKET_BAD) me->sockets.push_back(s);
        return s;
    }

    static int on_close_socket(void* self, curl_socket_t s) {
        auto* me = static_cast<Transfer*>(self);
        MutexLock l(me->socket_mu);
        std::erase(me->sockets, s);
        return ::close(s);
    }

    static size_t on_header(char* data, size_t size, size_t n, void* self) {
        auto* me = static_cast<Transfer*>(self);
        std::string_view line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new reply (after 100 Continue or a redirect) starts the set again.
            me->headers.clear();
            me->headers_done = false;
            auto sp = line.find(' ');
            me->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        } else if (line.empty()) {
            if (me->status >= 200) me->headers_done = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string name = text::to_lower_ascii(trim_blanks(line.substr(0, colon)));
            std::string_view value = trim_blanks(line.substr(colon + 1));
            if (me->request && me->request->on_header) me->request->on_header(name, value);
            me->headers.emplace_back(std::move(name), std::string(value));
        }
        return size * n;
    }

    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* me = static_cast<Transfer*>(self);
        if (me->aborted || (me->request && me->request->cancelled && me->request->cancelled())) {
            me->aborted = true;
            return 1;
        }
        return 0;
    }

    // Sets up the handle for `r`; an unusable request fails with its reason.
    std::optional<std::string> configure(const Request& r, CURLSH* share) {
        global_init();
        request = &r;
        if (r.loopback_only) {
            auto host = url_host(r.url);
            if (!host) return "invalid URL: " + r.url;
            if (!is_loopback_host(*host)) return "refusing a non-loopback address: " + r.url;
        }
        for (const auto& [name, value] : r.headers) {
            if (!header_name_ok(name)) return std::string("invalid header name");
            if (!header_value_ok(value)) return fmt::format("invalid value for header {}", name);
            header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
        }
        // No "Expect: 100-continue" round trip for larger bodies.
        if (r.body || r.method == "POST") header_list = curl_slist_append(header_list, "Expect:");
        easy = curl_easy_init();
        if (!easy) return std::nullopt;
        CURL* e = easy;
        const bool stoppable = r.stop.stop_possible();
        if (share && !stoppable) curl_easy_setopt(e, CURLOPT_SHARE, share);
        if (stoppable) {
            // A connection of its own, so that shutting its socket down
            // touches no other request's.
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
            curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
            curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
            on_stop.emplace(r.stop, std::function<void()>([this] { stop_now(); }));
        }
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
        if (r.body || r.method == "POST") {
            request_body = r.body.value_or(std::string());
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            // A reply to HEAD has no body, whatever its length header says.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        if (r.max_redirects > 0) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        } else {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        }
        if (r.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
        if (r.connect_timeout.count() > 0)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
        if (r.stall_timeout.count() > 0) {
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stall_timeout.count()));
        }
        if (r.loopback_only || r.proxy == Proxy::Never) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        else if (r.proxy == Proxy::NotForLoopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        if (r.http_1_1) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        if (!r.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, r.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        if (r.cancelled || stoppable) {
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        }
        return std::nullopt;
    }

    std::string detail(CURLcode rc) const { return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)); }
};

struct Collect {
    Transfer* t;
    Reply* reply;
    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto* me = static_cast<Collect*>(self);
        const Request& r = *me->t->request;
        std::string_view piece(data, size * n);
        if (r.on_body) {
            if (!r.on_body(me->t->status, me->t->headers, piece)) {
                me->t->aborted = true;
                return 0;
            }
        } else {
            me->reply->body.append(piece);
        }
        return size * n;
    }
};

Reply run(const Request& request, CURLSH* share) {
    Reply reply;
    Transfer t;
    if (auto refused = t.configure(request, share)) {
        reply.failure = Failure::Refused;
        reply.error = reply.error_kind = *refused;
        return reply;
    }
    if (!t.easy) {
        reply.failure = Failure::Other;
        reply.error = reply.error_kind = "could not create an HTTP request";
        return reply;
    }
    Collect sink{&t, &reply};
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &Collect::on_body);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(t.easy);
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    reply.headers = std::move(t.headers);
    char* effective = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
        reply.final_url = effective;
    if (rc != CURLE_OK) {
        reply.failure = t.aborted ? Failure::Aborted : failure_of(rc);
        reply.error = t.detail(rc);
        reply.error_kind = curl_easy_strerror(rc);
    }
    return reply;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    std::string key = text::to_lower_ascii(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const { return find_header(headers, name); }

Error Reply::to_error() const {
    Error e(error, failure == Failure::Timeout ? "timeout" : failure == Failure::Refused ? "builder" : "transport");
    if (error != error_kind) e.context(error_kind);
    return e;
}

Result<void> init() {
    if (CURLcode rc = global_init(); rc != CURLE_OK)
        return fail(std::string("libcurl could not be initialised: ") + curl_easy_strerror(rc), "transport");
    return {};
}

Reply perform(const Request& request) { return run(request, nullptr); }

// ---- the shared connection cache --------------------------------------------

struct Client::Shared {
    CURLSH* handle = nullptr;
    // One per kind of data curl shares (its connection cache, resolved
    // names, TLS sessions); curl takes and gives them back itself.
    Mutex locks[CURL_LOCK_DATA_LAST];

    Shared() {
        global_init();
        handle = curl_share_init();
        if (!handle) return;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() {
        if (handle) curl_share_cleanup(handle);
    }
    // curl pairs each lock with an unlock of the same data, in calls of its
    // own the analysis cannot follow.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) NO_THREAD_SAFETY_ANALYSIS {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
        static_cast<Shared*>(self)->locks[data].unlock();
    }
};

Result<std::shared_ptr<Client>> Client::create() {
    global_init();
    auto shared = std::make_shared<Client::Shared>();
    if (!shared->handle) return fail("could not create an HTTP client", "transport");
    return std::shared_ptr<Client>(new Client(std::move(shared)));
}

Reply Client::perform(const Request& request) const { return run(request, shared_->handle); }

// ---- a reply pulled piece by piece ------------------------------------------

struct Stream::Impl {
    // Declared first so that it is released last, after the handles.
    std::shared_ptr<Client::Shared> shared;
    Request request;
    Transfer t;
    CURLM* multi = nullptr;

    std::string buffer;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    ~Impl() {
        if (multi && t.easy) curl_multi_remove_handle(multi, t.easy);
        if (multi) curl_multi_cleanup(multi);
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto* me = static_cast<Impl*>(self);
        if (me->buffer.size() >= kPauseAbove) {
            me->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        me->t.headers_done = true;
        me->buffer.append(data, size * n);
        return size * n;
    }

    // Runs the transfer until `ready` holds or the transfer ends.
    template <class Pred>
    void drive(Pred ready) {
        while (!ready() && !done) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (mc != CURLM_OK && !done) {
                done = true;
                result = CURLE_RECV_ERROR;
            }
            if (ready() || done) break;
            curl_multi_poll(multi, nullptr, 0, 200, nullptr);
        }
    }

    Error transfer_error() const {
        std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string();
        Error e(detail.empty() ? curl_easy_strerror(result) : detail,
                result == CURLE_OPERATION_TIMEDOUT ? "timeout" : "transport");
        if (!detail.empty()) e.context(curl_easy_strerror(result));
        return e;
    }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

int Stream::status() const { return impl_->t.status; }

std::optional<std::string> Stream::header(std::string_view name) const { return find_header(impl_->t.headers, name); }

Result<std::string> Stream::read_some() {
    Impl& d = *impl_;
    if (d.buffer.empty()) {
        if (d.paused) {
            d.paused = false;
            curl_easy_pause(d.t.easy, CURLPAUSE_CONT);
        }
        d.drive([&] { return !d.buffer.empty(); });
    }
    if (!d.buffer.empty()) {
        std::string out = std::move(d.buffer);
        d.buffer.clear();
        return out;
    }
    if (d.result != CURLE_OK) return fail(d.transfer_error());
    return std::string();
}

Result<std::string> Stream::read_all(std::size_t cap, bool truncate) {
    std::string out;
    while (true) {
        auto piece = read_some();
        if (!piece) return fail(piece.error());
        if (piece->empty()) return out;
        if (out.size() + piece->size() > cap) {
            if (!truncate) return fail(fmt::format("reply body larger than {} bytes", cap), "too_large");
            out.append(text::truncate_bytes(*piece, cap - out.size()));
            return out;  // the rest is dropped with the stream
        }
        out.append(*piece);
    }
}

Result<Stream> Client::open(const Request& request) const {
    auto d = std::make_unique<Stream::Impl>();
    d->shared = shared_;
    // The stream keeps its own copy: the handle points into it while it runs.
    d->request = request;
    d->request.on_body = nullptr;
    if (auto refused = d->t.configure(d->request, shared_->handle)) return fail(*refused, "builder");
    d->multi = curl_multi_init();
    if (!d->t.easy || !d->multi) return fail("could not create an HTTP request", "transport");
    curl_easy_setopt(d->t.easy, CURLOPT_WRITEFUNCTION, &Stream::Impl::on_body);
    curl_easy_setopt(d->t.easy, CURLOPT_WRITEDATA, d.get());
    curl_multi_add_handle(d->multi, d->t.easy);
    d->drive([&] { return d->t.headers_done; });
    if (!d->t.headers_done) {
        if (d->result != CURLE_OK) return fail(d->transfer_error());
        if (d->t.status == 0) return fail("connection closed before a reply arrived", "transport");
    }
    return Stream(std::move(d));
}

// ---- texts -------------------------------------------------------------------

std::string reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

std::string status_text(int status) { return fmt::format("{:03} {}", status, reason_phrase(status)); }

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
        out = std::string(full);
    }
    curl_free(full);
    curl_url_cleanup(u);
    return out;
}

std::string url_escape(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace tarnwick::net
