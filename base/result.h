// Result<T> and Error: the one way fallible functions report failure.
//
// An Error carries a human-readable message, an optional machine-readable
// code (for callers that branch on the kind of failure) and a chain of
// contexts added as it travels up ("reading config.toml", "loading settings").
// Exceptions never cross module boundaries; convert them at the edge.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::string code = {})
        : message_(std::move(message)), code_(std::move(code)) {}

    // The innermost message, as it was raised.
    const std::string& message() const { return message_; }
    // A short stable identifier such as "not_found", "timeout", "parse";
    // empty when the failure has no kind callers need to tell apart.
    const std::string& code() const { return code_; }
    bool is(std::string_view code) const { return code_ == code; }
    // Contexts, innermost first.
    const std::vector<std::string>& contexts() const { return contexts_; }

    // Adds an outer context and returns the error, for `return e.context(...)`.
    Error& context(std::string what) & {
        contexts_.push_back(std::move(what));
        return *this;
    }
    Error&& context(std::string what) && {
        contexts_.push_back(std::move(what));
        return std::move(*this);
    }

    // "outer: inner: message", the form written to logs and shown to users.
    std::string to_string() const;

private:
    std::string message_;
    std::string code_;
    std::vector<std::string> contexts_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return fail("no such window");` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
    return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Adds context to a failed result and passes a good one through unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string what) {
    if (!r) r.error().context(std::move(what));
    return r;
}

}  // namespace tarnwick

// Evaluates a Result expression; on failure returns its error from the
// enclosing function (which must return some Result<U>). On success the
// macro expression yields the value (for Result<void>, nothing).
#define TW_TRY(expr)                                                   \
    ({                                                                 \
        auto tw_try_r_ = (expr);                                       \
        if (!tw_try_r_) return std::unexpected(std::move(tw_try_r_).error()); \
        std::move(tw_try_r_).value();                                  \
    })
