#include "gui/commands/args.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json_read.h"

namespace tarnwick::gui::args {

namespace {

std::unexpected<Error> missing(const CommandContext& ctx, std::string_view key) {
    return fail(missing_key_error(ctx.command, key), "invalid_args");
}
std::unexpected<Error> mismatch(const CommandContext& ctx, std::string_view key, const json& v,
                                std::string_view wanted) {
    return fail(type_error(ctx.command, key, v, wanted), "invalid_args");
}

template <class T, class Read>
Result<std::optional<T>> optional_of(const json& payload, const CommandContext&, std::string_view key,
                                     Read read) {
    const json* v = lookup(payload, key);
    if (v == nullptr) return std::optional<T>{};
    auto r = read(*v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
}

template <class T, class Read>
Result<T> required_of(const json& payload, const CommandContext& ctx, std::string_view key, Read read) {
    const json* v = lookup(payload, key);
    if (v == nullptr) return missing(ctx, key);
    return read(*v);
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                       command, key);
}

std::string type_error(std::string_view command, std::string_view key, const json& found, std::string_view wanted) {
    return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command,
                       json_read::describe(found), wanted);
}

const json* lookup(const json& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return nullptr;
    return &*it;
}

#define TW_READER(T, cond, conv, wanted)                                   \
    [&](const json& v) -> Result<T> {                                      \
        if (!(cond)) return mismatch(ctx, key, v, wanted);                 \
        return conv;                                                       \
    }

Result<std::string> text(const json& p, const CommandContext& ctx, std::string_view key) {
    return required_of<std::string>(p, ctx, key, TW_READER(std::string, v.is_string(), v.get<std::string>(), "a string"));
}
Result<std::optional<std::string>> opt_text(const json& p, const CommandContext& ctx, std::string_view key) {
    return optional_of<std::string>(p, ctx, key,
                                    TW_READER(std::string, v.is_string(), v.get<std::string>(), "a string"));
}
Result<bool> boolean(const json& p, const CommandContext& ctx, std::string_view key) {
    return required_of<bool>(p, ctx, key, TW_READER(bool, v.is_boolean(), v.get<bool>(), "a boolean"));
}
Result<std::optional<bool>> opt_boolean(const json& p, const CommandContext& ctx, std::string_view key) {
    return optional_of<bool>(p, ctx, key, TW_READER(bool, v.is_boolean(), v.get<bool>(), "a boolean"));
}
Result<double> number(const json& p, const CommandContext& ctx, std::string_view key) {
    return required_of<double>(p, ctx, key, TW_READER(double, v.is_number(), v.get<double>(), "a number"));
}
Result<std::optional<double>> opt_number(const json& p, const CommandContext& ctx, std::string_view key) {
    return optional_of<double>(p, ctx, key, TW_READER(double, v.is_number(), v.get<double>(), "a number"));
}

namespace {
bool fits_i64(const json& v) {
    if (v.is_number_integer()) return true;  // signed integers always fit
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return false;
}
}  // namespace

Result<std::int64_t> integer(const json& p, const CommandContext& ctx, std::string_view key) {
    return required_of<std::int64_t>(p, ctx, key,
                                     TW_READER(std::int64_t, fits_i64(v), v.get<std::int64_t>(), "a whole number"));
}
Result<std::optional<std::int64_t>> opt_integer(const json& p, const CommandContext& ctx, std::string_view key) {
    return optional_of<std::int64_t>(p, ctx, key,
                                     TW_READER(std::int64_t, fits_i64(v), v.get<std::int64_t>(), "a whole number"));
}

Result<std::vector<std::string>> text_list(const json& p, const CommandContext& ctx, std::string_view key) {
    return required_of<std::vector<std::string>>(p, ctx, key, [&](const json& v) -> Result<std::vector<std::string>> {
        if (!v.is_array()) return mismatch(ctx, key, v, "a list");
        std::vector<std::string> out;
        for (const auto& e : v) {
            if (!e.is_string()) return mismatch(ctx, key, e, "a string");
            out.push_back(e.get<std::string>());
        }
        return out;
    });
}

Result<Channel> channel(const json& p, const CommandContext& ctx, std::string_view key) {
    return required_of<Channel>(p, ctx, key, [&](const json& v) -> Result<Channel> {
        auto id = v.is_string() ? parse_channel_handle(v.get_ref<const std::string&>()) : std::nullopt;
        if (!id) return mismatch(ctx, key, v, "a channel");
        return Channel(ctx.host, ctx.window_label, *id);
    });
}

Result<json> value(const json& p, const CommandContext& ctx, std::string_view key) {
    // A JSON value may itself be null; only an absent key is missing.
    if (p.is_object()) {
        auto it = p.find(key);
        if (it != p.end()) return *it;
    }
    return missing(ctx, key);
}

#undef TW_READER

}  // namespace tarnwick::gui::args
