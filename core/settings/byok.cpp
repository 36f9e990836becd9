#include "core/settings/byok.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/debug_text.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/unicode.h"

namespace stdfs = std::filesystem;

namespace tarnwick::byok {

namespace {

constexpr std::string_view FILE_NAME = "byok.toml";
constexpr std::string_view KEYS[] = {"base_url", "api_key", "chat_model", "background_model",
                                     "api", "reasoning_effort", "min_reasoning_effort"};

std::string backticked_list(auto begin, auto end, std::string_view last_sep) {
    std::string out;
    for (auto it = begin; it != end; ++it) {
        if (it != begin) out += (std::next(it) == end) ? last_sep : ", ";
        out += fmt::format("`{}`", *it);
    }
    return out;
}

std::string type_word(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "floating point";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::string: return "string";
        default: return "date or time";
    }
}

}  // namespace

std::string_view api_name(Api api) { return api == Api::Responses ? "Responses" : "ChatCompletions"; }

std::string describe(const ReasoningEffort& e) {
    switch (e.kind) {
        case ReasoningEffort::Kind::Omit: return "Omit";
        case ReasoningEffort::Kind::PerRequest: return "PerRequest";
        default: return fmt::format("Fixed(\"{}\")", e.value);
    }
}

LoadOutcome parse(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return Invalid{fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                   e.source().begin.column)};
    }
    for (const auto& [k, v] : doc) {
        if (std::find(std::begin(KEYS), std::end(KEYS), k.str()) == std::end(KEYS))
            return Invalid{fmt::format("unknown field `{}`, expected one of {}", k.str(),
                                       backticked_list(std::begin(KEYS), std::end(KEYS), ", "))};
    }
    std::optional<std::string> fields[7];
    for (std::size_t i = 0; i < 7; ++i) {
        const toml::node* n = doc.get(KEYS[i]);
        if (!n) continue;
        auto s = n->value_exact<std::string>();
        if (!s)
            return Invalid{fmt::format("invalid type: {}, expected a string for key `{}` at line {}",
                                       type_word(*n), KEYS[i], n->source().begin.line)};
        fields[i] = *s;
    }
    for (std::size_t i : {0u, 2u})
        if (!fields[i]) return Invalid{fmt::format("missing field `{}`", KEYS[i])};

    ByokSettings s;
    if (fields[4]) {
        if (*fields[4] == "chat_completions") s.api = Api::ChatCompletions;
        else if (*fields[4] == "responses") s.api = Api::Responses;
        else
            return Invalid{fmt::format("unknown variant `{}`, expected `chat_completions` or `responses`",
                                       *fields[4])};
    }

    std::string base(text::trim_ws(*fields[0]));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.starts_with("https://") && !base.starts_with("http://"))
        return Invalid{"base_url must start with https:// or http://"};
    s.base_url = std::move(base);

    s.chat_model = std::string(text::trim_ws(*fields[2]));
    if (s.chat_model.empty()) return Invalid{"chat_model is empty"};
    s.background_model = fields[3] ? std::string(text::trim_ws(*fields[3])) : std::string();
    if (s.background_model.empty()) s.background_model = s.chat_model;
    s.api_key = fields[1] ? std::string(text::trim_ws(*fields[1])) : std::string();

    std::string effort = fields[5] ? std::string(text::trim_ws(*fields[5])) : std::string();
    if (effort.empty()) s.reasoning_effort = {ReasoningEffort::Kind::Omit, ""};
    else if (text::to_lower_ascii(effort) == "auto") s.reasoning_effort = {ReasoningEffort::Kind::PerRequest, ""};
    else s.reasoning_effort = {ReasoningEffort::Kind::Fixed, text::to_lower_ascii(effort)};

    std::string min = fields[6] ? text::to_lower_ascii(text::trim_ws(*fields[6])) : std::string();
    if (!min.empty()) {
        if (std::find(REASONING_EFFORTS.begin(), REASONING_EFFORTS.end(), min) == REASONING_EFFORTS.end()) {
            std::string names;
            for (auto n : REASONING_EFFORTS) names += (names.empty() ? "" : ", ") + std::string(n);
            return Invalid{"min_reasoning_effort must be one of " + names};
        }
        s.min_reasoning_effort = min;
    }
    return s;
}

LoadOutcome load(const stdfs::path& path) {
    std::error_code ec;
    auto st = stdfs::status(path, ec);
    if (st.type() == stdfs::file_type::not_found) return Absent{};
    auto bytes = read_file(path);
    if (!bytes) return Invalid{"could not read it: " + bytes.error().message()};
    if (!text::is_valid_utf8(*bytes)) return Invalid{"could not read it: stream did not contain valid UTF-8"};
    return parse(*bytes);
}

namespace {

// The settings are read again by every pass that wants them fresh, several
// times a minute: what they say about the endpoint is logged when it is
// new, not at every read.
bool first_time_said(const stdfs::path& path, const std::string& line) {
    struct Said {
        Mutex mu;
        std::string last GUARDED_BY(mu);
    };
    static Said before;
    const std::string said = path.string() + '\n' + line;
    MutexLock lock(before.mu);
    if (said == before.last) return false;
    before.last = said;
    return true;
}

}  // namespace

void apply_to_config(config::Config& cfg, const stdfs::path& path) {
    auto outcome = load(path);
    auto logger = log::get("tarnwick_core::byok");
    if (std::holds_alternative<Absent>(outcome)) {
        first_time_said(path, {});
        return;
    }
    if (auto* bad = std::get_if<Invalid>(&outcome)) {
        const std::string line = fmt::format("{} is invalid, so AI features are off until it is fixed or removed: {} path={}",
                                             FILE_NAME, bad->message, path.string());
        if (first_time_said(path, line)) logger.warn("{}", line);
        cfg.llm_provider = "byok";
        cfg.llm_base_url.clear();
        cfg.llm_api_key.reset();
        cfg.byok_extras.reset();
        return;
    }
    const auto& s = std::get<ByokSettings>(outcome);
    // The key itself is never logged.
    const std::string line = fmt::format(
        "BYOK active: every model call goes to the endpoint in {} base_url={} chat_model={} "
        "background_model={} api={} reasoning_effort={} min_reasoning_effort={}",
        FILE_NAME, s.base_url, s.chat_model, s.background_model, api_name(s.api), describe(s.reasoning_effort),
        debug_text(s.min_reasoning_effort));
    if (first_time_said(path, line)) logger.info("{}", line);
    cfg.llm_provider = "byok";
    cfg.llm_base_url = s.base_url;
    cfg.llm_api_key = s.api_key;
    cfg.llm_model = s.chat_model;
    cfg.llm_background_model = s.background_model;
    cfg.byok_extras = ByokExtras{s.reasoning_effort, s.min_reasoning_effort, s.api};
}

}  // namespace tarnwick::byok
