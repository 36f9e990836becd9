#include "gui/onboarding/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/uuid.h"

namespace tarnwick::gui::onboarding {

namespace fs = std::filesystem;

namespace {

const auto& state_log() {
    static const auto l = log::get("tarnwick_lib::onboarding_state");
    return l;
}

constexpr const char* kFile = "onboarding-state.json";
constexpr const char* kLegacyFlag = "onboarding.done";

Result<bool> read_bool(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (!it->is_boolean()) return fail(std::string("invalid type for ") + key + ", expected a boolean");
    return it->get<bool>();
}

}  // namespace

Result<OnboardingState> parse_state(std::string_view text) {
    // nlohmann keeps the last of two equal keys; a duplicate must make the
    // file unreadable instead, so keys are tracked per open object.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    std::string duplicate_key;
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) open_objects.emplace_back();
        else if (ev == E::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (ev == E::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
            duplicate = true;
            duplicate_key = parsed.get<std::string>();
        }
        return true;
    };
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text.begin(), text.end(), cb);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (duplicate) return fail("duplicate field `" + duplicate_key + "`");
    if (!j.is_object()) return fail("expected an object");
    OnboardingState s;
    s.record_version = 0;
    if (auto it = j.find("record_version"); it != j.end()) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
            return fail("invalid type for record_version, expected an unsigned 32-bit number");
        s.record_version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    s.signin = TW_TRY(read_bool(j, "signin"));
    s.consent = TW_TRY(read_bool(j, "consent"));
    s.rep = TW_TRY(read_bool(j, "rep"));
    s.welcome = TW_TRY(read_bool(j, "welcome"));
    s.seed_consent = TW_TRY(read_bool(j, "seed_consent"));
    s.migrated_from_legacy = TW_TRY(read_bool(j, "migrated_from_legacy"));
    if (auto it = j.find("attempt_id"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return fail("invalid type for attempt_id, expected a string");
        s.attempt_id = it->get<std::string>();
    }
    return s;
}

std::string serialize_state(const OnboardingState& s) {
    nlohmann::ordered_json j;
    j["record_version"] = s.record_version;
    j["signin"] = s.signin;
    j["consent"] = s.consent;
    j["rep"] = s.rep;
    j["welcome"] = s.welcome;
    j["seed_consent"] = s.seed_consent;
    j["attempt_id"] = s.attempt_id ? nlohmann::ordered_json(*s.attempt_id) : nlohmann::ordered_json(nullptr);
    j["migrated_from_legacy"] = s.migrated_from_legacy;
    return j.dump(2);
}

OnboardingStore::OnboardingStore(fs::path folder, std::function<bool()> daemon_db_exists)
    : folder_(std::move(folder)), daemon_db_exists_(std::move(daemon_db_exists)) {}

void OnboardingStore::load_locked() {
    if (cached_) return;
    if (!folder_.empty()) {
        if (auto text = try_read_file(folder_ / kFile)) {
            auto parsed = parse_state(*text);
            if (parsed) {
                cached_ = *parsed;
                return;
            }
            state_log().warn("onboarding_state: unreadable {}: {} \u2014 rebuilding", kFile, parsed.error().message());
        }
        std::error_code ec;
        if (fs::exists(folder_ / kLegacyFlag, ec)) {
            OnboardingState s;
            s.signin = s.consent = s.rep = s.welcome = true;
            s.seed_consent = true;
            s.migrated_from_legacy = true;
            cached_ = s;
            state_log().info("onboarding_state: migrated legacy done-flag to all-complete phase record");
            write_locked();
            return;
        }
    }
    cached_ = OnboardingState{};
}

void OnboardingStore::write_locked() {
    if (folder_.empty() || !cached_) return;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (auto w = write_file_atomic(folder_ / kFile, serialize_state(*cached_)); !w)
        state_log().warn("onboarding_state: write failed: {}", w.error().to_string());
}

OnboardingState OnboardingStore::get() {
    MutexLock l(mu_);
    load_locked();
    return *cached_;
}

bool OnboardingStore::is_complete() {
    if (!get().complete()) return false;
    if (db_checked_.exchange(true)) return true;
    if (!daemon_db_exists_ || daemon_db_exists_()) return true;
    state_log().info("onboarding_state: daemon DB gone \u2014 re-opening consent beat only");
    reopen_consent();
    return false;
}

void OnboardingStore::reopen_consent() {
    {
        MutexLock l(mu_);
        load_locked();
        cached_->consent = false;
        write_locked();
    }
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove(folder_ / kLegacyFlag, ec);
    }
}

void OnboardingStore::mark_all_complete() {
    {
        MutexLock l(mu_);
        load_locked();
        cached_->signin = cached_->consent = cached_->rep = cached_->welcome = true;
        cached_->attempt_id.reset();
        write_locked();
    }
    mirror_legacy_flag();
}

// Written directly, not through a temporary file: its presence alone counts.
void OnboardingStore::mirror_legacy_flag() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    std::FILE* f = std::fopen((folder_ / kLegacyFlag).c_str(), "wb");
    const bool ok = f != nullptr && std::fputs("4", f) >= 0;
    if (f != nullptr && std::fclose(f) != 0 && ok)
        state_log().warn("onboarding_state: legacy flag mirror failed: {}", std::strerror(errno));
    else if (!ok)
        state_log().warn("onboarding_state: legacy flag mirror failed: {}", std::strerror(errno));
}

bool OnboardingStore::mark_phase(std::string_view name) {
    bool all = false;
    {
        MutexLock l(mu_);
        load_locked();
        bool* beat = name == "signin"    ? &cached_->signin
                     : name == "consent" ? &cached_->consent
                     : name == "rep"     ? &cached_->rep
                     : name == "welcome" ? &cached_->welcome
                                         : nullptr;
        if (beat == nullptr) {
            state_log().warn("onboarding_state: unknown phase {}", name);
            return false;
        }
        const bool changed = !*beat;
        *beat = true;
        if (changed) state_log().info("onboarding_state: phase {} complete", name);
        all = cached_->complete();
        if (all && cached_->attempt_id) {
            cached_->attempt_id.reset();
            write_locked();
        } else if (changed) {
            write_locked();
        }
    }
    if (all) mirror_legacy_flag();
    return true;
}

void OnboardingStore::reset() {
    {
        MutexLock l(mu_);
        load_locked();
        cached_ = OnboardingState{};
        write_locked();
    }
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove(folder_ / kLegacyFlag, ec);
    }
}

void OnboardingStore::set_seed_consent(bool consent) {
    MutexLock l(mu_);
    load_locked();
    if (cached_->seed_consent == consent) return;
    cached_->seed_consent = consent;
    write_locked();
}

Result<std::string> OnboardingStore::attempt_id() {
    MutexLock l(mu_);
    load_locked();
    if (cached_->attempt_id) return *cached_->attempt_id;
    auto id = TW_TRY(new_uuid_v4());
    cached_->attempt_id = id;
    write_locked();
    return id;
}

}  // namespace tarnwick::gui::onboarding
