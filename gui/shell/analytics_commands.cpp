#include "gui/shell/analytics_commands.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/log.h"
#include "core/account/analytics_id.h"
#include "core/settings/config.h"
#include "gui/commands/args.h"

namespace tarnwick::gui {

using nlohmann::json;

namespace {

constexpr const char* kFields[] = {"beat", "permission", "signedIn", "booted", "demoStage", "wildReps",
                                   "accessNextDisabled"};

std::unexpected<Error> wrong_type(const json& v, std::string_view wanted) {
    return fail(fmt::format("invalid type: {}, expected {}", json_read::describe(v), wanted));
}

Result<std::string> text_field(const json& v) {
    if (!v.is_string()) return wrong_type(v, "a string");
    return v.get<std::string>();
}
Result<bool> bool_field(const json& v) {
    if (!v.is_boolean()) return wrong_type(v, "a boolean");
    return v.get<bool>();
}
// Only whole numbers from 0 to 4294967295: a fraction, a negative number or
// a larger one is refused, not rounded or wrapped.
Result<std::uint32_t> u32_field(const json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffffffffULL)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xffffffffLL)
        return static_cast<std::uint32_t>(v.get<std::int64_t>());
    if (v.is_number_integer() || v.is_number_unsigned())
        return fail(fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
    if (v.is_number_float()) return fail(fmt::format("invalid type: floating point `{}`, expected u32", v.dump()));
    return wrong_type(v, "u32");
}

// The seven values in field order, from either form.
Result<OnboardingObservation> from_values(const json* values[7]) {
    OnboardingObservation o;
    auto field = [&](int i) -> std::string { return kFields[i]; };
    auto with_name = [&](int i, Error e) { return fail(fmt::format("{} at field `{}`", e.message(), field(i))); };
    for (int i = 0; i < 6; ++i)
        if (values[i] == nullptr) return fail(fmt::format("missing field `{}`", field(i)));
    if (auto r = text_field(*values[0]); r) o.beat = *r; else return with_name(0, r.error());
    if (auto r = text_field(*values[1]); r) o.permission = *r; else return with_name(1, r.error());
    if (auto r = bool_field(*values[2]); r) o.signed_in = *r; else return with_name(2, r.error());
    if (auto r = bool_field(*values[3]); r) o.booted = *r; else return with_name(3, r.error());
    if (auto r = text_field(*values[4]); r) o.demo_stage = *r; else return with_name(4, r.error());
    if (auto r = u32_field(*values[5]); r) o.wild_reps = *r; else return with_name(5, r.error());
    if (values[6] != nullptr && !values[6]->is_null()) {
        if (auto r = bool_field(*values[6]); r) o.access_next_disabled = *r; else return with_name(6, r.error());
    }
    return o;
}

}  // namespace

Result<OnboardingObservation> decode_observation(const json& value) {
    const json* values[7] = {};
    if (value.is_object()) {
        for (int i = 0; i < 7; ++i) {
            auto it = value.find(kFields[i]);
            if (it != value.end()) values[i] = &*it;
        }
        return from_values(values);
    }
    if (value.is_array()) {
        if (value.size() != 7)
            return fail(fmt::format("invalid length {}, expected record OnboardingObservation with 7 elements",
                                    value.size()));
        for (int i = 0; i < 7; ++i) values[i] = &value[static_cast<std::size_t>(i)];
        return from_values(values);
    }
    return wrong_type(value, "record OnboardingObservation");
}

void ObservationSlot::put(OnboardingObservation o, std::chrono::steady_clock::time_point now) {
    MutexLock lock(mu_);
    entry_ = Entry{now, std::move(o)};
}

std::optional<ObservationSlot::Entry> ObservationSlot::latest() const {
    MutexLock lock(mu_);
    return entry_;
}

const std::string& DistinctId::get(std::optional<std::string> hint) {
    std::call_once(once_, [&] {
        auto loaded = ::tarnwick::analytics::load_or_create_id(id_file_ ? id_file_() : std::filesystem::path(), hint);
        if (loaded.write_error)
            log::get("tarnwick").warn("telemetry id could not be saved, this launch keeps a temporary one: {}",
                                      *loaded.write_error);
        id_ = std::move(loaded.id);
    });
    return id_;
}

json launch_properties(std::uint8_t generation) {
    if (generation == 1) return {{"aquarium_redesign", false}};
    if (generation == 2) return {{"aquarium_redesign", true}};
    return json::object();
}

guide::ChatSurface guide_surface_of(std::uint8_t generation) {
    return generation == 2 ? guide::ChatSurface::drop : guide::ChatSurface::panel;
}

void register_analytics_commands(CommandTable& t, AnalyticsCommandDeps d) {
    if (!d.e2e_mode) d.e2e_mode = [] { return config::is_e2e_mode(); };
    if (!d.now) d.now = [] { return std::chrono::steady_clock::now(); };

    register_command(t, "e2e_observation_enabled",
                     [d](const json&, CommandContext&) -> Result<json> { return d.e2e_mode(); });
    register_command(t, "e2e_onboarding_observe", [d](const json& a, CommandContext& c) -> Result<json> {
        const json* raw = args::lookup(a, "observation");
        if (raw == nullptr) return fail(args::missing_key_error(c.command, "observation"), "invalid_args");
        auto o = decode_observation(*raw);
        if (!o)
            return fail(fmt::format("invalid args `observation` for command `{}`: {}", c.command, o.error().message()),
                        "invalid_args");
        // Only the onboarding page's own reports, and only under a test.
        if (!d.e2e_mode() || c.window_label != "onboarding") return nullptr;
        d.observations->put(std::move(*o), d.now());
        return nullptr;
    });
    register_command(t, "analytics_distinct_id", [d](const json& a, CommandContext& c) -> Result<json> {
        auto hint = TW_TRY(args::opt_text(a, c, "hint"));
        return d.distinct_id->get(std::move(hint));
    });
    register_command(t, "analytics_launch_properties", [d](const json&, CommandContext&) -> Result<json> {
        return launch_properties(d.generation ? d.generation->load() : 0);
    });
}

}  // namespace tarnwick::gui
