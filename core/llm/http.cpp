#include "core/llm/http.h"

namespace tarnwick::llm {

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
    auto client = TW_TRY(net::Client::create());
    return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(client)));
}

Result<HttpResponse> HttpClient::post(const std::string& url, const Headers& headers, std::string body) const {
    net::Request r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.body = std::move(body);
    r.timeout = options_.total_timeout;
    r.cancelled = cancelled_;
    return client_->open(r);
}

std::shared_ptr<HttpClient> HttpClient::cancellable(std::function<bool()> cancelled) const {
    return std::shared_ptr<HttpClient>(new HttpClient(options_, client_, std::move(cancelled)));
}

Result<HttpResponse> HttpClient::head(const std::string& url, std::chrono::milliseconds timeout) const {
    net::Request r;
    r.method = "HEAD";
    r.url = url;
    r.timeout = timeout;
    r.cancelled = cancelled_;
    return client_->open(r);
}

}  // namespace tarnwick::llm
