#include "daemon/search/model_hub.h"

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
#include "core/net/http.h"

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

struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct Transfer {
    int fd = -1;
    EVP_MD_CTX* sha = nullptr;
    std::uint64_t written = 0;
    bool started = false;
    std::string failure;
    // The hub's link headers, which come on the redirect to the storage host
    // and are kept across it.
    std::string linked_etag, linked_size;
    std::optional<std::uint64_t> expected_size;

    std::optional<std::uint64_t> announced_size(const net::Headers& headers) const {
        if (auto n = parse_size(linked_size)) return n;
        for (const auto& [k, v] : headers)
            if (k == "content-length") return parse_size(v);
        return std::nullopt;
    }
};

void on_header(Transfer& t, std::string_view name, std::string_view value) {
    if (name == "x-linked-etag") t.linked_etag = value;
    else if (name == "x-linked-size") t.linked_size = value;
}

bool on_body(Transfer& t, int status, const net::Headers& headers, std::string_view piece) {
    const std::size_t n = piece.size();
    if (!t.started) {
        t.started = true;
        if (status != 200) return false;  // an error page is not the file
        t.expected_size = t.announced_size(headers);
    }
    const std::uint64_t cap = t.expected_size.value_or(kMaxFileBytes);
    if (t.written + n > cap) {
        t.failure = t.expected_size ? "the hub sent more bytes than the " + std::to_string(cap) + " it announced"
                                    : "the file is larger than " + std::to_string(cap) + " bytes";
        return false;
    }
    std::size_t off = 0;
    while (off < n) {
        const ssize_t w = ::write(t.fd, piece.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t.failure = std::string("cannot write the download: ") + std::strerror(errno);
            return false;
        }
        off += static_cast<std::size_t>(w);
    }
    EVP_DigestUpdate(t.sha, piece.data(), n);
    t.written += n;
    return true;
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

    std::unique_ptr<EVP_MD_CTX, MdDeleter> sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return fail("out of memory starting a download", "download");

    Transfer t;
    t.sha = sha.get();
    t.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.fd < 0) return fail(std::string(file) + ": cannot create " + tmp.string() + ": " + std::strerror(errno), "io");
    auto discard = [&](Error e) -> Result<void> {
        if (t.fd >= 0) ::close(t.fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        return fail(Error(std::string(file) + ": " + e.message(), e.code()));
    };

    net::Request request;
    request.url = url;
    // The hub answers large files with a redirect to its storage host.
    request.max_redirects = 5;
    request.connect_timeout = o.connect_timeout;
    request.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(o.stall_timeout);
    request.user_agent = "tarnwick";
    request.proxy = net::Proxy::NotForLoopback;
    request.on_header = [&](std::string_view name, std::string_view value) { on_header(t, name, value); };
    request.on_body = [&](int status, const net::Headers& headers, std::string_view piece) {
        return on_body(t, status, headers, piece);
    };

    log_hub().info("Downloading model file file={} url={}", file, url);
    const net::Reply reply = net::perform(request);
    if (reply.status != 0 && reply.status != 200)
        return discard(Error("the model hub answered HTTP " + std::to_string(reply.status) + " for " + url, "download"));
    if (!t.failure.empty()) return discard(Error(t.failure, "download"));
    if (!reply.ok()) return discard(Error("download failed: " + reply.error, "download"));

    if (!t.started) t.expected_size = t.announced_size(reply.headers);
    if (t.expected_size && *t.expected_size != t.written)
        return discard(Error("received " + std::to_string(t.written) + " bytes, the hub announced " +
                                 std::to_string(*t.expected_size),
                             "download"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &len);
    const std::string got = hex(digest, len);
    auto want = sha256_tag(t.linked_etag);
    if (!want) want = sha256_tag(reply.header("etag").value_or(""));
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
