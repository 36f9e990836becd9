// libFuzzer target: arbitrary bytes through the request head reader, the
// gates and the body decoder, the way a connection feeds them.
//
// Build with clang: cmake -DTARNWICK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ ...
// Run: build/daemon/mcp_request_fuzz -max_total_time=300
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/server/body_decode.h"
#include "daemon/server/http_request.h"
#include "daemon/server/query.h"

namespace {

using namespace tarnwick::server;

const wire::RecordSpec& record() {
    static const wire::RecordSpec spec{
        "Req",
        {wire::required("name", wire::string_t()), wire::optional_defaulted("version", wire::string_t()),
         wire::defaulted("heartbeat", wire::bool_t(), false), wire::defaulted("n", wire::u8_t(), 0),
         wire::optional("ids", wire::array_of(wire::i32_t())), wire::defaulted("x", wire::f64_t(), 0.0),
         wire::defaulted("kind", wire::enum_of({"a", "b", "c"}), "a"),
         wire::optional_defaulted("inner", wire::record_t(wire::RecordSpec{
                                               "Inner", {wire::required("k", wire::u64_t())}})),
         wire::optional_defaulted("any", wire::any_t())}};
    return spec;
}

const wire::Type& batch() {
    static const wire::Type t = wire::array_of(wire::record_t(wire::RecordSpec{
        "BatchItem",
        {wire::required("path", wire::string_t()),
         wire::defaulted("params", wire::map_of(wire::string_t()), nlohmann::json::object())}}));
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size the bytes arrive in.
    std::size_t chunk = std::size_t(data[0]) * 37 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    HeadParser parser;
    std::size_t pos = 0;
    std::size_t body_start = bytes.size();
    while (parser.state() == HeadParser::State::need_more && pos < bytes.size()) {
        std::string_view piece = bytes.substr(pos, chunk);
        std::size_t used = 0;
        parser.feed(piece, used);
        if (used > piece.size()) __builtin_trap();
        pos += used;
        if (parser.state() == HeadParser::State::done) body_start = pos;
        if (used < piece.size() && parser.state() == HeadParser::State::need_more) __builtin_trap();
    }
    if (parser.state() == HeadParser::State::need_more) parser.finish();
    if (parser.state() != HeadParser::State::done) return 0;

    const RequestHead& head = parser.head();
    (void)check_access(head, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    (void)check_post(head);
    (void)query_u64(query_text(head.query, "limit"));
    (void)query_trimmed_list(query_text(head.query, "ids"));

    std::string_view body = bytes.substr(std::min(body_start, bytes.size()));
    nlohmann::json out;
    std::string message;
    if (wire::decode_record_into(body, record(), out, message) && !out.is_object()) __builtin_trap();
    if (!message.empty() && message.find(" at line ") == std::string::npos) __builtin_trap();
    message.clear();
    if (wire::decode_value_into(body, batch(), out, message) && !out.is_array()) __builtin_trap();
    return 0;
}
