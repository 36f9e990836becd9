// A page's command arguments read as a typed request record: each field
// under its page name (the camel-case form of its wire name, loop_id ->
// loopId), with the argument readers' own checks and error texts, so that a
// command forwards the record to the daemon with no names spelt by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "core/api/routes.h"
#include "core/api/typed_record.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::handlers {

namespace page_detail {

template <class M>
Result<M> read(const nlohmann::json& a, const CommandContext& ctx, const std::string& key) {
    if constexpr (std::is_same_v<M, std::string>) return args::text(a, ctx, key);
    else if constexpr (std::is_same_v<M, std::optional<std::string>>) return args::opt_text(a, ctx, key);
    else if constexpr (std::is_same_v<M, bool>) return args::boolean(a, ctx, key);
    else if constexpr (std::is_same_v<M, std::optional<bool>>) return args::opt_boolean(a, ctx, key);
    else if constexpr (std::is_same_v<M, std::int64_t>) return args::integer(a, ctx, key);
    else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) return args::opt_integer(a, ctx, key);
    else static_assert(sizeof(M) == 0, "no page reader for this member type");
}

}  // namespace page_detail

// The record of the page's arguments, its fields read in their order; the
// first failure stands.
template <class T>
Result<T> page_record(const nlohmann::json& a, const CommandContext& ctx) {
    T v{};
    std::optional<Error> failed;
    auto one = [&](const auto& f) {
        if (failed) return;
        using Member = std::remove_cvref_t<decltype(v.*(f.member))>;
        auto r = page_detail::read<Member>(a, ctx, api::page_name(f.name));
        if (!r) failed = std::move(r.error());
        else v.*(f.member) = std::move(*r);
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, record_fields(static_cast<const T*>(nullptr)));
    if (failed) return std::unexpected(std::move(*failed));
    return v;
}

// A body the page's arguments make (`body`, named `key` in a failure), read
// as `route`'s request record `T` with the daemon's own decoder: a key of
// the wrong type, or (under test and in debug builds) a key the record does
// not name, is refused here with the decoder's words, and the program sends
// the record it read.
template <class T>
Result<T> page_request(const nlohmann::json& body, const CommandContext& ctx, std::string_view key,
                       const api::Route& route) {
    auto decoded = api::decode_request(route, body.dump());
    if (!decoded)
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, ctx.command, decoded.error().message()),
                    "invalid_args");
    return api::record_from_json<T>(*decoded);
}

// A document the page hands on whole under `key` (a rule, the check-ins,
// the capture window), read as `route`'s request record `T`.
template <class T>
Result<T> page_document(const nlohmann::json& a, const CommandContext& ctx, const std::string& key,
                        const api::Route& route) {
    return page_request<T>(TW_TRY(args::value(a, ctx, key)), ctx, key, route);
}

}  // namespace tarnwick::gui::handlers
