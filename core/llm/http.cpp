#include "core/llm/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace tarnwick::llm {
namespace {

constexpr std::size_t kPauseAbove = 1u << 20;  // body bytes buffered before the transfer pauses

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

struct HttpClient::Shared {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Shared() {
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
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }
};

struct HttpResponse::Impl {
    // Declared first so that it is released last, after the handles.
    std::shared_ptr<HttpClient::Shared> shared;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_body;
    char errbuf[CURL_ERROR_SIZE] = {0};

    int status = 0;
    bool headers_done = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string buffer;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    ~Impl() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (header_list) curl_slist_free_all(header_list);
    }

    static size_t on_header(char* data, size_t size, size_t n, void* self) {
        auto* me = static_cast<Impl*>(self);
        std::string_view line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            me->headers.clear();
            auto sp = line.find(' ');
            me->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        } else if (line.empty()) {
            if (me->status >= 200) me->headers_done = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            me->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        }
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto* me = static_cast<Impl*>(self);
        if (me->buffer.size() >= kPauseAbove) {
            me->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        me->headers_done = true;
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
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string();
        Error e(detail.empty() ? curl_easy_strerror(result) : detail, result == CURLE_OPERATION_TIMEDOUT ? "timeout" : "transport");
        if (!detail.empty()) e.context(curl_easy_strerror(result));
        return e;
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return impl_->status; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string key = lower(name);
    for (const auto& [k, v] : impl_->headers)
        if (k == key) return v;
    return std::nullopt;
}

Result<std::string> HttpResponse::read_some() {
    Impl& d = *impl_;
    if (d.buffer.empty()) {
        if (d.paused) {
            d.paused = false;
            curl_easy_pause(d.easy, CURLPAUSE_CONT);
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

Result<std::string> HttpResponse::read_all(std::size_t cap, bool truncate) {
    std::string out;
    while (true) {
        auto piece = read_some();
        if (!piece) return fail(piece.error());
        if (piece->empty()) return out;
        if (out.size() + piece->size() > cap) {
            if (!truncate) return fail(fmt::format("reply body larger than {} bytes", cap), "too_large");
            out.append(utf8_prefix(*piece, cap - out.size()));
            return out;  // the rest is dropped with the response
        }
        out.append(*piece);
    }
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
    global_init();
    CURL* probe = curl_easy_init();
    if (!probe) return fail("could not create an HTTP client", "transport");
    curl_easy_cleanup(probe);
    auto shared = std::make_shared<HttpClient::Shared>();
    if (!shared->handle) return fail("could not create an HTTP client", "transport");
    return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(shared)));
}

Result<HttpResponse> HttpClient::post(const std::string& url, const Headers& headers, std::string body) const {
    auto d = std::make_unique<HttpResponse::Impl>();
    for (const auto& [name, value] : headers) {
        if (!header_name_ok(name)) return fail(std::string("invalid header name"), "builder");
        if (!header_value_ok(value)) return fail(fmt::format("invalid value for header {}", name), "builder");
        d->header_list = curl_slist_append(d->header_list, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    d->header_list = curl_slist_append(d->header_list, "Expect:");
    d->request_body = std::move(body);
    d->shared = shared_;
    d->easy = curl_easy_init();
    d->multi = curl_multi_init();
    if (!d->easy || !d->multi) return fail("could not create an HTTP request", "transport");
    CURL* e = d->easy;
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->handle);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, d->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(d->request_body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, d->header_list);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, d.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, d.get());
    curl_multi_add_handle(d->multi, e);
    d->drive([&] { return d->headers_done; });
    if (!d->headers_done) {
        if (d->result != CURLE_OK) return fail(d->transfer_error());
        if (d->status == 0) return fail("connection closed before a reply arrived", "transport");
    }
    return HttpResponse(std::move(d));
}

std::string status_text(int status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: break;
    }
    return fmt::format("{:03} {}", status, phrase ? phrase : "<unknown status code>");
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

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = b[i];
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            unsigned char cc = b[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
        }
        if (k == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";  // one replacement for the maximal bad prefix
            i += k;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    if (text.size() <= n) return text;
    std::size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace tarnwick::llm
