// What was last read of the accessibility elements, by key (bus name and
// path), and what was dropped since a reading began. `Known` holds the
// element's facts (`info`), its `children` and its `text`, each optional.
//
// Releasing the last reference to an element makes the accessibility
// library report at once, on the same thread, that its parent lost a
// child, which comes back here as a drop. So whatever the table lets go of
// is taken out first and released only once the table is whole again:
// released in place, the nested drop would change the table in the middle
// of the change (an entry freed twice).
//
// What is kept stands on the programs' notices of change, and a program can
// fail to send one (Firefox, filling in a page while it loads, sometimes
// does). So nothing is taken as it was read for longer than kKeptFor while
// its program reports other changes: after that the element is asked again,
// and a lost notice costs at most that long a stale reading instead of one
// that stays wrong for good. A program that reported no element or text
// coming or going since, but the user typing into its focused field (the
// count `set_changes` gives), is not filling anything in, and asking all of
// its window again every kKeptFor was most of what capture asked of it
// while the user types (a GTK editor: some 100 calls a second); its
// elements stand up to kKeptQuietFor, so a notice lost with no such change
// after it costs at most that long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarnwick::platform::linux_backend {

template <class Known>
class ElementMemo {
public:
    static constexpr std::size_t kMaxKnown = 50000;
    static constexpr std::chrono::seconds kKeptFor{30};
    static constexpr std::chrono::seconds kKeptQuietFor{120};
    using Clock = std::chrono::steady_clock;
    // `text` drops the text and what was read of the part shown, `shown`
    // only the latter (for an entry that keeps one).
    enum class Drop { all, children, text, shown };

    // What is kept of the element, or null (also when it was first kept
    // longer than its time ago).
    const Known* find(const std::string& key) const {
        const auto it = known_.find(key);
        if (it == known_.end() || past_time(key, it->second, now_())) return nullptr;
        return &it->second.known;
    }
    // Tests set the time.
    void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
    // The count of the element or text changes the element's program
    // reported beyond the user typing into its focused field, by the
    // element's key; it moves with each such notice. Unset, every element
    // stands kKeptFor.
    void set_changes(std::function<std::uint64_t(const std::string&)> changes_of) {
        changes_of_ = std::move(changes_of);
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
        const auto now = now_();
        Entry& slot = known_[key];
        // An entry past its time starts again from this reading alone; its
        // older parts are let go of after the table is whole (`next` then
        // holds them).
        Entry next = past_time(key, slot, now) ? Entry{Known{}, now, changes_of_ ? changes_of_(key) : 0} : slot;
        put(next.known);
        std::swap(slot, next);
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
        } else if (what == Drop::text) {
            it->second.known.text.reset();
            if constexpr (requires { it->second.known.shown; }) it->second.known.shown.reset();
        } else {
            if constexpr (requires { it->second.known.shown; }) it->second.known.shown.reset();
        }
    }

private:
    struct Entry {
        Known known;
        Clock::time_point since;  // when this entry was first kept
        std::uint64_t changes = 0;  // its program's count of changes then
    };
    bool past_time(const std::string& key, const Entry& e, Clock::time_point now) const {
        const auto age = now - e.since;
        if (age > kKeptQuietFor) return true;
        return age > kKeptFor && (!changes_of_ || changes_of_(key) != e.changes);
    }
    std::function<std::uint64_t(const std::string&)> changes_of_;
    std::unordered_map<std::string, Entry> known_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    std::uint64_t drops_ = 0;
    std::uint64_t all_dropped_at_ = 0;
    std::unordered_map<std::string, std::uint64_t> dropped_at_;
};

}  // namespace tarnwick::platform::linux_backend
