#include "gui/client/http.h"

#include <curl/curl.h>

#include <mutex>

#include "core/llm/http.h"

namespace tarnwick::gui::client {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// A header value is kept only when it is printable ASCII or tab, trimmed,
// not empty, and cut to 64 characters: it only ever describes another program.
std::optional<std::string> clean_header(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v.substr(0, 64));
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* reply = static_cast<HttpReply*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line (after 100 Continue) starts the header set again.
    if (line.starts_with("HTTP/")) {
        reply->server.reset();
        reply->powered_by.reset();
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto value = line.substr(colon + 1);
    if (name == "server") reply->server = clean_header(value);
    if (name == "x-powered-by") reply->powered_by = clean_header(value);
    return size * n;
}

}  // namespace

struct Transport::Shared {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    Shared() {
        global_init();
        handle = curl_share_init();
        if (!handle) return;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Shared() {
        if (handle) curl_share_cleanup(handle);
    }
    static void lock(CURL*, curl_lock_data d, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[d].lock();
    }
    static void unlock(CURL*, curl_lock_data d, void* self) { static_cast<Shared*>(self)->locks[d].unlock(); }
};

Transport::Transport() : shared_(std::make_unique<Shared>()) {}
Transport::~Transport() = default;

std::expected<HttpReply, TransportError> Transport::send(const HttpCall& call) const {
    CURL* h = curl_easy_init();
    if (!h) return std::unexpected(TransportError{TransportFailure::Send, "cannot create an HTTP request"});
    HttpReply reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : call.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    if (call.body) headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the daemon is on loopback; a proxy must never see the token
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    if (shared_->handle) curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle);
    if (call.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
    } else if (call.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        TransportError e;
        e.failure = rc == CURLE_COULDNT_CONNECT ? TransportFailure::Connect
                    : rc == CURLE_OPERATION_TIMEDOUT ? TransportFailure::Timeout
                                                      : TransportFailure::Send;
        e.message = "error sending request for url (" + call.url + "): " +
                    (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        return std::unexpected(std::move(e));
    }
    reply.status = static_cast<int>(status);
    return reply;
}

std::string status_text(int status) { return llm::status_text(status); }
std::string encode_query_value(std::string_view value) { return llm::url_escape(value); }

}  // namespace tarnwick::gui::client
