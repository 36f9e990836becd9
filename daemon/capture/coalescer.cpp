#include "daemon/capture/coalescer.h"

#include <utf8proc.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/unicode.h"

namespace tarnwick::capture {

namespace {

constexpr size_t kFingerprintBytes = 8000;
constexpr size_t kPrefixChars = 8000;
constexpr size_t kMaxWords = 4096;
constexpr float kSimilarity = 0.7f;
constexpr float kContainment = 0.3f;
constexpr float kTerminalSimilarity = 0.9f;
constexpr auto kMaxEntryAge = std::chrono::seconds(1800);

std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 0xcbf29ce484222325ULL) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t splitmix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

const std::array<std::uint64_t, 64>& seeds() {
    static const std::array<std::uint64_t, 64> s = [] {
        std::array<std::uint64_t, 64> out{};
        std::uint64_t x = 0x5EEDC0A1E5CE1234ULL;
        for (auto& v : out) v = x = splitmix(x + 0x9E3779B97F4A7C15ULL);
        return out;
    }();
    return s;
}

bool is_word_char(char32_t c) {
    if (c < 128) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::string_view prefix_chars(std::string_view s, size_t n) { return text::truncate_chars(s, n); }

double seconds_since(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point then) {
    if (then >= now) return 0;
    return std::chrono::duration<double>(now - then).count();
}

}  // namespace

namespace coalescer {

TextFingerprint fingerprint(std::string_view text) {
    TextFingerprint fp;
    fp.minhash.fill(std::numeric_limits<std::uint64_t>::max());
    std::string lower = text::to_lower(text::truncate_bytes(text, kFingerprintBytes));
    std::vector<std::string_view> words;
    std::string_view s = lower;
    size_t pos = 0, start = std::string_view::npos;
    while (pos < s.size()) {
        size_t here = pos;
        char32_t c = text::next_code_point(s, pos);
        if (is_word_char(c)) {
            if (start == std::string_view::npos) start = here;
        } else if (start != std::string_view::npos) {
            words.push_back(s.substr(start, here - start));
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    for (auto w : words) {
        if (fp.words.size() >= kMaxWords) break;
        fp.words.insert(fnv1a(w));
    }
    const auto& sd = seeds();
    for (size_t i = 0; i + 3 <= words.size(); ++i) {
        std::uint64_t h = fnv1a(words[i]);
        h = fnv1a(" ", h);
        h = fnv1a(words[i + 1], h);
        h = fnv1a(" ", h);
        h = fnv1a(words[i + 2], h);
        for (size_t k = 0; k < 64; ++k) {
            std::uint64_t z = splitmix(h + 0x9E3779B97F4A7C15ULL + sd[k]);
            fp.minhash[k] = std::min(fp.minhash[k], z);
        }
    }
    return fp;
}

float containment(const TextFingerprint& a, const TextFingerprint& b) {
    if (a.words.empty()) return 0;
    size_t shared = 0;
    for (auto w : a.words) shared += b.words.contains(w);
    return static_cast<float>(shared) / static_cast<float>(a.words.size());
}

float similarity(const TextFingerprint& a, const TextFingerprint& b) {
    int eq = 0;
    for (size_t i = 0; i < 64; ++i) eq += a.minhash[i] == b.minhash[i];
    return static_cast<float>(eq) / 64.0f;
}

bool is_tiny_change(std::string_view a, std::string_view b) {
    std::u32string x = text::to_u32(a), y = text::to_u32(b);
    size_t lx = x.size(), ly = y.size();
    if ((lx > ly ? lx - ly : ly - lx) > 3) return false;
    size_t p = 0;
    while (p < lx && p < ly && x[p] == y[p]) ++p;
    size_t s = 0;
    while (s < lx - p && s < ly - p && x[lx - 1 - s] == y[ly - 1 - s]) ++s;
    return std::max(lx - p - s, ly - p - s) < 4;
}

Sighting observe_sighting(CoalescerEntry& entry, std::chrono::steady_clock::time_point now,
                          const TextFingerprint& fingerprint, std::string label) {
    Sighting out{entry.snapshot_id, seconds_since(now, entry.last_seen),
                 containment(entry.fingerprint, fingerprint) >= 0.9f};
    entry.last_seen = now;
    entry.text_prefix = std::move(label);
    if (fingerprint.words.size() > entry.fingerprint.words.size()) entry.fingerprint = fingerprint;
    return out;
}

}  // namespace coalescer

std::optional<Extension> Coalescer::observe(const std::string& key, const std::string& snapshot_id,
                                            std::string_view content, const std::string& app, bool terminal,
                                            std::chrono::steady_clock::time_point now) {
    std::string_view prefix = prefix_chars(content, kPrefixChars);
    const double window_s = static_cast<double>(window_.count());
    auto young = [&](const CoalescerEntry& e) {
        return seconds_since(now, e.last_seen) < window_s && now - e.first_seen < kMaxEntryAge;
    };
    MutexLock g(mu_);
    std::shared_ptr<const TextFingerprint> fp;
    if (auto it = entries_.find(key); it != entries_.end() && it->second.last_snapshot_id == snapshot_id)
        fp = it->second.last_fingerprint;
    if (!fp) fp = std::make_shared<const TextFingerprint>(coalescer::fingerprint(content));
    const TextFingerprint& f = *fp;
    auto extend = [&](CoalescerEntry& e) {
        const Sighting seen = coalescer::observe_sighting(e, now, f, std::string(prefix));
        e.last_snapshot_id = snapshot_id;
        e.last_fingerprint = fp;
        return Extension{seen.key, seen.elapsed_s, seen.similar};
    };

    if (auto it = entries_.find(key); it != entries_.end()) {
        auto& e = it->second;
        bool match = young(e) && (prefix == e.text_prefix || coalescer::is_tiny_change(prefix, e.text_prefix) ||
                                  coalescer::similarity(f, e.fingerprint) >= kSimilarity ||
                                  std::max(coalescer::containment(e.fingerprint, f),
                                           coalescer::containment(f, e.fingerprint)) >= kContainment);
        if (match) return extend(e);
    }
    if (terminal) {
        auto best = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const auto& e = it->second;
            if (it->first == key || e.terminal_app != app || !young(e)) continue;
            if (coalescer::similarity(f, e.fingerprint) < kTerminalSimilarity) continue;
            if (best == entries_.end() || e.last_seen > best->second.last_seen) best = it;
        }
        if (best != entries_.end()) {
            CoalescerEntry moved = std::move(best->second);
            entries_.erase(best);
            Extension x = extend(moved);
            entries_.insert_or_assign(key, std::move(moved));
            return x;
        }
    }
    CoalescerEntry e{snapshot_id, std::string(prefix), terminal ? std::optional<std::string>(app) : std::nullopt, now,
                     now, f, snapshot_id, fp};
    entries_.insert_or_assign(key, std::move(e));
    return std::nullopt;
}

void Coalescer::remove_key(const std::string& key) {
    MutexLock g(mu_);
    entries_.erase(key);
}

void Coalescer::prune(std::chrono::steady_clock::time_point now) {
    MutexLock g(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_seen >= 2 * window_; });
}

size_t Coalescer::size() const {
    MutexLock g(mu_);
    return entries_.size();
}

}  // namespace tarnwick::capture
