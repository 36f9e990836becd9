#include "base/json_state.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"

namespace tarnwick {
namespace fs = std::filesystem;

fs::path broken_sibling(const fs::path& path) {
    fs::path b = path;
    b += ".broken";
    return b;
}

nlohmann::json load_json_state(const fs::path& path, const nlohmann::json& fallback, JsonStateOutcome* outcome,
                               std::string* problem) {
    auto set = [&](JsonStateOutcome o, std::string why) {
        if (outcome) *outcome = o;
        if (problem) *problem = std::move(why);
    };
    auto bytes = read_file(path);
    if (!bytes) {
        if (bytes.error().is("not_found")) {
            set(JsonStateOutcome::missing, {});
            return fallback;
        }
        // Unreadable for another reason (permissions, I/O): leave the file
        // where it is; moving it could fail the same way and we must not lose it.
        set(JsonStateOutcome::quarantined, bytes.error().to_string());
        return fallback;
    }
    try {
        auto value = nlohmann::json::parse(*bytes);
        set(JsonStateOutcome::loaded, {});
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        std::error_code ec;
        fs::rename(path, broken_sibling(path), ec);
        std::string why = std::string("not valid JSON: ") + e.what();
        if (ec) why += " (could not move it aside: " + ec.message() + ")";
        set(JsonStateOutcome::quarantined, std::move(why));
        return fallback;
    }
}

Result<void> save_json_state(const fs::path& path, const nlohmann::json& value, std::optional<fs::perms> mode) {
    std::string text;
    try {
        text = value.dump(2);
    } catch (const nlohmann::json::type_error& e) {
        // Invalid UTF-8 in a string: refuse rather than write a file that will not load.
        return fail(std::string("cannot encode ") + path.string() + ": " + e.what(), "encode");
    }
    text += '\n';
    return with_context(write_file_atomic(path, text, mode), "saving " + path.filename().string());
}

}  // namespace tarnwick
