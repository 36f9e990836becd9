#include "gui/chat/chat_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/account/auth.h"
#include "core/llm/llm.h"
#include "core/settings/config.h"
#include "gui/client/mcp_client.h"
#include "gui/commands/args.h"
#include "core/api/memory_requests.h"

namespace tarnwick::gui::chat {

using nlohmann::json;

namespace {

const auto& commands_log() {
    static const auto l = log::get("tarnwick_lib::chat");
    return l;
}

constexpr std::string_view kTitleInstruction =
    "You name chat threads for a narrow sidebar. Read the opening of this conversation between a user and Tarnwick "
    "(their personal memory assistant) and reply with ONLY a title: 1 to 3 words, plain text, sentence case, no "
    "quotes, no trailing punctuation, no emoji, no leading 'Chat about'. Name what the conversation is actually "
    "about (the topic, task, person, or question) as tersely as a folder name would — not what the assistant did. "
    "Prefer dropping detail over exceeding 3 words.";

std::string cut_with_marker(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return std::string(s);
    const std::string_view kept = text::truncate_bytes(s, limit);
    return fmt::format("{}…[truncated; {} more chars]", kept, s.size() - kept.size());
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes, std::size_t& len) {
    for (auto p : prefixes)
        if (s.starts_with(p)) {
            len = p.size();
            return true;
        }
    return false;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes, std::size_t& len) {
    for (auto p : suffixes)
        if (s.ends_with(p)) {
            len = p.size();
            return true;
        }
    return false;
}

Result<std::uint16_t> settings_port(const ChatClientCache& clients) {
    auto cfg = clients.settings();
    if (!cfg) return fail(cfg.error().to_string());
    return cfg->mcp_port;
}

}  // namespace

std::string title_transcript(const std::vector<UiMessage>& messages) {
    std::string out;
    int kept = 0;
    for (const auto& m : messages) {
        if (kept == 6) break;
        const std::string_view content = text::trim_ws(m.content);
        if (content.empty()) continue;
        if (kept++) out += "\n\n";
        out += m.role == "user" ? "User: " : "Tarnwick: ";
        out += cut_with_marker(content, 600);
    }
    return out;
}

std::string title_prompt(const std::string& transcript) {
    return fmt::format("{}\n\nConversation:\n{}\n\nTitle:", kTitleInstruction, transcript);
}

std::string clean_title(std::string_view reply) {
    std::string_view line;
    for (std::size_t pos = 0; pos <= reply.size();) {
        std::size_t end = reply.find('\n', pos);
        if (end == std::string_view::npos) end = reply.size();
        std::string_view l = text::trim_ws(reply.substr(pos, end - pos));
        if (!l.empty()) {
            line = l;
            break;
        }
        pos = end + 1;
    }
    std::string_view s = line;
    while (!s.empty()) {
        std::size_t p = 0;
        const char32_t c = text::next_code_point(s, p);
        if (c == '#' || c == '*' || c == '-' || text::is_white_space(c)) s.remove_prefix(p);
        else break;
    }
    if (s.starts_with("Title:") || s.starts_with("title:")) s = text::trim_ws(s.substr(6));
    const std::initializer_list<std::string_view> quotes = {"\"", "'", "`", "\xE2\x80\x9C", "\xE2\x80\x9D",
                                                            "\xE2\x80\x98", "\xE2\x80\x99"};
    for (bool again = true; again;) {
        again = false;
        std::size_t n = 0;
        if (starts_with_any(s, quotes, n)) s.remove_prefix(n), again = true;
        if (ends_with_any(s, quotes, n)) s.remove_suffix(n), again = true;
    }
    s = text::trim_ws(s);
    while (!s.empty() && std::string_view(".,:;!?").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    s = text::trim_ws(s);
    if (text::char_count(s) > 30) return std::string(text::trim_ws_end(text::truncate_chars(s, 29))) + "…";
    return std::string(s);
}

Result<std::string> title_thread(const std::vector<UiMessage>& messages, ChatClientCache& clients,
                                 const std::function<std::optional<std::string>()>& model_blocked) {
    auto cfg = clients.settings();
    if (!cfg) return fail(cfg.error().to_string());
    if (auto blocked = model_blocked ? model_blocked() : std::nullopt) return fail(*blocked);
    if (!cfg->llm_api_key) return fail("No LLM API key configured");
    auto pair = TW_TRY(clients.build_chat_client(*cfg, *cfg->llm_api_key));
    const std::string transcript = title_transcript(messages);
    if (transcript.empty()) return fail("empty transcript");
    auto reply = llm::complete_streamed(pair.model, cfg->llm_model, title_prompt(transcript), "none", 200);
    if (!reply) return fail(reply.error().to_string());
    std::string title = clean_title(reply->text);
    if (title.empty()) return fail("model returned an empty title");
    commands_log().debug("chat: titled thread → {}", title);
    return title;
}

bool prewarm(PrewarmState& state, ChatClientCache& clients, const Clock& clock) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    const std::int64_t now = secs < 0 ? 0 : secs;
    if (now - state.last.load() < 60) return false;
    state.last.store(now);
    auto cfg = clients.settings();
    if (!cfg || !cfg->llm_api_key) return true;
    auto pair = clients.build_chat_client(*cfg, *cfg->llm_api_key);
    if (!pair) return true;
    if (cfg->llm_provider == "tarnwick_gateway") (void)auth::current_access_token();
    if (auto* oa = std::get_if<llm::OpenAiCompatArm>(&pair->model.arm); oa && pair->model.client)
        (void)pair->model.client->head(oa->base_url, std::chrono::seconds(5));
    commands_log().debug("chat: prewarm complete");
    return true;
}

Result<json> personalization_read(const ChatClientCache& clients, const std::string& kind,
                                  const std::optional<std::string>& slug, std::uint16_t port) {
    if (kind != "style" && kind != "wiki") return fail("Unknown editor");
    auto c = TW_TRY(client::to_result(clients.daemon(port)));
    const api::Route& route = kind == "style" ? api::routes::get_personalization_style : api::routes::get_personalization_wiki;
    return client::to_result(c.get_json(route, {{"slug", slug.value_or("")}}));
}

Result<json> personalization_delete(const ChatClientCache& clients, const std::string& kind, const json& body,
                                    std::uint16_t port) {
    if (kind != "style") return fail("Unknown editor");
    auto c = TW_TRY(client::to_result(clients.daemon(port)));
    return client::to_result(c.post_json(api::routes::post_personalization_style_delete, body, std::chrono::seconds(15)));
}

void register_chat_commands(CommandTable& table, ChatCommandDeps deps) {
    register_command(table, "chat_title_thread", [deps](const json& a, CommandContext& ctx) -> Result<json> {
        const json* raw = args::lookup(a, "messages");
        if (!raw) return fail(args::missing_key_error(ctx.command, "messages"));
        auto messages = decode_ui_messages(*raw);
        if (!messages)
            return fail(fmt::format("invalid args `messages` for command `{}`: {}", ctx.command,
                                    messages.error().to_string()));
        return json(TW_TRY(title_thread(*messages, *deps.clients, deps.model_blocked)));
    });
    register_command(table, "chat_prewarm", [deps](const json&, CommandContext&) -> Result<json> {
        prewarm(*deps.prewarm, *deps.clients, *deps.clock);
        return json(nullptr);
    });
    register_command(table, "chat_flush_recent", [deps](const json& a, CommandContext& ctx) -> Result<json> {
        const std::string thread_id = TW_TRY(args::text(a, ctx, "threadId"));
        if (text::trim_ws(thread_id).empty()) return fail("thread_id must be non-empty");
        const std::uint16_t port = TW_TRY(settings_port(*deps.clients));
        auto c = TW_TRY(client::to_result(deps.clients->daemon(port)));
        json reply = TW_TRY(client::to_result(
            c.post_json(api::routes::post_chat_flush, api::record_to_json(api::ChatFlushRequest{thread_id}), std::chrono::seconds(15))));
        commands_log().debug("chat: flushed Aquarium thread to recent activity thread_id={} result={}", thread_id,
                             reply.dump());
        return json(nullptr);
    });
    register_command(table, "personalization_read", [deps](const json& a, CommandContext& ctx) -> Result<json> {
        const std::string kind = TW_TRY(args::text(a, ctx, "kind"));
        const auto slug = TW_TRY(args::opt_text(a, ctx, "slug"));
        if (kind != "style" && kind != "wiki") return fail("Unknown editor");
        return personalization_read(*deps.clients, kind, slug, TW_TRY(settings_port(*deps.clients)));
    });
    register_command(table, "personalization_delete", [deps](const json& a, CommandContext& ctx) -> Result<json> {
        const std::string kind = TW_TRY(args::text(a, ctx, "kind"));
        const json body = TW_TRY(args::value(a, ctx, "body"));
        if (kind != "style") return fail("Unknown editor");
        return personalization_delete(*deps.clients, kind, body, TW_TRY(settings_port(*deps.clients)));
    });

    // The surface commands belong to whoever moves the surface; without a
    // mover they are left to it.
    if (!deps.apply_surface_state) return;
    // The surface commands take an optional duration, which must be a
    // number within 32 bits when given; the state is applied at once.
    auto surface = [deps](const char* fixed) {
        return [deps, fixed](const json& a, CommandContext& ctx) -> Result<json> {
            std::string state = fixed ? std::string(fixed) : TW_TRY(args::text(a, ctx, "state"));
            if (auto d = TW_TRY(args::opt_integer(a, ctx, "durationMs")); d && (*d < 0 || *d > 0xFFFFFFFFll))
                return fail(args::type_error(ctx.command, "durationMs", json(*d), "u32"));
            TW_TRY(deps.apply_surface_state(state));
            return json(nullptr);
        };
    };
    register_command(table, "companion_chat_rollup", surface("hidden"));
    register_command(table, "companion_chat_rolldown", surface("expanded"));
    register_command(table, "companion_chat_set_state", surface(nullptr));
}

}  // namespace tarnwick::gui::chat
