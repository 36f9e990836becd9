// A fake account service for tests: answers GET /api/auth/token on a
// loopback port chosen by the system, the way the real service does, and
// can be told to refuse, fail, stall or hang up. With an account set, it
// also signs that account in with its e-mail and password
// (POST /api/auth/sign-in/email).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

class FakeAccountService {
public:
    enum class Mode {
        Ok,           // 200 with {"token": <token>} (or the raw body set)
        Unauthorized, // 401
        Forbidden,    // 403
        ServerError,  // 500
        Slow,         // waits `delay` before answering as Ok
        HangUp,       // reads the request, closes without answering
    };

    struct Request {
        std::string method;
        std::string path;
        std::string authorization;  // the Authorization header's value
        std::string body;
    };

    // The one account the password sign-in accepts: its e-mail, password,
    // user id, and the session token a sign-in hands out (header
    // set-auth-token). Other credentials get 401 {"message": ...}.
    struct Account {
        std::string email;
        std::string password;
        std::string user_id;
        std::string session_token;
    };

    FakeAccountService();
    ~FakeAccountService();
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    std::uint16_t port() const;

    void set_mode(Mode mode);
    // The access token a 200 reply carries.
    void set_token(std::string token);
    // A raw 200 body instead of {"token": ...}.
    void set_body(std::string body);
    // Body of the error replies.
    void set_error_body(std::string body);
    void set_delay(std::chrono::milliseconds delay);
    void set_account(Account account);

    std::vector<Request> requests() const;
    std::size_t request_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback address where nothing listens (connections are refused).
std::string unreachable_base_url();

// A signed-token lookalike "header.payload.signature" whose payload is the
// given JSON text, base64url-encoded without padding.
std::string make_token(const std::string& payload_json);

}  // namespace tarnwick::testing
