#include "daemon/registration/toml_entries.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/unicode.h"
#include "core/settings/config.h"
#include "daemon/registration/files.h"

namespace tarnwick::registration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServers = "mcp_servers";
constexpr std::string_view kTomlEntriesEntryName = "tarnwick";

// ---- A reader of the document's layout: where each statement starts and
// ends and which key it names. Values are skipped, not interpreted; the
// parsed document says what they mean.

enum class Kind { trivia, header, array_header, keyval };

struct Statement {
    Kind kind = Kind::trivia;
    std::vector<std::string> path;  // header path, or the key of a key/value
    size_t begin = 0;
    size_t end = 0;  // after its line feed (or the end of the text)
};

class Layout {
public:
    explicit Layout(std::string_view s) : s_(s) {}

    std::optional<std::vector<Statement>> read() {
        std::vector<Statement> out;
        while (i_ < s_.size()) {
            Statement st;
            st.begin = i_;
            skip_blank();
            if (i_ >= s_.size() || s_[i_] == '\n' || (s_[i_] == '\r' && peek(1) == '\n') || s_[i_] == '#') {
                skip_to_line_end();
            } else if (s_[i_] == '[') {
                const bool array = peek(1) == '[';
                i_ += array ? 2 : 1;
                auto key = read_key();
                if (!key) return std::nullopt;
                skip_blank();
                if (!eat(']') || (array && !eat(']'))) return std::nullopt;
                st.kind = array ? Kind::array_header : Kind::header;
                st.path = std::move(*key);
                skip_to_line_end();
            } else {
                auto key = read_key();
                if (!key) return std::nullopt;
                skip_blank();
                if (!eat('=')) return std::nullopt;
                if (!skip_value()) return std::nullopt;
                st.kind = Kind::keyval;
                st.path = std::move(*key);
            }
            st.end = i_;
            out.push_back(std::move(st));
        }
        return out;
    }

private:
    char peek(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void skip_blank() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    // Past the line feed that ends the current line (comments included).
    void skip_to_line_end() {
        auto nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    }

    std::optional<std::vector<std::string>> read_key() {
        std::vector<std::string> parts;
        for (;;) {
            skip_blank();
            auto part = read_simple_key();
            if (!part) return std::nullopt;
            parts.push_back(std::move(*part));
            skip_blank();
            if (!eat('.')) return parts;
        }
    }

    std::optional<std::string> read_simple_key() {
        if (eat('\'')) {
            auto close = s_.find('\'', i_);
            if (close == std::string_view::npos) return std::nullopt;
            std::string k(s_.substr(i_, close - i_));
            i_ = close + 1;
            return k;
        }
        if (eat('"')) return read_basic_string_body();
        const size_t start = i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
                ++i_;
            else
                break;
        }
        if (i_ == start) return std::nullopt;
        return std::string(s_.substr(start, i_ - start));
    }

    // After the opening quote of a one-line basic string; decodes escapes.
    std::optional<std::string> read_basic_string_body() {
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return out;
            if (c == '\n') return std::nullopt;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) return std::nullopt;
            const char e = s_[i_++];
            switch (e) {
                case 'b': out.push_back('\b'); break;
                case 't': out.push_back('\t'); break;
                case 'n': out.push_back('\n'); break;
                case 'f': out.push_back('\f'); break;
                case 'r': out.push_back('\r'); break;
                case 'e': out.push_back('\x1b'); break;
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case 'u':
                case 'U': {
                    const size_t len = e == 'u' ? 4 : 8;
                    if (i_ + len > s_.size()) return std::nullopt;
                    char32_t cp = 0;
                    for (size_t k = 0; k < len; ++k) {
                        const char h = s_[i_ + k];
                        int v = (h >= '0' && h <= '9') ? h - '0'
                                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                         : -1;
                        if (v < 0) return std::nullopt;
                        cp = cp * 16 + static_cast<char32_t>(v);
                    }
                    i_ += len;
                    text::append_utf8(out, cp);
                    break;
                }
                default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Skips a string that starts at i_ (any of the four forms).
    bool skip_string() {
        const char q = s_[i_];
        const std::string triple(3, q);
        if (s_.compare(i_, 3, triple) == 0) {
            size_t j = i_ + 3;
            for (;;) {
                if (j >= s_.size()) return false;
                if (q == '"' && s_[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (s_.compare(j, 3, triple) == 0) {
                    j += 3;
                    // Up to two more quotes belong to the content.
                    for (int extra = 0; extra < 2 && j < s_.size() && s_[j] == q; ++extra) ++j;
                    i_ = j;
                    return true;
                }
                ++j;
            }
        }
        size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != q && s_[j] != '\n') {
            if (q == '"' && s_[j] == '\\') ++j;
            ++j;
        }
        if (j >= s_.size() || s_[j] != q) return false;
        i_ = j + 1;
        return true;
    }

    // From after "=" to after the line feed that ends the value.
    bool skip_value() {
        int depth = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '"' || c == '\'') {
                if (!skip_string()) return false;
                continue;
            }
            if (c == '#') {
                auto nl = s_.find('\n', i_);
                i_ = nl == std::string_view::npos ? s_.size() : nl;
                continue;
            }
            ++i_;
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') --depth;
            if (c == '\n' && depth <= 0) return true;
        }
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

bool starts_with_path(const std::vector<std::string>& path, std::initializer_list<std::string_view> prefix) {
    if (path.size() < prefix.size()) return false;
    size_t k = 0;
    for (auto p : prefix)
        if (path[k++] != p) return false;
    return true;
}

std::string entry_block(std::string_view command) {
    return fmt::format("[mcp_servers.tarnwick]\ncommand = {}\nargs = []\n", config::toml_string(command));
}

struct Parsed {
    std::optional<toml::table> doc;
    std::string error;
};

Parsed parse_toml(std::string_view text) {
    try {
        return {toml::parse(text), {}};
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return {std::nullopt, fmt::format("{} (line {}, column {})", e.description(), at.line, at.column)};
    }
}

// The document without our entry, and without `mcp_servers` when that is
// all it held: what must stay the same across an edit.
toml::table without_entry(toml::table doc) {
    if (auto* servers = doc[kServers].as_table()) {
        servers->erase(kTomlEntriesEntryName);
        if (servers->empty()) doc.erase(kServers);
    }
    return doc;
}

bool entry_is(const toml::table& doc, std::string_view command) {
    const auto* entry = doc[kServers][kTomlEntriesEntryName].as_table();
    if (!entry || entry->size() != 2) return false;
    const auto* args = (*entry)["args"].as_array();
    return (*entry)["command"].value<std::string>() == std::string(command) && args && args->empty();
}

// Drops the lines of our entry: its table headers with their bodies (the
// comment and blank lines that lead into the next header stay), and every
// key/value whose full key starts with mcp_servers.tarnwick. Returns where
// an existing [mcp_servers.tarnwick] header began, if any.
bool is_blank(std::string_view text, const Statement& st) {
    return st.kind == Kind::trivia && text::trim_ws(text.substr(st.begin, st.end - st.begin)).empty();
}

std::optional<size_t> mark_entry_lines(std::string_view text, const std::vector<Statement>& sts,
                                       std::vector<bool>& removed, bool keep_blank_lines) {
    std::optional<size_t> header_at;
    std::vector<std::string> section;
    bool in_entry = false;
    std::vector<size_t> trailing_trivia;
    auto close_section = [&] {
        // Comments at the end of a removed section lead into what follows
        // and are kept; so are the blank lines that set a replaced entry off.
        bool keep = keep_blank_lines;
        for (size_t k : trailing_trivia) {
            if (!keep && !is_blank(text, sts[k])) keep = true;
            if (keep) removed[k] = false;
        }
        trailing_trivia.clear();
    };
    for (size_t k = 0; k < sts.size(); ++k) {
        const auto& st = sts[k];
        if (st.kind == Kind::header || st.kind == Kind::array_header) {
            const bool entry_header = starts_with_path(st.path, {kServers, kTomlEntriesEntryName});
            if (in_entry && !entry_header) close_section();
            trailing_trivia.clear();
            section = st.path;
            in_entry = entry_header;
            if (in_entry) {
                removed[k] = true;
                if (!header_at && st.kind == Kind::header && st.path.size() == 2) header_at = st.begin;
            }
            continue;
        }
        if (in_entry) {
            removed[k] = true;
            if (st.kind == Kind::trivia)
                trailing_trivia.push_back(k);
            else
                trailing_trivia.clear();
            continue;
        }
        if (st.kind == Kind::keyval) {
            std::vector<std::string> full = section;
            full.insert(full.end(), st.path.begin(), st.path.end());
            if (starts_with_path(full, {kServers, kTomlEntriesEntryName})) removed[k] = true;
        }
    }
    if (in_entry) close_section();
    if (!keep_blank_lines) {
        // An entry removed from the end takes the blank lines that set it
        // off with it, so the file ends as it did before the entry came.
        size_t k = sts.size();
        while (k > 0 && (removed[k - 1] || is_blank(text, sts[k - 1]))) --k;
        if (k < sts.size() && !std::all_of(removed.begin() + k, removed.end(), [](bool r) { return !r; }))
            for (size_t j = k; j < sts.size(); ++j) removed[j] = true;
    }
    return header_at;
}

// A bare [mcp_servers] header whose section keeps no key of its own.
void mark_empty_servers_header(const std::vector<Statement>& sts, std::vector<bool>& removed) {
    for (size_t k = 0; k < sts.size(); ++k) {
        const auto& st = sts[k];
        if (st.kind != Kind::header || st.path.size() != 1 || st.path[0] != kServers) continue;
        bool has_keys = false;
        for (size_t j = k + 1; j < sts.size(); ++j) {
            if (sts[j].kind == Kind::header || sts[j].kind == Kind::array_header) break;
            if (sts[j].kind == Kind::keyval && !removed[j]) has_keys = true;
        }
        if (!has_keys) removed[k] = true;
    }
}

std::string rebuild(std::string_view text, const std::vector<Statement>& sts, const std::vector<bool>& removed,
                    std::optional<size_t> insert_at, std::string_view block) {
    std::string out;
    for (size_t k = 0; k < sts.size(); ++k) {
        if (insert_at && *insert_at == sts[k].begin) {
            out += block;
            insert_at.reset();
        }
        if (!removed[k]) out += text.substr(sts[k].begin, sts[k].end - sts[k].begin);
    }
    if (insert_at) out += block;
    return out;
}

Error layout_refusal(const fs::path& file) {
    return Error("the tarnwick entry cannot be changed without touching other settings; the file was left as it was")
        .context("editing " + path_text(file));
}

}  // namespace

Result<RegisterOutcome> register_toml_client(const fs::path& file, const fs::path& bridge_path) {
    if (!path_exists(file.has_parent_path() ? file.parent_path() : fs::path("."))) return RegisterOutcome::NotInstalled;
    std::string text;
    if (auto r = read_utf8(file); r)
        text = std::move(*r);
    else if (!r.error().is("not_found"))
        return fail(std::move(r).error());
    auto parsed = parse_toml(text);
    if (!parsed.doc) return fail(Error(parsed.error, "parse").context("parsing " + path_text(file)));
    const toml::table& doc = *parsed.doc;
    const std::string command = path_text(bridge_path);

    if (doc[kServers][kTomlEntriesEntryName]["command"].value<std::string>() == command) return RegisterOutcome::UpToDate;
    const toml::node* servers = doc.get(kServers);
    if (servers && (!servers->is_table() || servers->as_table()->is_inline()))
        return fail(Error(fmt::format("{} is not a table of its own, so the tarnwick entry cannot be added to it; "
                                      "the file was left as it was",
                                      kServers))
                        .context("editing " + path_text(file)));
    const bool existed = servers && servers->as_table()->contains(kTomlEntriesEntryName);

    auto sts = Layout(text).read();
    if (!sts) return fail(layout_refusal(file));
    std::vector<bool> removed(sts->size(), false);
    std::optional<size_t> insert_at = mark_entry_lines(text, *sts, removed, true);
    mark_empty_servers_header(*sts, removed);

    std::string block = entry_block(command);
    if (!insert_at) {
        // After the last section of another server, else at the end.
        std::optional<size_t> after;
        for (size_t k = 0; k < sts->size(); ++k) {
            const auto& st = (*sts)[k];
            if (st.kind == Kind::header && !st.path.empty() && st.path[0] == kServers && !removed[k]) {
                after = st.end;
                for (size_t j = k + 1; j < sts->size(); ++j) {
                    const auto& body = (*sts)[j];
                    if (body.kind == Kind::header || body.kind == Kind::array_header) break;
                    if (body.kind == Kind::keyval && !removed[j]) after = body.end;
                }
            }
        }
        if (after && *after < text.size()) {
            insert_at = *after;
            block = "\n" + block;
        } else {
            // Appended at the end, set off from what precedes it.
            insert_at = text.size();
            if (!text.empty() && !text.ends_with("\n\n")) block = (text.back() == '\n' ? "\n" : "\n\n") + block;
        }
    }
    std::string updated = rebuild(text, *sts, removed, insert_at, block);

    auto check = parse_toml(updated);
    if (!check.doc || !entry_is(*check.doc, command) || without_entry(*check.doc) != without_entry(doc))
        return fail(layout_refusal(file));
    TW_TRY(replace_file(file, updated));
    return existed ? RegisterOutcome::Updated : RegisterOutcome::Registered;
}

Result<bool> remove_toml_entry(const fs::path& file) {
    auto text = read_utf8(file);
    if (!text) {
        if (text.error().is("not_found")) return false;
        return fail(std::move(text).error());
    }
    auto parsed = parse_toml(*text);
    if (!parsed.doc) {
        if (text->find(kTomlEntriesEntryName) != std::string::npos)
            return fail(path_text(file) +
                        " does not parse as TOML and still contains a tarnwick entry — remove it manually");
        return false;
    }
    const auto* servers = parsed.doc->get_as<toml::table>(kServers);
    if (!servers || servers->is_inline() || !servers->contains(kTomlEntriesEntryName)) return false;

    auto sts = Layout(*text).read();
    if (!sts) return fail(layout_refusal(file));
    std::vector<bool> removed(sts->size(), false);
    mark_entry_lines(*text, *sts, removed, false);
    if (servers->size() == 1) mark_empty_servers_header(*sts, removed);
    std::string updated = rebuild(*text, *sts, removed, std::nullopt, {});

    auto check = parse_toml(updated);
    if (!check.doc || check.doc->at_path("mcp_servers.tarnwick") || without_entry(*check.doc) != without_entry(*parsed.doc))
        return fail(layout_refusal(file));
    TW_TRY(replace_file(file, updated));
    return true;
}

bool toml_entry_present(const fs::path& file) {
    auto text = read_utf8(file);
    if (!text) return false;
    auto parsed = parse_toml(*text);
    if (!parsed.doc) return text->find(kTomlEntriesEntryName) != std::string::npos;
    const auto* servers = parsed.doc->get_as<toml::table>(kServers);
    return servers && !servers->is_inline() && servers->contains(kTomlEntriesEntryName);
}

}  // namespace tarnwick::registration
