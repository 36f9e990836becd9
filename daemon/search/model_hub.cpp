#include "daemon/search/model_hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::search::vector {

namespace fs = std::filesystem;

namespace {

const tarnwick::log::Logger& log_hub() {
    static const auto l = tarnwick::log::get("tarnwick_d::search::vector");
    return l;
}

// Nothing else in the file is larger: the published model is about 130 MB.
constexpr std::uint64_t kMaxFileBytes = 4ull << 30;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
    s = trim(s);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// An entity tag that is a SHA-256 (64 hex digits, possibly weak and quoted).
std::optional<std::string> sha256_tag(std::string_view tag) {
    tag = trim(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    if (tag.size() != 64) return std::nullopt;
    for (char c : tag)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return lower_ascii(tag);
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct Transfer {
    CURL* curl = nullptr;
    int fd = -1;
    EVP_MD_CTX* sha = nullptr;
    std::uint64_t written = 0;
    bool started = false;
    long status = 0;
    std::string failure;
    // Headers of the current response, and the hub's link headers, which
    // come on the redirect to the storage host and are kept across it.
    std::string etag, content_length, linked_etag, linked_size;
    std::optional<std::uint64_t> expected_size;

    std::optional<std::uint64_t> announced_size() const {
        if (auto n = parse_size(linked_size)) return n;
        return parse_size(content_length);
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t.etag.clear();
        t.content_length.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    const std::string name = lower_ascii(trim(line.substr(0, colon)));
    const std::string value(trim(line.substr(colon + 1)));
    if (name == "etag") t.etag = value;
    else if (name == "content-length") t.content_length = value;
    else if (name == "x-linked-etag") t.linked_etag = value;
    else if (name == "x-linked-size") t.linked_size = value;
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t.started) {
        t.started = true;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
        if (t.status != 200) return 0;  // an error page is not the file
        t.expected_size = t.announced_size();
    }
    const std::uint64_t cap = t.expected_size.value_or(kMaxFileBytes);
    if (t.written + n > cap) {
        t.failure = t.expected_size ? "the hub sent more bytes than the " + std::to_string(cap) + " it announced"
                                    : "the file is larger than " + std::to_string(cap) + " bytes";
        return 0;
    }
    std::size_t off = 0;
    while (off < n) {
        const ssize_t w = ::write(t.fd, data + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t.failure = std::string("cannot write the download: ") + std::strerror(errno);
            return 0;
        }
        off += static_cast<std::size_t>(w);
    }
    EVP_DigestUpdate(t.sha, data, n);
    t.written += n;
    return n;
}

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<void> fsync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot open the cache folder: ") + std::strerror(errno), "io");
    const int r = ::fsync(fd);
    ::close(fd);
    if (r != 0) return fail(std::string("cannot flush the cache folder: ") + std::strerror(errno), "io");
    return {};
}

std::string hex(const unsigned char* p, unsigned n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Downloads one file to "<name>.download", checks it, and renames it into
// place. Any failure removes the partial file.
Result<void> download_file(const HubOptions& o, std::string_view base, std::string_view file) {
    const fs::path final_path = o.cache_dir / std::string(file);
    fs::path tmp = final_path;
    tmp += ".download";
    const std::string url =
        std::string(base) + "/" + o.repo + "/resolve/" + o.revision + "/" + std::string(file);

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<EVP_MD_CTX, MdDeleter> sha(EVP_MD_CTX_new());
    if (!curl || !sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return fail("out of memory starting a download", "download");

    Transfer t;
    t.curl = curl.get();
    t.sha = sha.get();
    t.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.fd < 0) return fail(std::string(file) + ": cannot create " + tmp.string() + ": " + std::strerror(errno), "io");
    auto discard = [&](Error e) -> Result<void> {
        if (t.fd >= 0) ::close(t.fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        return fail(Error(std::string(file) + ": " + e.message(), e.code()));
    };

    char error[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // The hub answers large files with a redirect to its storage host.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tarnwick");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    log_hub().info("Downloading model file file={} url={}", file, url);
    const CURLcode rc = curl_easy_perform(h);
    if (!t.started) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status != 0 && t.status != 200)
        return discard(Error("the model hub answered HTTP " + std::to_string(t.status) + " for " + url, "download"));
    if (!t.failure.empty()) return discard(Error(t.failure, "download"));
    if (rc != CURLE_OK)
        return discard(Error(std::string("download failed: ") + (error[0] ? error : curl_easy_strerror(rc)), "download"));

    if (!t.started) t.expected_size = t.announced_size();
    if (t.expected_size && *t.expected_size != t.written)
        return discard(Error("received " + std::to_string(t.written) + " bytes, the hub announced " +
                                 std::to_string(*t.expected_size),
                             "download"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &len);
    const std::string got = hex(digest, len);
    auto want = sha256_tag(t.linked_etag);
    if (!want) want = sha256_tag(t.etag);
    if (want && *want != got)
        return discard(Error("SHA-256 " + got + " differs from the hub's " + *want, "download"));

    if (::fsync(t.fd) != 0) return discard(Error(std::string("cannot flush the download: ") + std::strerror(errno), "io"));
    const int closed = ::close(t.fd);
    t.fd = -1;
    if (closed != 0) return discard(Error(std::string("cannot close the download: ") + std::strerror(errno), "io"));
    std::error_code ec;
    fs::rename(tmp, final_path, ec);
    if (ec) return discard(Error("cannot move the download into place: " + ec.message(), "io"));
    if (auto r = fsync_dir(o.cache_dir); !r) return fail(Error(std::string(file) + ": " + r.error().message(), "io"));
    log_hub().info("Downloaded model file file={} bytes={} size_checked={} sha256_checked={}", file, t.written,
                   t.expected_size.has_value(), want.has_value());
    return {};
}

}  // namespace

fs::path model_cache_dir(const fs::path& data_dir) { return data_dir / "models" / "potion-base-32M"; }

Result<fs::path> fetch_model(const HubOptions& o) {
    std::vector<std::string_view> missing;
    for (auto f : kModelFiles) {
        std::error_code ec;
        if (!fs::is_regular_file(o.cache_dir / std::string(f), ec)) missing.push_back(f);
    }
    if (missing.empty()) return o.cache_dir;

    std::string_view base = trim(o.base_url);
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.empty()) return fail("no model hub address is configured", "config");
    const std::string scheme = lower_ascii(base.substr(0, base.find("://") == std::string_view::npos ? 0 : base.find("://")));
    if (scheme != "http" && scheme != "https")
        return fail("the model hub address must start with http:// or https://", "config");
    if (!text::is_valid_utf8(o.cache_dir.string())) return fail("the model cache folder is not valid Unicode", "io");
    std::error_code ec;
    fs::create_directories(o.cache_dir, ec);
    if (ec) return fail("cannot create the model cache folder " + o.cache_dir.string() + ": " + ec.message(), "io");

    curl_init_once();
    for (auto f : missing) TW_TRY(download_file(o, base, f));
    return o.cache_dir;
}

ModelProvider model_hub(HubOptions options) {
    return [o = std::move(options)]() -> Result<std::shared_ptr<Embedder>> {
        const fs::path dir = TW_TRY(fetch_model(o));
        auto e = StaticEmbedder::load(dir);
        if (!e) return std::unexpected(e.error());
        return std::shared_ptr<Embedder>(*e);
    };
}

}  // namespace tarnwick::search::vector
