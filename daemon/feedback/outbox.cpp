#include "daemon/feedback/outbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/privacy/redact.h"
#include "daemon/feedback/state.h"

namespace tarnwick::feedback {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::vector<std::string_view>& pending_keys() {
    static const std::vector<std::string_view> k = {"example", "mode", "queued_at", "next_attempt", "attempts"};
    return k;
}
const std::vector<std::string_view>& preference_keys() {
    static const std::vector<std::string_view> k = {"owner", "enabled", "enabled_since"};
    return k;
}

std::optional<std::string> read_file(const fs::path& path, std::optional<std::uintmax_t> limit) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    if (limit && size > *limit) return std::nullopt;
    return try_read_file(path);
}

// The members of a record in object or array form, in `keys` order; all
// required, nothing for any other shape.
std::optional<std::vector<const json*>> exact_members(const json& v, const std::vector<std::string_view>& keys) {
    std::vector<const json*> out(keys.size(), nullptr);
    if (v.is_object()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto it = v.find(std::string(keys[i]));
            if (it == v.end()) return std::nullopt;
            out[i] = &*it;
        }
        return out;
    }
    if (v.is_array() && v.size() == keys.size()) {
        for (std::size_t i = 0; i < keys.size(); ++i) out[i] = &v[i];
        return out;
    }
    return std::nullopt;
}

std::optional<std::int64_t> as_i64(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

bool Preference::covers(const api::RewriteExample& e) const {
    return enabled && owner == e.owner && e.started_at_ms >= enabled_since;
}

fs::path outbox_dir(const fs::path& log_dir) { return log_dir / "rewrite-feedback"; }

fs::path outbox_file_path(const fs::path& dir, std::string_view rewrite_id) {
    return dir / ("example-" + std::string(rewrite_id) + ".json");
}

std::vector<fs::path> list_outbox(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.starts_with("example-") && name.ends_with(".json") && name.size() >= 13) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<Pending> read_pending(const fs::path& path) {
    auto text = read_file(path, kPendingFileLimit);
    if (!text) return std::nullopt;
    api::StrictParse rules;
    for (auto k : pending_keys()) rules.top_keys.emplace(k);
    rules.nested_key = "example";
    for (auto k : api::example_keys()) rules.nested_keys.emplace(k);
    auto v = api::parse_record_text(*text, rules);
    if (!v) return std::nullopt;
    auto m = exact_members(*v, pending_keys());
    if (!m) return std::nullopt;
    auto ex = api::example_from_json(*(*m)[0]);
    if (!ex || !(*m)[1]->is_string()) return std::nullopt;
    auto queued = as_i64(*(*m)[2]);
    auto next = as_i64(*(*m)[3]);
    auto attempts = as_i64(*(*m)[4]);
    if (!queued || !next || !attempts || *attempts < 0 || *attempts > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return Pending{std::move(*ex), (*m)[1]->get<std::string>(), *queued, *next, static_cast<std::uint32_t>(*attempts)};
}

std::string serialize_pending(const Pending& p) {
    return fmt::format(R"({{"example":{},"mode":{},"queued_at":{},"next_attempt":{},"attempts":{}}})",
                       api::serialize_example(p.example), json(p.mode).dump(), p.queued_at, p.next_attempt, p.attempts);
}

Result<void> write_atomic(const fs::path& target, const std::string& bytes) {
    if (!target.has_parent_path()) return fail("missing feedback directory");
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    fs::path tmp = target;
    tmp.replace_extension("tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string msg = std::strerror(errno);
            ::close(fd);
            return fail(msg);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        std::string msg = std::strerror(errno);
        ::close(fd);
        return fail(msg);
    }
    ::close(fd);
    fs::rename(tmp, target, ec);
    if (ec) return fail(ec.message());
    return {};
}

Result<void> write_pending(const fs::path& path, const Pending& p) { return write_atomic(path, serialize_pending(p)); }

Result<void> enqueue_example(const fs::path& dir, api::RewriteExample example, const std::string& mode, std::int64_t now) {
    const fs::path path = outbox_file_path(dir, example.rewrite_id);
    if (file_exists(path)) {
        if (mode != "manual") return {};
        auto current = read_pending(path);
        if (!current) return {};
        current->mode = "manual";
        current->next_attempt = now;
        return write_pending(path, *current);
    }
    if (list_outbox(dir).size() >= kOutboxCap) return fail(std::string(kQueueFull));
    Pending p;
    p.next_attempt = mode == "manual" ? now : example.started_at + kObservationWindow;
    p.example = std::move(example);
    p.mode = mode;
    p.queued_at = now;
    p.attempts = 0;
    return write_pending(path, p);
}

Preference read_preference(const fs::path& dir) {
    auto text = read_file(dir / "preference.json", std::nullopt);
    if (!text) return {};
    api::StrictParse rules;
    for (auto k : preference_keys()) rules.top_keys.emplace(k);
    auto v = api::parse_record_text(*text, rules);
    if (!v) return {};
    auto m = exact_members(*v, preference_keys());
    if (!m || !(*m)[0]->is_string() || !(*m)[1]->is_boolean()) return {};
    auto since = as_i64(*(*m)[2]);
    if (!since) return {};
    return Preference{(*m)[0]->get<std::string>(), (*m)[1]->get<bool>(), *since};
}

Result<void> write_preference(const fs::path& dir, const Preference& p) {
    return write_atomic(dir / "preference.json", fmt::format(R"({{"owner":{},"enabled":{},"enabled_since":{}}})",
                                                             json(p.owner).dump(), p.enabled, p.enabled_since));
}

bool redact_json_strings(json& value, const redact::Redactor& redactor) {
    return redact::redact_json(redactor, value);
}

}  // namespace tarnwick::feedback
