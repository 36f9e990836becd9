// What was last read of the accessibility elements, by key (bus name and
// path), and what was dropped since a reading began. `Known` holds the
// element's facts (`info`), its `children` and its `text`, each optional.
//
// An entry is trusted for kMaxAge at most. A program does not report every
// change: Firefox, building its tree once the session's accessibility is
// switched on, fills in elements already read without a notice about them,
// and a page read at that moment would otherwise keep its first, partial
// text for as long as the program stays quiet.
//
// Releasing the last reference to an element makes the accessibility
// library report at once, on the same thread, that its parent lost a
// child, which comes back here as a drop. So whatever the table lets go of
// is taken out first and released only once the table is whole again:
// released in place, the nested drop would change the table in the middle
// of the change (an entry freed twice).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarnwick::platform::linux_backend {

template <class Known>
class ElementMemo {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxKnown = 50000;
    static constexpr Clock::duration kMaxAge = std::chrono::seconds(30);
    enum class Drop { all, children, text };

    explicit ElementMemo(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // What is kept of the element, or null (also once it is kMaxAge old).
    const Known* find(const std::string& key) const {
        const auto it = known_.find(key);
        if (it == known_.end() || expired(it->second)) return nullptr;
        return &it->second.known;
    }
    std::size_t size() const { return known_.size(); }

    // Counts every drop; a reading notes it when it begins.
    std::uint64_t drops() const { return drops_; }
    // A reading that began at `before` may have read across a drop of its
    // element since.
    bool dropped_since(const std::string& key, std::uint64_t before) const {
        if (drops_ == before) return false;
        if (all_dropped_at_ > before) return true;
        const auto it = dropped_at_.find(key);
        return it != dropped_at_.end() && it->second > before;
    }

    // Keeps what `put` writes into the element's entry, unless the element
    // was dropped since `before`.
    template <class F>
    void keep(const std::string& key, std::uint64_t before, F&& put) {
        if (key.empty() || dropped_since(key, before)) return;
        std::unordered_map<std::string, Entry> flushed;
        if (known_.size() >= kMaxKnown) flushed.swap(known_);
        Entry& slot = known_[key];
        // An expired entry starts over, aged from this reading.
        Entry next = !expired(slot) ? slot : Entry{{}, now_()};
        put(next.known);
        std::swap(known_[key], next);
    }

    // Forgets `what` of the element; an empty key forgets every element.
    void drop(const std::string& key, Drop what) {
        ++drops_;
        std::unordered_map<std::string, Entry> flushed;
        Known released;
        if (key.empty()) {
            flushed.swap(known_);
            dropped_at_.clear();
            all_dropped_at_ = drops_;
            return;
        }
        if (dropped_at_.size() >= kMaxKnown) {
            dropped_at_.clear();
            all_dropped_at_ = drops_;
        }
        dropped_at_[key] = drops_;
        const auto it = known_.find(key);
        if (it == known_.end()) return;
        if (what == Drop::all) {
            released = std::move(it->second.known);
            known_.erase(it);
        } else if (what == Drop::children) {
            released.children = std::move(it->second.known.children);
            it->second.known.children.reset();
        } else {
            it->second.known.text.reset();
        }
    }

private:
    struct Entry {
        Known known;
        std::optional<Clock::time_point> since;  // when its first part was kept
    };
    bool expired(const Entry& e) const { return !e.since || now_() - *e.since >= kMaxAge; }

    std::function<Clock::time_point()> now_;
    std::unordered_map<std::string, Entry> known_;
    std::uint64_t drops_ = 0;
    std::uint64_t all_dropped_at_ = 0;
    std::unordered_map<std::string, std::uint64_t> dropped_at_;
};

}  // namespace tarnwick::platform::linux_backend
