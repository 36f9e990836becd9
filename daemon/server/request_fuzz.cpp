// libFuzzer target: arbitrary bytes through the request head reader, the
// gates and the body decoder, the way a connection feeds them.
//
// Build with clang: cmake -DTARNWICK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ ...
// Run: build/daemon/mcp_request_fuzz -max_total_time=300
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/api/body_decode.h"
#include "daemon/server/http_request.h"
#include "daemon/server/query.h"

namespace {

using namespace tarnwick::server;
namespace api = tarnwick::api;

const api::wire::RecordSpec& record() {
    static const api::wire::RecordSpec spec{
        "Req",
        {api::wire::required("name", api::wire::string_t()), api::wire::optional_defaulted("version", api::wire::string_t()),
         api::wire::defaulted("heartbeat", api::wire::bool_t(), false), api::wire::defaulted("n", api::wire::u8_t(), 0),
         api::wire::optional("ids", api::wire::array_of(api::wire::i32_t())), api::wire::defaulted("x", api::wire::f64_t(), 0.0),
         api::wire::defaulted("kind", api::wire::enum_of({"a", "b", "c"}), "a"),
         api::wire::optional_defaulted("inner", api::wire::record_t(api::wire::RecordSpec{
                                               "Inner", {api::wire::required("k", api::wire::u64_t())}})),
         api::wire::optional_defaulted("any", api::wire::any_t())}};
    return spec;
}

const api::wire::Type& batch() {
    static const api::wire::Type t = api::wire::array_of(api::wire::record_t(api::wire::RecordSpec{
        "BatchItem",
        {api::wire::required("path", api::wire::string_t()),
         api::wire::defaulted("params", api::wire::map_of(api::wire::string_t()), nlohmann::json::object())}}));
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
    if (api::wire::decode_record_into(body, record(), out, message) && !out.is_object()) __builtin_trap();
    if (!message.empty() && message.find(" (line ") == std::string::npos) __builtin_trap();
    message.clear();
    if (api::wire::decode_value_into(body, batch(), out, message) && !out.is_array()) __builtin_trap();
    return 0;
}
