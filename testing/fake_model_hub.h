// A fake model hub on a loopback port, answering file downloads the way the
// public hub does: "/<repo>/resolve/<revision>/<file>" gives small files
// directly with their git object id as entity tag, and large files as a
// redirect to a storage path, announcing their size and SHA-256 in
// "X-Linked-Size" and "X-Linked-Etag". Each file can be made to fail.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {

class FakeModelHub {
public:
    enum class Fault {
        None,
        NotFound,   // 404 with the hub's error header
        WrongSize,  // announces one byte more than it sends
        WrongHash,  // announces the SHA-256 of other bytes
        Truncated,  // announces the whole length, sends half and closes
    };

    FakeModelHub();
    ~FakeModelHub();
    FakeModelHub(const FakeModelHub&) = delete;
    FakeModelHub& operator=(const FakeModelHub&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    // Stops listening: connections are refused from then on.
    void stop();

    // Serves `bytes` as `file` of `repo` at every revision; a `large` file is
    // answered with the redirect.
    void put(const std::string& repo, const std::string& file, std::string bytes, bool large = false);
    void set_fault(const std::string& file, Fault fault);

    // Request targets received so far, in order.
    std::vector<std::string> requests() const;
    // Download requests ("/.../resolve/...") received for `file`.
    std::size_t downloads_of(const std::string& file) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
