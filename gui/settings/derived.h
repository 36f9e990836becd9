// A value made from the keys of config.toml that the loaded settings do not
// hold (the analytics service, the tutorial videos...): made again only
// after the source read a change of the files, so a service that asks at
// every use costs a look at the files, not a read of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "gui/settings/source.h"

namespace tarnwick::gui::settings {

template <class T>
class Derived {
public:
    using Make = std::function<T(const std::filesystem::path& config_file)>;

    Derived(std::shared_ptr<const SettingsSource> source, Make make)
        : source_(std::move(source)), make_(std::move(make)) {}

    // The value for the files as they are now.
    T get() const {
        (void)source_->load();  // reads the files only when they changed
        const std::uint64_t reads = source_->reads();
        MutexLock l(mu_);
        if (!value_ || reads != made_at_) {
            value_ = make_(source_->config_file());
            made_at_ = reads;
        }
        return *value_;
    }

private:
    std::shared_ptr<const SettingsSource> source_;
    Make make_;
    mutable Mutex mu_;
    mutable std::optional<T> value_ GUARDED_BY(mu_);
    mutable std::uint64_t made_at_ GUARDED_BY(mu_) = 0;
};

// A service's view of such a value: asked at each use, made again only
// after the files changed.
template <class T>
std::function<T()> derived_reader(std::shared_ptr<const SettingsSource> source, typename Derived<T>::Make make) {
    auto value = std::make_shared<Derived<T>>(std::move(source), std::move(make));
    return [value] { return value->get(); };
}

}  // namespace tarnwick::gui::settings
