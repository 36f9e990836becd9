#include "platform/automation.h"

#include <atomic>

#include "base/mutex.h"
#include "platform/errors.h"

namespace tarnwick::platform {

namespace {

std::atomic<int> urgent_reads{0};
thread_local int background_depth = 0;
Mutex urgent_mu;
CondVar urgent_cv;

template <class T>
Result<T> as(Result<PropertyValue> v, const char* what) {
    if (!v) return std::unexpected(std::move(v).error());
    if (auto* p = std::get_if<T>(&*v)) return std::move(*p);
    if (std::holds_alternative<std::monostate>(*v))
        return fail(std::string("property has no value"), std::string(errc::not_supported));
    return fail(std::string("property is not a ") + what, std::string(errc::not_supported));
}

}  // namespace

UrgentReads::UrgentReads() { urgent_reads.fetch_add(1); }

UrgentReads::~UrgentReads() {
    if (urgent_reads.fetch_sub(1) == 1) {
        // Taken so that a waiter between its look and its wait hears this.
        MutexLock lk(urgent_mu);
    }
    urgent_cv.notify_all();
}

BackgroundReads::BackgroundReads() { ++background_depth; }
BackgroundReads::~BackgroundReads() { --background_depth; }

CallLockWaits& this_thread_call_lock_waits() {
    thread_local CallLockWaits w;
    return w;
}

bool background_must_yield() { return background_depth > 0 && urgent_reads.load() > 0; }

void yield_to_urgent_reads() {
    if (!background_must_yield()) return;
    MutexLock lk(urgent_mu);
    urgent_cv.wait_for(urgent_mu, urgent_yield_limit, [] { return urgent_reads.load() == 0; });
}

Condition role_condition(bool (*in_class)(Role)) {
    std::optional<Condition> out;
    for (auto r = static_cast<std::int32_t>(Role::other); r <= static_cast<std::int32_t>(Role::notification); ++r) {
        if (!in_class(static_cast<Role>(r))) continue;
        Condition one = Condition::equals(ElementProperty::role, r);
        out = out ? Condition::either(std::move(*out), std::move(one)) : std::move(one);
    }
    return out ? std::move(*out) : Condition::false_condition();
}

Result<std::string> as_string(Result<PropertyValue> v) { return as<std::string>(std::move(v), "text"); }
Result<std::int32_t> as_int(Result<PropertyValue> v) { return as<std::int32_t>(std::move(v), "number"); }
Result<bool> as_bool(Result<PropertyValue> v) { return as<bool>(std::move(v), "flag"); }
Result<Rect> as_rect(Result<PropertyValue> v) { return as<Rect>(std::move(v), "rectangle"); }
Result<std::vector<std::int32_t>> as_int_list(Result<PropertyValue> v) {
    return as<std::vector<std::int32_t>>(std::move(v), "list of numbers");
}

Result<Automation::SubtreeNames> Automation::subtree_names(Element& root, std::size_t limit) {
    CacheRequest req;
    req.properties = {ElementProperty::name};
    auto all = find_all_build_cache(root, TreeScope::subtree, Condition::true_condition(), req);
    if (!all) return std::unexpected(all.error());
    SubtreeNames out;
    out.complete = all->size() <= limit;
    for (std::size_t i = 0; i < all->size() && i < limit; ++i) {
        auto n = (*all)[i] ? as_string((*all)[i]->cached(ElementProperty::name)) : Result<std::string>(std::string());
        out.names.push_back(n ? std::move(*n) : std::string());
    }
    return out;
}

}  // namespace tarnwick::platform
