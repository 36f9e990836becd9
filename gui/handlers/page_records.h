// A page's command arguments read as a typed request record: each field
// under its page name (the camel-case form of its wire name, loop_id ->
// loopId), with the argument readers' own checks and error texts, so that a
// command forwards the record to the daemon with no names spelt by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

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

}  // namespace tarnwick::gui::handlers
