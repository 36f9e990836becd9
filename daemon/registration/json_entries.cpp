#include "daemon/registration/json_entries.h"

#include "base/unicode.h"
#include "daemon/registration/files.h"

namespace tarnwick::registration {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kEntryName = "tarnwick";
constexpr std::string_view kQuotedName = "\"tarnwick\"";

// The project location "/projects/*/mcpServers".
json* project_servers(json& doc) {
    if (!doc.is_object()) return nullptr;
    auto p = doc.find("projects");
    if (p == doc.end() || !p->is_object()) return nullptr;
    auto star = p->find("*");
    if (star == p->end() || !star->is_object()) return nullptr;
    auto servers = star->find("mcpServers");
    if (servers == star->end() || !servers->is_object()) return nullptr;
    return &*servers;
}

std::optional<json> parse(std::string_view text, std::string* error = nullptr) {
    // JSON text carries no byte-order mark; a file that starts with one is
    // refused like any other text that is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) {
        if (error) *error = "expected value (line 1, column 1), found a byte-order mark";
        return std::nullopt;
    }
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

bool folder_exists(const fs::path& file) { return path_exists(file.has_parent_path() ? file.parent_path() : fs::path(".")); }

Result<RegisterOutcome> write_outcome(const fs::path& file, const json& doc, RegisterOutcome outcome) {
    if (outcome == RegisterOutcome::UpToDate) return outcome;
    TW_TRY(write_json_document(file, doc));
    return outcome;
}

}  // namespace

Result<json> read_json_document(const fs::path& path) {
    if (!path_exists(path)) return json::object();
    auto text = read_utf8(path);
    if (!text) {
        // Gone between the two looks: as missing.
        if (text.error().is("not_found")) return json::object();
        return fail(std::move(text).error());
    }
    if (text::trim_ws(*text).empty()) return json::object();
    std::string why;
    auto doc = parse(*text, &why);
    if (!doc) return fail(Error(why, "parse").context("parsing " + path_text(path)));
    return std::move(*doc);
}

std::string pretty_json(const json& doc) { return doc.dump(2); }

Result<void> write_json_document(const fs::path& path, const json& doc) {
    return replace_file(path, pretty_json(doc));
}

json server_entry(const fs::path& bridge_path) {
    return json{{"args", json::array()}, {"command", path_text(bridge_path)}, {"env", json::object()}, {"type", "stdio"}};
}

Result<RegisterOutcome> upsert_server_entry(json& doc, std::string_view key, const json& entry) {
    if (doc.is_null()) doc = json::object();
    if (!doc.is_object())
        return fail(std::string("the top level is ") + doc.type_name() +
                    ", not an object, so it cannot take an MCP server entry; the file was left as it was");
    const std::string k(key);
    auto servers = doc.find(k);
    if (servers == doc.end() || !servers->is_object()) {
        doc[k] = json::object();
        servers = doc.find(k);
    }
    auto old = servers->find(std::string(kEntryName));
    const bool had_entry = old != servers->end();
    std::string old_command;
    if (had_entry && old->is_object()) {
        auto c = old->find("command");
        if (c != old->end() && c->is_string()) old_command = c->get<std::string>();
    }
    std::string new_command;
    if (auto c = entry.find("command"); c != entry.end() && c->is_string()) new_command = c->get<std::string>();
    if (old_command == new_command) return RegisterOutcome::UpToDate;
    (*servers)[std::string(kEntryName)] = entry;
    return had_entry ? RegisterOutcome::Updated : RegisterOutcome::Registered;
}

Result<RegisterOutcome> register_json_client(const fs::path& file, std::string_view key, const fs::path& bridge_path) {
    if (!folder_exists(file)) return RegisterOutcome::NotInstalled;
    json doc = TW_TRY(read_json_document(file));
    const auto outcome = TW_TRY(upsert_server_entry(doc, key, server_entry(bridge_path)));
    return write_outcome(file, doc, outcome);
}

Result<RegisterOutcome> register_claude_code(const fs::path& json_file, const fs::path& claude_folder,
                                             const fs::path& bridge_path) {
    if (!folder_exists(json_file)) return RegisterOutcome::NotInstalled;
    json doc = TW_TRY(read_json_document(json_file));
    const json entry = server_entry(bridge_path);
    if (!holds_client_files(claude_folder) && !path_exists(json_file)) return RegisterOutcome::NotInstalled;
    if (doc.is_null()) doc = json::object();
    bool removed_project = false;
    if (doc.is_object())
        if (json* project = project_servers(doc)) removed_project = project->erase(std::string(kEntryName)) > 0;
    const auto outcome = TW_TRY(upsert_server_entry(doc, "mcpServers", entry));
    if (outcome == RegisterOutcome::UpToDate) {
        if (!removed_project) return outcome;
        return write_outcome(json_file, doc, RegisterOutcome::Updated);
    }
    return write_outcome(json_file, doc,
                         removed_project ? RegisterOutcome::Updated : outcome);
}

Result<RegisterOutcome> register_lovable(const fs::path& first_sign, const fs::path& second_sign, const fs::path& folder,
                                         const fs::path& file, const fs::path& bridge_path) {
    if (!path_exists(first_sign) && !path_exists(second_sign)) return RegisterOutcome::NotInstalled;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(system_error("creating " + path_text(folder), ec));
    json doc = TW_TRY(read_json_document(file));
    const auto outcome = TW_TRY(upsert_server_entry(doc, "mcpServers", server_entry(bridge_path)));
    return write_outcome(file, doc, outcome);
}

Result<bool> remove_json_entry(const fs::path& file, std::string_view key) {
    auto text = read_utf8(file);
    if (!text) {
        if (text.error().is("not_found")) return false;
        return fail(std::move(text).error());
    }
    // A file holding only white space has no entry to remove.
    if (text::trim_ws(*text).empty()) return false;
    auto doc = parse(*text);
    if (!doc) {
        if (text->find(kQuotedName) != std::string::npos)
            return fail(path_text(file) +
                        " is not plain JSON (comments?) and still contains a tarnwick entry — remove it manually");
        return false;
    }
    bool removed = false;
    if (doc->is_object()) {
        auto servers = doc->find(std::string(key));
        if (servers != doc->end() && servers->is_object()) removed = servers->erase(std::string(kEntryName)) > 0;
        if (json* project = project_servers(*doc)) removed = project->erase(std::string(kEntryName)) > 0 || removed;
    }
    if (!removed) return false;
    TW_TRY(write_json_document(file, *doc));
    return true;
}

bool json_entry_present(const fs::path& file, std::string_view key) {
    auto text = read_utf8(file);
    if (!text) return false;
    auto doc = parse(*text);
    if (!doc) return text->find(kQuotedName) != std::string::npos;
    if (!doc->is_object()) return false;
    auto servers = doc->find(std::string(key));
    return servers != doc->end() && servers->is_object() && servers->contains(std::string(kEntryName));
}

}  // namespace tarnwick::registration
