#include "gui/shell/shortcut_keys.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gui/commands/args.h"
#include "gui/inline/release_report.h"

namespace tarnwick::gui::shortcut_keys {

using nlohmann::json;

std::optional<std::uint8_t> modifier_code(std::string_view name) {
    for (std::size_t i = 0; i < kModifierKeys.size(); ++i)
        if (kModifierKeys[i].name == name) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

std::uint8_t KeyState::effective_modifier_key() const {
    auto v = modifier_key.load();
    return v < kModifierKeys.size() ? static_cast<std::uint8_t>(v) : kRightShift;
}

namespace {

std::unexpected<Error> mismatch(const CommandContext& ctx, std::string_view key, const json& found,
                                std::string_view wanted) {
    return fail(args::type_error(ctx.command, key, found, wanted), "invalid_args");
}

// A name that is none of the nine, as the decoder words it: the nine listed.
std::unexpected<Error> unknown_key(const CommandContext& ctx, std::string_view name) {
    std::string names;
    for (const auto& k : kModifierKeys) names += std::string(names.empty() ? "" : ", ") + "`" + std::string(k.name) + "`";
    return fail(fmt::format("invalid args `key` for command `{}`: unknown variant `{}`, expected one of {}", ctx.command,
                            name, names),
                "invalid_args");
}

// The `key` argument: one of the nine names, exactly, as the bare name or
// as an object whose one member is the name and null.
Result<std::uint8_t> key_arg(const json& a, const CommandContext& ctx) {
    if (const auto it = a.find("key"); it != a.end() && it->is_object()) {
        if (it->size() != 1 || !it->begin().value().is_null())
            return mismatch(ctx, "key", *it, "one of the modifier key names");
        if (auto code = modifier_code(it->begin().key())) return *code;
        return unknown_key(ctx, it->begin().key());
    }
    auto name = TW_TRY(args::text(a, ctx, "key"));
    auto code = modifier_code(name);
    if (!code) return unknown_key(ctx, name);
    return *code;
}

json key_name(std::uint8_t code) { return std::string(kModifierKeys[code].name); }

}  // namespace

Result<ShortcutChord> decode_chord(const json& v, const CommandContext& ctx) {
    ShortcutChord c;
    auto read_flag = [&](const json& f, bool& out, std::string_view field) -> Result<void> {
        if (!f.is_boolean()) return mismatch(ctx, "chord", f, std::string("a boolean for `") + std::string(field) + "`");
        out = f.get<bool>();
        return {};
    };
    auto read_key = [&](const json& f) -> Result<void> {
        if (!f.is_string()) return mismatch(ctx, "chord", f, "a string for `key`");
        c.key = f.get<std::string>();
        return {};
    };
    if (v.is_array()) {
        if (v.size() > 5) return mismatch(ctx, "chord", v, "at most 5 elements");
        bool* flags[] = {&c.meta, &c.shift, &c.alt, &c.control};
        const char* names[] = {"meta", "shift", "alt", "control"};
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i < 4) TW_TRY(read_flag(v[i], *flags[i], names[i]));
            else TW_TRY(read_key(v[i]));
        }
        return c;
    }
    if (!v.is_object()) return mismatch(ctx, "chord", v, "a shortcut chord");
    for (auto [name, flag] : {std::pair<const char*, bool*>{"meta", &c.meta}, {"shift", &c.shift},
                              {"alt", &c.alt}, {"control", &c.control}})
        if (auto it = v.find(name); it != v.end()) TW_TRY(read_flag(*it, *flag, name));
    if (auto it = v.find("key"); it != v.end()) TW_TRY(read_key(*it));
    return c;
}

json chord_json(const ShortcutChord& c) {
    json out = json::object();
    out["meta"] = c.meta;
    out["shift"] = c.shift;
    out["alt"] = c.alt;
    out["control"] = c.control;
    out["key"] = c.key;
    return out;
}

void register_shortcut_key_commands(CommandTable& t, Deps d) {
    auto keys = d.keys;
    auto set_switch = [&t](const char* name, std::atomic<bool> KeyState::*field, std::shared_ptr<KeyState> k) {
        register_command(t, name, [k, field](const json& a, CommandContext& c) -> Result<json> {
            (*k).*field = TW_TRY(args::boolean(a, c, "enabled"));
            return nullptr;
        });
    };
    auto get_switch = [&t](const char* name, std::atomic<bool> KeyState::*field, std::shared_ptr<KeyState> k) {
        register_command(t, name, [k, field](const json&, CommandContext&) -> Result<json> {
            return ((*k).*field).load();
        });
    };
    set_switch("set_chord_cmd_shift_g", &KeyState::chord_enabled, keys);
    get_switch("get_chord_cmd_shift_g", &KeyState::chord_enabled, keys);
    for (const char* n : {"set_tarnwick_modifier_enabled", "set_chord_left_option", "set_chord_right_option"})
        set_switch(n, &KeyState::modifier_enabled, keys);
    for (const char* n : {"get_tarnwick_modifier_enabled", "get_chord_left_option", "get_chord_right_option"})
        get_switch(n, &KeyState::modifier_enabled, keys);

    register_command(t, "set_tarnwick_modifier_key", [d](const json& a, CommandContext& c) -> Result<json> {
        auto code = TW_TRY(key_arg(a, c));
        if (code == 0) code = kRightShift;  // no Fn key state on this desktop
        const auto before = d.keys->effective_modifier_key();
        d.keys->modifier_key = code;
        if (before != code && d.capture_event)
            d.capture_event("tarnwick_key_applied", {{"from", key_name(before)}, {"to", key_name(code)}});
        return nullptr;
    });
    for (const char* n : {"set_chord_left_option_key", "set_chord_right_option_key"})
        register_command(t, n, [keys](const json& a, CommandContext& c) -> Result<json> {
            auto code = TW_TRY(key_arg(a, c));
            keys->modifier_key = code == 0 ? kRightShift : code;
            return nullptr;
        });
    for (const char* n : {"get_tarnwick_modifier_key", "get_chord_left_option_key", "get_chord_right_option_key"})
        register_command(t, n, [keys](const json&, CommandContext&) -> Result<json> {
            return key_name(keys->effective_modifier_key());
        });
    register_command(t, "get_default_tarnwick_modifier_key",
                     [](const json&, CommandContext&) -> Result<json> { return key_name(kRightShift); });
    register_command(t, "reset_tarnwick_modifier_key", [keys](const json&, CommandContext&) -> Result<json> {
        keys->modifier_key = kUnset;
        return nullptr;
    });

    // The second key has no switch of its own: the switch is read and dropped.
    register_command(t, "set_tarnwick_key_v2_enabled", [](const json& a, CommandContext& c) -> Result<json> {
        TW_TRY(args::boolean(a, c, "enabled"));
        return nullptr;
    });
    register_command(t, "set_tarnwick_key_v2_key", [keys](const json& a, CommandContext& c) -> Result<json> {
        keys->second_modifier_key = TW_TRY(key_arg(a, c));
        return nullptr;
    });
    register_command(t, "get_tarnwick_key_v2_key", [keys](const json&, CommandContext&) -> Result<json> {
        return key_name(keys->second_modifier_key.load());
    });

    register_command(t, "set_fallback_chord", [d](const json& a, CommandContext& c) -> Result<json> {
        const json* v = args::lookup(a, "chord");
        if (v == nullptr) return fail(args::missing_key_error(c.command, "chord"), "invalid_args");
        auto chord = TW_TRY(decode_chord(*v, c));
        if (!d.chord) return fail("global shortcuts are not available in this session");
        if (auto r = d.chord->register_chord(std::move(chord)); !r) return fail(r.error().message());
        return nullptr;
    });
    register_command(t, "get_fallback_chord", [d](const json&, CommandContext&) -> Result<json> {
        return chord_json(d.chord ? d.chord->current() : ShortcutChord{});
    });

    register_command(t, "get_transcription_modifier_key", [d](const json&, CommandContext&) -> Result<json> {
        auto code = d.dictation->trigger_key();
        return key_name(code < kModifierKeys.size() ? code : 1);
    });
    // Fn never reads as down, so choosing it leaves the poller nothing to
    // watch: it is how the dictation key is turned off.
    register_command(t, "set_transcription_modifier_key", [d](const json& a, CommandContext& c) -> Result<json> {
        auto code = TW_TRY(key_arg(a, c));
        d.dictation->set_trigger_key(code);
        static const auto txn_log = log::get("tarnwick_lib::transcription");
        txn_log.info("voice dictation trigger key set: {}",
                     inline_rewrite::modifier_debug_name(static_cast<inline_rewrite::ModifierKey>(code)));
        return nullptr;
    });
    register_command(t, "get_voice_dictation_enabled", [d](const json&, CommandContext&) -> Result<json> {
        return d.dictation->enabled();
    });
    register_command(t, "set_voice_dictation_enabled", [d](const json& a, CommandContext& c) -> Result<json> {
        const bool enabled = TW_TRY(args::boolean(a, c, "enabled"));
        d.dictation->set_enabled(enabled);
        return enabled;
    });
}

}  // namespace tarnwick::gui::shortcut_keys
