#include "testing/fake_model_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/loopback.h"

namespace tarnwick::testing {

namespace {

std::string digest_hex(const EVP_MD* md, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s.push_back(digits[out[i] >> 4]);
        s.push_back(digits[out[i] & 15]);
    }
    return s;
}

void fake_model_hub_send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

struct File {
    std::string bytes;
    bool large = false;
    FakeModelHub::Fault fault = FakeModelHub::Fault::None;
};

}  // namespace

struct FakeModelHub::Impl {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
    mutable std::mutex mu;
    std::map<std::string, File> files;  // "<repo>/<file>"
    std::vector<std::string> requests;

    void serve() {
        while (!stopping) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping) return;
                continue;
            }
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            const auto sp1 = req.find(' ');
            const auto sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
            if (sp2 != std::string::npos) fake_model_hub_send_all(fd, answer(req.substr(0, sp1), req.substr(sp1 + 1, sp2 - sp1 - 1)));
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    static std::string reply(int status, const std::string& reason, const std::string& headers, const std::string& body,
                             std::size_t length) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\nContent-Length: " +
               std::to_string(length) + "\r\n" + headers + "\r\n" + body;
    }

    std::string answer(const std::string& method, const std::string& target) {
        std::lock_guard l(mu);
        requests.push_back(target);
        const bool head = method == "HEAD";
        auto body = [&](const std::string& b) { return head ? std::string() : b; };
        // Storage path of a large file: "/storage/<sha256>".
        if (target.starts_with("/storage/")) {
            const std::string sha = target.substr(9);
            for (const auto& [key, f] : files) {
                if (digest_hex(EVP_sha256(), f.bytes) != sha) continue;
                if (f.fault == Fault::Truncated)
                    return reply(200, "OK", "", body(f.bytes.substr(0, f.bytes.size() / 2)), f.bytes.size());
                return reply(200, "OK", "", body(f.bytes), f.bytes.size());
            }
            return reply(404, "Not Found", "", body("no such object"), head ? 0 : 14);
        }
        const auto resolve = target.find("/resolve/");
        std::string key;
        if (target.starts_with("/") && resolve != std::string::npos) {
            const auto slash = target.find('/', resolve + 9);
            if (slash != std::string::npos) key = target.substr(1, resolve - 1) + "/" + target.substr(slash + 1);
        }
        auto it = files.find(key);
        if (it == files.end() || it->second.fault == Fault::NotFound) {
            const std::string msg = "Entry not found";
            return reply(404, "Not Found", "X-Error-Code: EntryNotFound\r\n", body(msg), msg.size());
        }
        const File& f = it->second;
        const std::string sha = digest_hex(EVP_sha256(), f.bytes);
        const std::string announced_sha = f.fault == Fault::WrongHash ? digest_hex(EVP_sha256(), f.bytes + "x") : sha;
        const std::size_t announced_size = f.bytes.size() + (f.fault == Fault::WrongSize ? 1 : 0);
        if (f.large) {
            const std::string headers = "Location: http://127.0.0.1:" + std::to_string(port) + "/storage/" + sha +
                                        "\r\nETag: \"" + announced_sha + "\"\r\nX-Linked-Etag: \"" + announced_sha +
                                        "\"\r\nX-Linked-Size: " + std::to_string(announced_size) + "\r\n";
            return reply(302, "Found", headers, "", 0);
        }
        // Small files carry their git object id; a wrong hash is shown as a
        // SHA-256 entity tag that does not match.
        const std::string blob = "blob " + std::to_string(f.bytes.size()) + std::string(1, '\0') + f.bytes;
        const std::string etag = f.fault == Fault::WrongHash ? announced_sha : digest_hex(EVP_sha1(), blob);
        const std::string headers = "ETag: \"" + etag + "\"\r\n";
        if (f.fault == Fault::Truncated)
            return reply(200, "OK", headers, body(f.bytes.substr(0, f.bytes.size() / 2)), f.bytes.size());
        return reply(200, "OK", headers, body(f.bytes), announced_size);
    }
};

FakeModelHub::FakeModelHub() : impl_(std::make_unique<Impl>()) {
    impl_->listen_fd = listen_on_loopback(impl_->port);
    impl_->thread = std::thread([this] { impl_->serve(); });
}

FakeModelHub::~FakeModelHub() { stop(); }

void FakeModelHub::stop() {
    if (impl_->stopping.exchange(true)) return;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->listen_fd);
}

std::string FakeModelHub::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeModelHub::put(const std::string& repo, const std::string& file, std::string bytes, bool large) {
    std::lock_guard l(impl_->mu);
    auto& f = impl_->files[repo + "/" + file];
    f.bytes = std::move(bytes);
    f.large = large;
}

void FakeModelHub::set_fault(const std::string& file, Fault fault) {
    std::lock_guard l(impl_->mu);
    for (auto& [key, f] : impl_->files)
        if (key.ends_with("/" + file)) f.fault = fault;
}

std::vector<std::string> FakeModelHub::requests() const {
    std::lock_guard l(impl_->mu);
    return impl_->requests;
}

std::size_t FakeModelHub::downloads_of(const std::string& file) const {
    std::lock_guard l(impl_->mu);
    std::size_t n = 0;
    for (const auto& r : impl_->requests)
        if (r.find("/resolve/") != std::string::npos && r.ends_with("/" + file)) ++n;
    return n;
}

}  // namespace tarnwick::testing
