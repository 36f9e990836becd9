#include "core/settings/managed.h"

#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fs.h"
#include "base/log.h"

namespace stdfs = std::filesystem;

namespace tarnwick::managed {

namespace {
constexpr std::string_view TARGET = "tarnwick_core::managed";

std::string describe(const std::optional<bool>& b) { return !b ? "unset" : (*b ? "yes" : "no"); }
}  // namespace

stdfs::path default_policy_path() { return "/etc/tarnwick/policy.toml"; }

Result<ManagedPolicy> read_policy_file(const stdfs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (bytes.error().is("not_found")) return ManagedPolicy{};
        return fail(bytes.error());
    }
    toml::table doc;
    try {
        doc = toml::parse(*bytes);
    } catch (const toml::parse_error& e) {
        return fail(Error(fmt::format("{} at line {}", e.description(), e.source().begin.line), "parse"));
    }
    ManagedPolicy p;
    if (const auto* n = doc.get("auto_update")) {
        auto b = n->value_exact<bool>();
        if (!b) return fail(Error("`auto_update` must be true or false", "parse"));
        p.auto_update = *b;
    }
    if (const auto* n = doc.get("capture_exclusions")) {
        const auto* arr = n->as_array();
        if (!arr) return fail(Error("`capture_exclusions` must be an array of tables", "parse"));
        std::size_t i = 0;
        for (const auto& el : *arr) {
            ++i;
            const auto* t = el.as_table();
            auto kind = t ? t->get_as<std::string>("kind") : nullptr;
            auto pattern = t ? t->get_as<std::string>("pattern") : nullptr;
            if (!kind || !pattern)
                return fail(Error(fmt::format("capture exclusion {} needs string `kind` and `pattern`", i), "parse"));
            p.capture_exclusions.push_back({kind->get(), pattern->get()});
        }
    }
    return p;
}

PolicyCache::PolicyCache(stdfs::path path, const Clock& clock)
    : path_(std::move(path)), clock_(clock), policy_(std::make_shared<const ManagedPolicy>()) {}

int PolicyCache::reads() const {
    MutexLock lock(mu_);
    return reads_;
}

std::shared_ptr<const ManagedPolicy> PolicyCache::current() {
    MutexLock lock(mu_);
    auto now = clock_.steady();
    if (read_at_ && now - *read_at_ < POLICY_REFRESH) return policy_;
    ++reads_;
    auto logger = log::get(TARGET);
    auto fresh = read_policy_file(path_);
    bool first = !read_at_;
    read_at_ = now;
    if (!fresh) {
        logger.warn("managed policy: {} is invalid, keeping the previous policy: {}", path_.string(),
                    fresh.error().to_string());
        return policy_;
    }
    bool changed = first ? !fresh->empty() : *fresh != *policy_;
    if (changed)
        logger.info("managed policy: settings from the organization changed capture_exclusions={} auto_update={}",
                    fresh->capture_exclusions.size(), describe(fresh->auto_update));
    policy_ = std::make_shared<const ManagedPolicy>(std::move(*fresh));
    return policy_;
}

std::shared_ptr<const ManagedPolicy> current_policy() {
    static PolicyCache cache(default_policy_path());
    return cache.current();
}

}  // namespace tarnwick::managed
