#include "gui/transcription/offline_queue.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tarnwick::gui::transcription::queue {

namespace fs = std::filesystem;

namespace {

const auto& queue_log() {
    static const auto l = log::get("tarnwick_lib::transcription::queue");
    return l;
}

Result<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail("cannot open " + p.filename().string());
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail("cannot read " + p.filename().string());
    return ss.str();
}

// Written beside and renamed over: a crash leaves the old file or the new.
Result<void> write_file(const fs::path& p, std::string_view bytes) {
    const fs::path tmp = p.parent_path() / (p.filename().string() + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail("cannot create " + tmp.filename().string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return fail("cannot write " + tmp.filename().string());
        }
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail(ec.message());
    }
    return {};
}

}  // namespace

bool valid_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

std::string encode(const QueuedMeta& m) {
    nlohmann::ordered_json j;
    j["session_id"] = m.session_id;
    j["recorded_at"] = m.recorded_at;
    j["app"] = m.app;
    j["recording_ms"] = m.recording_ms;
    j["reason"] = m.reason;
    j["attempts"] = m.attempts;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<QueuedMeta> decode(std::string_view text) {
    bool duplicate = false;
    std::set<std::string> keys;
    auto cb = [&](int depth, nlohmann::json::parse_event_t e, nlohmann::json& parsed) {
        if (e == nlohmann::json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    auto j = nlohmann::json::parse(text, cb, false);
    if (j.is_discarded() || duplicate) return std::nullopt;
    nlohmann::json session_id, recorded_at, app, recording_ms, reason, attempts;
    if (j.is_object()) {
        auto get = [&](const char* k) { return j.contains(k) ? j.at(k) : nlohmann::json(); };
        session_id = get("session_id");
        recorded_at = get("recorded_at");
        app = get("app");
        recording_ms = get("recording_ms");
        reason = get("reason");
        attempts = get("attempts");
    } else if (j.is_array() && (j.size() == 5 || j.size() == 6)) {
        session_id = j[0], recorded_at = j[1], app = j[2], recording_ms = j[3], reason = j[4];
        if (j.size() == 6) attempts = j[5];
    } else {
        return std::nullopt;
    }
    if (!session_id.is_string() || !recorded_at.is_number_integer() || !app.is_string() ||
        !recording_ms.is_number_unsigned() || !reason.is_string())
        return std::nullopt;
    QueuedMeta m;
    m.session_id = session_id.get<std::string>();
    m.recorded_at = recorded_at.is_number_unsigned() && recorded_at.get<std::uint64_t>() > INT64_MAX
                        ? INT64_MAX
                        : recorded_at.get<std::int64_t>();
    m.app = app.get<std::string>();
    m.recording_ms = recording_ms.get<std::uint64_t>();
    m.reason = reason.get<std::string>();
    if (!attempts.is_null()) {
        if (!attempts.is_number_unsigned() || attempts.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
        m.attempts = attempts.get<std::uint32_t>();
    }
    return m;
}

Listing list(const fs::path& dir, std::chrono::seconds torn_after) {
    Listing out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return out;
    std::set<std::string> paired;
    std::vector<fs::path> samples_files;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        const std::string stem = p.stem().string();
        if (p.extension() == ".pcm") {
            samples_files.push_back(p);
            continue;
        }
        if (p.extension() != ".json" || stem.empty()) continue;
        auto text = read_file(p);
        std::optional<QueuedMeta> meta = text ? decode(*text) : std::nullopt;
        if (!meta || meta->session_id != stem || !valid_id(stem)) {
            out.broken.push_back(p);
            continue;
        }
        if (!fs::is_regular_file(dir / (stem + ".pcm"), fe)) {
            out.broken.push_back(p);
            continue;
        }
        paired.insert(stem);
        out.items.push_back(std::move(*meta));
    }
    const auto now = fs::file_time_type::clock::now();
    for (const auto& p : samples_files) {
        if (paired.contains(p.stem().string())) continue;
        std::error_code fe;
        if (fs::exists(dir / (p.stem().string() + ".json"), fe)) continue;  // a broken record, listed above
        const auto written = fs::last_write_time(p, fe);
        if (!fe && now - written >= torn_after) out.broken.push_back(p);
    }
    std::stable_sort(out.items.begin(), out.items.end(),
                     [](const QueuedMeta& a, const QueuedMeta& b) { return a.recorded_at < b.recorded_at; });
    return out;
}

Result<void> save(const fs::path& dir, const QueuedMeta& meta, std::span<const std::int16_t> samples) {
    if (!valid_id(meta.session_id)) return fail("invalid session id");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    const auto listing = list(dir);
    std::uint64_t bytes = 0;
    for (const auto& m : listing.items) {
        std::error_code se;
        const auto size = fs::file_size(dir / (m.session_id + ".pcm"), se);
        if (!se) bytes += size;
    }
    if (listing.items.size() >= kMaxItems || bytes + 2 * samples.size() > kMaxBytes)
        return fail("queue full (" + std::to_string(listing.items.size()) + " items, " +
                    std::to_string(bytes / 1048576) + " MB)");
    std::string raw;
    raw.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        raw.push_back(static_cast<char>(u & 0xFF));
        raw.push_back(static_cast<char>(u >> 8));
    }
    const fs::path pcm = dir / (meta.session_id + ".pcm");
    TW_TRY(write_file(pcm, raw));
    if (auto r = write_file(dir / (meta.session_id + ".json"), encode(meta)); !r) {
        fs::remove(pcm, ec);
        return r;
    }
    queue_log().info("[txn] queue: saved {}ms of dictation for a later transcription ({})", meta.recording_ms,
                     meta.reason);
    return {};
}

Result<void> update(const fs::path& dir, const QueuedMeta& meta) {
    if (!valid_id(meta.session_id)) return fail("invalid session id");
    return write_file(dir / (meta.session_id + ".json"), encode(meta));
}

Result<std::vector<std::int16_t>> read_samples(const fs::path& dir, const std::string& id) {
    if (!valid_id(id)) return fail("invalid session id");
    auto raw = TW_TRY(read_file(dir / (id + ".pcm")));
    std::vector<std::int16_t> out(raw.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(raw[2 * i])) |
                                           static_cast<std::uint16_t>(static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    return out;
}

void remove_saved(const fs::path& dir, const std::string& id) {
    if (!valid_id(id)) return;
    std::error_code ec;
    fs::remove(dir / (id + ".pcm"), ec);
    fs::remove(dir / (id + ".json"), ec);
}

Result<fs::path> set_aside(const fs::path& dir, const fs::path& file) {
    std::error_code ec;
    const fs::path aside = dir / "aside";
    fs::create_directories(aside, ec);
    if (ec) return fail(ec.message());
    fs::path moved;
    for (const char* ext : {".json", ".pcm"}) {
        fs::path from = file;
        from.replace_extension(ext);
        if (!fs::exists(from, ec)) continue;
        fs::path to = aside / from.filename();
        for (int n = 1; fs::exists(to, ec); ++n) to = aside / (from.stem().string() + "-" + std::to_string(n) + ext);
        fs::rename(from, to, ec);
        if (ec) return fail(ec.message());
        if (moved.empty() || from == file) moved = to;
    }
    return moved.empty() ? aside / file.filename() : moved;
}

}  // namespace tarnwick::gui::transcription::queue
