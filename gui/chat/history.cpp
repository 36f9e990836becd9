#include "gui/chat/history.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "core/settings/config.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::chat {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const auto& history_log() {
    static const auto l = log::get("tarnwick_lib::chat_history");
    return l;
}

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

bool plain_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (unsigned char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string os_error(const std::error_code& ec) { return ec.message(); }
std::string errno_text(int e) { return std::strerror(e); }

// The extension of a file name: after its last dot, unless that dot starts
// the name.
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out.replace_extension(suffix);
    return out;
}

enum class ReadOutcome { Ok, Missing, Failed };
struct FileText {
    ReadOutcome outcome = ReadOutcome::Failed;
    std::string text;
    std::string error;
};

// The whole file as UTF-8 text.
FileText read_text(const fs::path& p) {
    FileText out;
    std::error_code ec;
    if (!fs::exists(p, ec)) {
        if (!ec) {
            out.outcome = ReadOutcome::Missing;
            return out;
        }
    }
    if (fs::is_directory(p, ec)) {
        out.error = errno_text(EISDIR);
        return out;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        out.error = errno_text(errno ? errno : EIO);
        return out;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        out.error = errno_text(EIO);
        return out;
    }
    out.text = std::move(ss).str();
    if (!text::is_valid_utf8(out.text)) {
        out.text.clear();
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    out.outcome = ReadOutcome::Ok;
    return out;
}

// The title's rank and value of one document (higher wins).
std::pair<int, double> title_rank(const json& doc) {
    if (auto it = doc.find("titledByUser"); it != doc.end() && it->is_boolean() && it->get<bool>()) return {2, 0.0};
    if (auto it = doc.find("titledAt"); it != doc.end() && it->is_number()) return {1, it->get<double>()};
    return {0, 0.0};
}

double number_or_lowest(const json& v) {
    return v.is_number() ? v.get<double>() : std::numeric_limits<double>::lowest();
}

bool has_identity(const json& m) { return m.is_object() && m.contains("id") && m["id"].is_string(); }

json take_messages(json& doc) {
    json out = json::array();
    if (auto it = doc.find("messages"); it != doc.end()) {
        if (it->is_array()) out = std::move(*it);
        doc.erase(it);
    }
    return out;
}

json merge_messages(json stored, const json& page) {
    json& r = stored;
    std::optional<std::size_t> anchor;
    std::size_t anonymous_seen = 0;
    for (const json& m : page) {
        std::optional<std::size_t> found;
        if (has_identity(m)) {
            const auto& id = m["id"].get_ref<const std::string&>();
            for (std::size_t i = 0; i < r.size(); ++i)
                if (has_identity(r[i]) && r[i]["id"].get_ref<const std::string&>() == id) {
                    found = i;
                    break;
                }
        } else {
            std::size_t k = 0;
            for (std::size_t i = 0; i < r.size(); ++i) {
                if (has_identity(r[i])) continue;
                if (k == anonymous_seen) {
                    found = i;
                    break;
                }
                ++k;
            }
            ++anonymous_seen;
        }
        if (found) {
            anchor = *found;
            continue;
        }
        const std::size_t at = anchor ? *anchor + 1 : r.size();
        r.insert(r.begin() + static_cast<std::ptrdiff_t>(at), m);
        anchor = at;
    }
    return stored;
}

std::string too_large(std::string_view id, std::size_t n) {
    return fmt::format("chat {} is too large to save ({} bytes)", id, n);
}

// Moves «x».json aside to «x».json.broken (replacing an older one).
Result<void> quarantine(const fs::path& p) {
    std::error_code ec;
    fs::rename(p, with_suffix(p, "json.broken"), ec);
    if (ec) return fail(fmt::format("quarantine {}: {}", p.string(), os_error(ec)));
    return {};
}

}  // namespace

fs::path chats_dir_for(const fs::path& db_path) {
    fs::path base = db_path.has_parent_path() ? db_path.parent_path() : fs::path();
    return base / "chats";
}

fs::path thread_path(const fs::path& folder, std::string_view id) {
    const std::string stem = plain_id(id) ? std::string(id) : fmt::format("h{:016x}", fnv1a64(id));
    return folder / (stem + ".json");
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
    if (!path.has_parent_path()) return fail(fmt::format("no parent for {}", path.string()));
    const fs::path folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", folder.string(), os_error(ec)));
    const fs::path tmp = with_suffix(path, "json.tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(fmt::format("write {}: {}", tmp.string(), errno_text(errno ? errno : EIO)));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            const int e = errno ? errno : EIO;
            out.close();
            fs::remove(tmp, ec);
            return fail(fmt::format("write {}: {}", tmp.string(), errno_text(e)));
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(fmt::format("rename {}: {}", path.string(), os_error(ec)));
    }
    return {};
}

std::string compact_sorted(const json& value) {
    // nlohmann's object keeps its members in a std::map: byte order already.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool mask_thread_secrets(const redact::Redactor& r, json& doc) {
    if (!doc.is_object()) return false;
    bool changed = false;
    for (const char* key : {"title", "workflowReport"})
        if (auto it = doc.find(key); it != doc.end()) changed |= redact::redact_json(r, *it);
    if (auto it = doc.find("messages"); it != doc.end() && it->is_array())
        for (json& m : *it) {
            if (!m.is_object()) continue;
            for (const char* key : {"content", "attachment", "tools"})
                if (auto f = m.find(key); f != m.end()) changed |= redact::redact_json(r, *f);
        }
    return changed;
}

json merge_documents(json stored, json page) {
    const auto s_rank = title_rank(stored), p_rank = title_rank(page);
    const bool stored_title_wins = s_rank.first > p_rank.first || (s_rank.first == p_rank.first && s_rank.second > p_rank.second);
    auto copy_of = [&](const char* key) -> std::optional<json> {
        auto it = stored.find(key);
        return it == stored.end() ? std::nullopt : std::optional<json>(*it);
    };
    const auto s_title = copy_of("title"), s_titled_at = copy_of("titledAt"), s_by_user = copy_of("titledByUser");
    const auto s_created = copy_of("createdAt"), s_updated = copy_of("updatedAt");

    json s_messages = take_messages(stored);
    json p_messages = take_messages(page);
    json result = std::move(stored);
    for (auto& [k, v] : page.items()) result[k] = v;
    result["messages"] = merge_messages(std::move(s_messages), p_messages);
    if (stored_title_wins) {
        for (auto& [key, value] : {std::pair{"title", &s_title}, {"titledAt", &s_titled_at}, {"titledByUser", &s_by_user}}) {
            if (*value) result[key] = **value;
            else result.erase(key);
        }
    }
    if (s_created) result["createdAt"] = *s_created;
    if (s_updated) {
        auto it = result.find("updatedAt");
        const json& mine = it != result.end() ? *it : *s_updated;
        if (number_or_lowest(*s_updated) > number_or_lowest(mine)) result["updatedAt"] = *s_updated;
    }
    return result;
}

HistoryOptions settings_history_options(settings::SettingsRead settings) {
    HistoryOptions o;
    o.folder = [settings] {
        auto cfg = settings();
        return chats_dir_for(cfg ? cfg->db_path : config::Config::defaults().db_path);
    };
    o.redact_sensitive = [settings]() -> std::optional<bool> {
        auto cfg = settings();
        if (!cfg) return std::nullopt;
        return cfg->redact_sensitive;
    };
    return o;
}

ChatHistory::ChatHistory(HistoryOptions options) : options_(std::move(options)) {}
ChatHistory::~ChatHistory() = default;

const redact::Redactor& ChatHistory::redactor() {
    return *redact::Redactor::shared(true);
}

bool ChatHistory::masking_on() const {
    // Masking is the default: only settings that say so turn it off.
    return options_.redact_sensitive ? options_.redact_sensitive().value_or(true) : true;
}

Result<void> ChatHistory::save(const std::string& id, const std::string& body) {
    if (body.size() > kMaxChatBytes) return fail(too_large(id, body.size()));
    const fs::path path = thread_path(folder(), id);
    // Secrets are masked before the text reaches the disk; a body that is
    // not JSON is stored as the page sent it.
    std::string text = body;
    if (masking_on()) {
        json doc = json::parse(body, nullptr, false);
        if (!doc.is_discarded() && mask_thread_secrets(redactor(), doc)) text = compact_sorted(doc);
    }
    MutexLock l(lock_);
    // A stored file that is not JSON is kept aside rather than overwritten.
    FileText old = read_text(path);
    if (old.outcome == ReadOutcome::Failed || (old.outcome == ReadOutcome::Ok && !json::accept(old.text))) {
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            history_log().warn("chat history: stored document is not JSON; kept aside before save path={}",
                               path.string());
            TW_TRY(quarantine(path));
        }
    }
    return write_atomic(path, text);
}

Result<std::optional<std::string>> ChatHistory::get(const std::string& id) const {
    FileText f = read_text(thread_path(folder(), id));
    if (f.outcome == ReadOutcome::Missing) return std::optional<std::string>();
    if (f.outcome == ReadOutcome::Failed) return fail(f.error);
    return std::optional<std::string>(std::move(f.text));
}

Result<void> ChatHistory::archive(const std::string& id) {
    const fs::path dir = folder();
    const fs::path path = thread_path(dir, id);
    MutexLock l(lock_);
    if (!path.has_filename()) return fail(fmt::format("no file name in {}", path.string()));
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (ec || !fs::exists(path, ec)) return {};
    const fs::path archive_dir = dir / "archive";
    fs::create_directories(archive_dir, ec);
    if (ec) return fail(fmt::format("create {}: {}", archive_dir.string(), os_error(ec)));
    fs::rename(path, archive_dir / path.filename(), ec);
    if (ec) return fail(fmt::format("archive {}: {}", path.string(), os_error(ec)));
    return {};
}

Result<void> ChatHistory::remove(const std::string& id) {
    const fs::path path = thread_path(folder(), id);
    MutexLock l(lock_);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(fmt::format("delete {}: {}", path.string(), os_error(ec)));
    return {};
}

Result<std::string> ChatHistory::merge(const std::string& id, const std::string& body) {
    if (body.size() > kMaxChatBytes) return fail(too_large(id, body.size()));
    json page;
    try {
        page = json::parse(body);
    } catch (const json::exception& e) {
        return fail(fmt::format("chat {} is not a JSON object: {}", id, e.what()));
    }
    if (!page.is_object())
        return fail(fmt::format("chat {} is not a JSON object: invalid type: {}, expected an object", id,
                                page.type_name()));
    const bool mask = masking_on();
    const fs::path path = thread_path(folder(), id);

    MutexLock l(lock_);
    std::optional<json> stored;
    FileText f = read_text(path);
    if (f.outcome == ReadOutcome::Failed) return fail(fmt::format("read {}: {}", path.string(), f.error));
    if (f.outcome == ReadOutcome::Ok) {
        json doc = json::parse(f.text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            history_log().warn("chat history: stored document is not JSON; quarantined before merge path={}",
                               path.string());
            TW_TRY(quarantine(path));
        } else {
            stored = std::move(doc);
        }
    }
    json result = stored ? merge_documents(std::move(*stored), std::move(page)) : std::move(page);
    if (mask) mask_thread_secrets(redactor(), result);
    std::string text = compact_sorted(result);
    if (text.size() > kMaxChatBytes) return fail(too_large(id, text.size()));
    TW_TRY(write_atomic(path, text));
    return text;
}

void ChatHistory::redact_sweep(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir / kSweepMarker, ec)) return;
    if (auto on = options_.redact_sensitive ? options_.redact_sensitive() : std::optional<bool>(true); on && !*on)
        return;
    const redact::Redactor& r = redactor();
    std::uint64_t rewritten = 0;
    bool complete = true;
    MutexLock l(lock_);
    for (const fs::path& d : {dir, dir / "archive"}) {
        fs::directory_iterator it(d, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path p = it->path();
            if (extension_of(p.filename().string()) != "json") continue;
            FileText f = read_text(p);
            if (f.outcome != ReadOutcome::Ok) {
                complete = false;
                continue;
            }
            json doc = json::parse(f.text, nullptr, false);
            if (doc.is_discarded()) continue;
            if (!mask_thread_secrets(r, doc)) continue;
            if (auto w = write_atomic(p, compact_sorted(doc)); w) {
                ++rewritten;
            } else {
                history_log().warn("chat history: redact sweep write failed: {} path={}", w.error().to_string(),
                                   p.string());
                complete = false;
            }
        }
    }
    if (rewritten > 0) history_log().info("chat history: secrets masked in stored transcripts threads={}", rewritten);
    if (complete && fs::is_directory(dir, ec)) {
        std::ofstream marker(dir / kSweepMarker, std::ios::binary | std::ios::trunc);
        if (!marker)
            history_log().warn("chat history: redact sweep marker not written: {}", errno_text(errno ? errno : EIO));
    }
}

Result<std::string> ChatHistory::load() {
    const fs::path dir = folder();
    redact_sweep(dir);
    std::error_code ec;
    if (!fs::exists(dir, ec) && !ec) return std::string(R"({"quarantined":0})");
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::string(R"({"quarantined":0})");
        return fail(fmt::format("read {}: {}", dir.string(), os_error(ec)));
    }
    std::uint64_t quarantined = 0;
    std::string lines;
    // The listing tidies the folder; it holds the lock so that its removals
    // and renames never cross a save of the same thread.
    MutexLock l(lock_);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        const std::string_view ext = extension_of(p.filename().string());
        if (ext == "tmp") {
            std::error_code ignored;
            fs::remove(p, ignored);
            continue;
        }
        if (ext != "json") continue;
        FileText f = read_text(p);
        if (f.outcome != ReadOutcome::Ok) {
            if (f.outcome == ReadOutcome::Failed)
                history_log().warn("chat history: unreadable thread skipped: {} path={}", f.error, p.string());
            continue;
        }
        std::optional<std::string> line;
        if (f.text.find('\n') != std::string::npos) {
            json doc = json::parse(f.text, nullptr, false);
            if (!doc.is_discarded()) line = compact_sorted(doc);
        } else if (json::accept(f.text)) {
            line = std::move(f.text);
        }
        if (!line) {
            history_log().warn("chat history: document is not JSON; quarantined path={}", p.string());
            if (quarantine(p)) ++quarantined;
            continue;
        }
        lines += '\n';
        lines += *line;
    }
    return fmt::format(R"({{"quarantined":{}}})", quarantined) + lines;
}

void register_history_commands(CommandTable& table, std::shared_ptr<ChatHistory> h) {
    register_command(table, "chat_history_load", [h](const json&, CommandContext&) -> Result<json> {
        return json(TW_TRY(h->load()));
    });
    register_command(table, "chat_history_get", [h](const json& a, CommandContext& ctx) -> Result<json> {
        const std::string id = TW_TRY(args::text(a, ctx, "id"));
        auto text = TW_TRY(h->get(id));
        return text ? json(std::move(*text)) : json(nullptr);
    });
    register_command(table, "chat_history_save", [h](const json& a, CommandContext& ctx) -> Result<json> {
        const std::string id = TW_TRY(args::text(a, ctx, "id"));
        const std::string body = TW_TRY(args::text(a, ctx, "body"));
        TW_TRY(h->save(id, body));
        return json(nullptr);
    });
    register_command(table, "chat_history_merge", [h](const json& a, CommandContext& ctx) -> Result<json> {
        const std::string id = TW_TRY(args::text(a, ctx, "id"));
        const std::string body = TW_TRY(args::text(a, ctx, "body"));
        return json(TW_TRY(h->merge(id, body)));
    });
    register_command(table, "chat_history_archive", [h](const json& a, CommandContext& ctx) -> Result<json> {
        TW_TRY(h->archive(TW_TRY(args::text(a, ctx, "id"))));
        return json(nullptr);
    });
    register_command(table, "chat_history_delete", [h](const json& a, CommandContext& ctx) -> Result<json> {
        TW_TRY(h->remove(TW_TRY(args::text(a, ctx, "id"))));
        return json(nullptr);
    });
}

}  // namespace tarnwick::gui::chat
