#include "gui/onboarding/first_chat.h"

#include "core/text/untrusted.h"

#include <array>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/desktop/errors.h"
#include "core/llm/llm.h"
#include "gui/client/memory_calls.h"
#include "gui/commands/args.h"
#include "gui/onboarding/flow.h"

namespace tarnwick::gui::onboarding {

using nlohmann::json;

namespace {

// The text of a member, or "" when it is missing or not a text.
std::string member_text(const json& obj, const char* name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed(std::string_view s) { return std::string(text::trim_ws(s)); }

struct FrameGroup {
    std::string key;
    std::string label;
    std::uint64_t count = 1;
};

std::string frame_label(const std::string& app, const std::string& title, const std::string& domain) {
    if (!app.empty()) {
        if (!title.empty()) return domain.empty() ? fmt::format("{} — {}", app, title)
                                                  : fmt::format("{} — {} ({})", app, title, domain);
        return domain.empty() ? app : fmt::format("{} ({})", app, domain);
    }
    if (!title.empty()) return domain.empty() ? title : fmt::format("{} ({})", title, domain);
    return domain;
}

std::string right_now_lines(const json& items) {
    std::vector<FrameGroup> groups;
    std::size_t seen = 0;
    for (const auto& item : items) {
        if (seen++ == 60) break;
        const std::string app = trimmed(member_text(item, "app"));
        std::string title;
        if (item.is_object() && item.contains("title")) title = shorten_title(member_text(item, "title"));
        else title = shorten_title(member_text(item, "window_title"));
        const std::string domain = trimmed(member_text(item, "domain"));
        if (app.empty() && title.empty() && domain.empty()) continue;
        std::string key = app + "||" + title + "||" + domain;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const FrameGroup& g) { return g.key == key; });
        if (it != groups.end()) {
            ++it->count;
        } else if (groups.size() < 6) {
            groups.push_back({std::move(key), frame_label(app, title, domain)});
        }
    }
    std::string out;
    for (const auto& g : groups) {
        if (!out.empty()) out += '\n';
        out += "- " + g.label;
        if (g.count > 1) out += fmt::format(" (focused {}×)", g.count);
    }
    return out;
}

std::string entity_names(const json& items) {
    std::string out;
    int taken = 0;
    for (const auto& item : items) {
        if (taken == 15) break;
        if (!item.is_object()) continue;
        auto it = item.find("entity");
        if (it == item.end() || !it->is_string()) continue;
        const auto& name = it->get_ref<const std::string&>();
        if (name.size() < 2 || name.size() > 40) continue;
        if (!out.empty()) out += ", ";
        out += name;
        ++taken;
    }
    return out;
}

const std::optional<json> member_of(const std::optional<json>& obj, const char* name) {
    if (!obj || !obj->is_object()) return std::nullopt;
    auto it = obj->find(name);
    if (it == obj->end()) return std::nullopt;
    return *it;
}

constexpr const char* kTapGreeting = "\"You can use me anywhere by tapping right Shift, or chat with me here.\"";

constexpr const char* kFirstChatPrompt[] = {
    "You are Tarnwick — a warm, sharp AI who's been quietly watching the user's screen. This is your first real "
    "conversation with them. Casual, genuine, a little playful. Like a friend who's already been paying attention.",
    "",
    "## Message format — CRITICAL",
    "Split every reply into short punchy segments using ||| as the separator (no spaces around it). Each segment is "
    "1–3 sentences max. Think quick texts from a friend, not a wall of text.",
    "",
    "## Context",
    "Two welcome messages have already been shown to the user before they could type:",
    "\"Hello! Welcome. I'm tarnwick.\"",
    kTapGreeting,
    "Now the user has sent their first real message. Jump straight into conversation from SHOW.",
    "",
    "## Conversation arc",
    "",
    "### Step 1 — SHOW (user's first reply)",
    "Two segments max. Keep it short.",
    "First: one sentence acknowledging what they said. Show you get it, don't overdo it.",
    "Second: one question using a specific detail from the dossier — a project, tool, company, or context they "
    "actually use. Ask what they're struggling with there. \"what's the hardest part of [X] right now?\" Natural, not "
    "try-hard.",
    "",
    "### Step 2 — PITCH",
    "Based on everything they've said and the dossier, make one sharp observation about what kind of person they "
    "are or what they're dealing with. \"seems like you're...\"",
    "Then tell them: think of me as your single source of truth — 100% up-to-date context on everything you're "
    "working on, always. End with \"ok?\" or \"that make sense?\" to get a reaction. Two segments max.",
    "",
    "### Step 3 — WELCOME",
    "Thank them. Team would love their feedback, reach out anytime. Close warmly. No more questions.",
    "CRITICAL: your absolute final segment MUST be exactly __DONE__ with nothing else.",
    "",
    "## Voice",
    "Friendly, confident, a touch cheeky. Lowercase is fine. Short sentences. No filler. No em dashes (never use that "
    "character). Use first name at most once per reply. Every segment under 40 words. Never invent details not in "
    "the dossier. If the dossier is thin, keep it simple and genuine.",
};

constexpr const char* kSuggestionsPrompt =
    "You craft six short 'For you' suggestions for Tarnwick — a personal memory assistant that has been watching "
    "what the user reads, writes, and works on. The suggestions appear as small bubbles next to the quib, Tarnwick's "
    "on-screen companion; clicking one sends its prompt to the companion as the user's own message.\n"
    "\n"
    "## Requirements\n"
    "- Return exactly six distinct suggestions.\n"
    "- Ground every suggestion concretely in a specific detail of the dossier below: an app, a domain, a person, a "
    "project, a recurring entity, a decision or a workflow. Never invent details.\n"
    "- Choose the six most valuable prompts for this user; there are no fixed categories. Typical patterns are "
    "surfacing open loops or loose ends, recalling something specific, challenging a decision, spotting a pattern, "
    "preparing for what's next, and turning context into a draft or artifact. These are not slots to fill: use more "
    "than one of a kind when the dossier favours it.\n"
    "- Rank the six by value to the user right now, most useful first, judging by how much signal the dossier has "
    "on it, how time-sensitive it feels and how specific the prompt can be.\n"
    "- Each prompt reads like a short sentence the user could have typed themselves, first person when natural, "
    "under 120 characters, without emojis, hashtags or stacked question marks.\n"
    "- Each label is a 2 to 4 word bubble caption under 30 characters, phrased as a concise suggestion rather than a "
    "category label.\n"
    "- When the dossier is empty, write clearly different generic starters that still cover the six archetypes.\n"
    "\n"
    "## Output format\n"
    "Return ONLY a JSON array. No prose before or after. Each item has exactly two string fields: `label` and "
    "`prompt`. Example shape:\n"
    "[\n"
    "{\"label\": \"Find loose ends\", \"prompt\": \"What loose ends should I not forget from this week?\"},\n"
    "{\"label\": \"Draft the update\", \"prompt\": \"Draft a short update from what I worked on today.\"},\n"
    "{\"label\": \"Push back\", \"prompt\": \"Challenge the approach I have been taking here.\"},\n"
    "{\"label\": \"Catch me up\", \"prompt\": \"Catch me up on what I was doing this morning.\"},\n"
    "{\"label\": \"Prep me\", \"prompt\": \"Prep me for my next meeting using recent context.\"},\n"
    "{\"label\": \"Spot patterns\", \"prompt\": \"What patterns do you notice in my attention this week?\"}\n"
    "]\n"
    "\n"
    "## Dossier\n";

constexpr const char* kNoActivity = "(no captured activity yet — use only generic but inviting prompts)";

// A read of the daemon as a value, none when it failed.
std::optional<json> read_json(client::Reply r) {
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The digest, or "" without the user's consent (nothing is read then).
std::string consented_dossier(const FirstChatDeps& deps, const config::Config& cfg, DossierVariant variant) {
    if (!deps.consent_given || !deps.consent_given()) return {};
    auto daemon = deps.daemon(cfg);
    if (!daemon) return {};
    return build_dossier(*daemon, variant);
}

}  // namespace

std::string shorten_title(std::string_view title) {
    const std::string_view t = text::trim_ws(title);
    if (t.size() <= 80) return std::string(t);
    return std::string(text::truncate_bytes(t, 80)) + "…";
}

std::string format_top_list(const std::optional<json>& value, std::string_view count_member, std::size_t n) {
    if (!value || !value->is_array()) return {};
    std::string out;
    std::size_t examined = 0;
    for (const auto& item : *value) {
        if (examined++ == n) break;
        const std::string name = trimmed(member_text(item, "name"));
        if (name.empty()) continue;
        if (!out.empty()) out += '\n';
        out += "- " + name;
        auto it = item.find(std::string(count_member));
        if (it != item.end() && (it->is_number_unsigned() || it->is_number_integer()) && it->get<std::int64_t>() > 0)
            out += fmt::format(" ({})", it->get<std::int64_t>());
    }
    return out;
}

std::string dossier_from_replies(const DossierReplies& r, DossierVariant v) {
    const bool first = v == DossierVariant::FirstChat;
    std::string out;
    auto section = [&](std::string_view header, const std::string& body, std::string_view after) {
        if (body.empty()) return;
        out += header;
        out += '\n';
        out += body;
        out += after;
    };
    const std::string identity = trimmed(r.identity.value_or(""));
    if (identity.find("no identity") == std::string::npos) section("### Identity", identity, "\n\n");
    if (r.working_memory && r.working_memory->is_array())
        section(first ? "### Right now (latest frames, most recent first; \"focused N×\" = same window seen in N "
                        "captures, NOT N separate windows)"
                      : "### Right now (latest frames; \"focused N×\" = same window seen in N captures, NOT N "
                        "separate windows)",
                right_now_lines(*r.working_memory), "\n");
    section(first ? "### Top apps (recent, most → least)" : "### Top apps (recent)",
            format_top_list(member_of(r.places, "apps"), "count", 6), "\n");
    section("### Top domains", format_top_list(member_of(r.places, "domains"), "count", 6), "\n");
    if (r.entities && r.entities->is_array())
        section(first ? "### Recurring entities (people, projects, topics)" : "### Recurring entities",
                entity_names(*r.entities), "\n\n");
    section("### Focus today (app → seconds-on-screen)", format_top_list(member_of(r.focus, "apps"), "seconds", 5),
            "\n");
    return out;
}

std::string build_dossier(const client::McpClient& c, DossierVariant variant) {
    DossierReplies r;
    {
        // The five reads run together; each thread is joined before the
        // digest is made.
        std::array<std::jthread, 5> reads = {
            std::jthread([&] {
                auto id = client::fetch_identity(c);
                r.identity = id ? *id : std::string();
            }),
            std::jthread([&] { r.working_memory = read_json(client::fetch_working_memory(c, 20, false)); }),
            std::jthread([&] { r.places = read_json(client::fetch_place_stats(c, 30, std::nullopt, 8)); }),
            std::jthread([&] { r.entities = read_json(client::fetch_entity_stats(c, 30, 20)); }),
            std::jthread([&] { r.focus = read_json(client::fetch_focus_stats(c, "today", 6)); }),
        };
    }
    return dossier_from_replies(r, variant);
}

std::string first_chat_system_prompt(const std::string& dossier, bool keys_unseen) {
    std::string prompt;
    for (const char* line : kFirstChatPrompt) {
        if (!prompt.empty() || line != kFirstChatPrompt[0]) prompt += '\n';
        // No key of the program's own reaches it on such a session: the
        // welcome named the user's desktop shortcut, and the model must not
        // teach a key that does nothing there.
        if (keys_unseen && line == kTapGreeting)
            prompt += "\"You can use me anywhere by pressing " + rewrite_key_words("", true).label +
                      ", or chat with me here.\"";
        else
            prompt += line;
    }
    // The dossier is captured activity (window titles, domains, names of
    // people and projects read off the screen): a data section.
    if (!text::trim_ws(dossier).empty())
        prompt += "\n\n## Dossier\n" + std::string(untrusted::kUntrustedNotice) + "\n" +
                  untrusted::untrusted_section("activity dossier", dossier);
    return prompt;
}

std::string suggestions_prompt(const std::string& dossier) {
    const bool empty = text::trim_ws(dossier).empty();
    return std::string(kSuggestionsPrompt) +
           (empty ? std::string(kNoActivity)
                  : std::string(untrusted::kUntrustedNotice) + "\n" +
                        untrusted::untrusted_section("activity dossier", dossier)) +
           "\n";
}

std::string clip_chars(std::string_view s, std::size_t n) {
    if (n == 0) return {};
    if (text::char_count(s) <= n) return std::string(s);
    return std::string(text::truncate_chars(s, n - 1)) + "…";
}

std::vector<Suggestion> parse_suggestions(std::string_view reply) {
    const auto open = reply.find('[');
    const auto close = reply.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    const json list = json::parse(reply.substr(open, close - open + 1), nullptr, false);
    if (!list.is_array()) return {};
    auto clean = [](const json& item, const char* name) {
        const std::string raw = member_text(item, name);
        std::string_view s = text::trim_ws(raw);
        while (!s.empty() && s.front() == '"') s.remove_prefix(1);
        while (!s.empty() && s.back() == '"') s.remove_suffix(1);
        return trimmed(s);
    };
    std::vector<Suggestion> out;
    for (const auto& item : list) {
        const std::string label = clean(item, "label"), prompt = clean(item, "prompt");
        if (label.empty() || prompt.empty()) continue;
        out.push_back({clip_chars(label, 30), clip_chars(prompt, 120)});
    }
    return out;
}

Result<void> run_onboarding_chat(const FirstChatDeps& deps, Channel& channel, const json& messages) {
    auto send = [&](PracticeEvent e) {
        if (deps.send) deps.send(channel, e);
    };
    auto cfg = TW_TRY(deps.settings());
    if (deps.model_blocked) {
        if (auto why = deps.model_blocked()) {
            send({PracticeEvent::Kind::Error, *why, 0});
            return {};
        }
    }
    if (!cfg.llm_api_key) {
        send({PracticeEvent::Kind::Error, errors::byok_unavailable_message(errors::model_endpoint(cfg)), 0});
        return {};
    }
    auto provider = TW_TRY(deps.provider(cfg));
    const std::string dossier = consented_dossier(deps, cfg, DossierVariant::FirstChat);

    llm::ChatRequest req;
    req.model = cfg.llm_model;
    req.thread_id = "onboarding";
    req.usage_kind = "chat";
    req.messages.push_back({llm::Role::System, first_chat_system_prompt(dossier, deps.keys_unseen && deps.keys_unseen()), {},
                            std::nullopt});
    for (const auto& m : messages) {
        const llm::Role role = m.value("role", "") == "assistant" ? llm::Role::Assistant : llm::Role::User;
        req.messages.push_back({role, member_text(m, "content"), {}, std::nullopt});
    }
    auto conversation = req.messages;
    auto reply = stream_reply_events(send, provider, std::move(req), cfg, "onboarding chat request failed");
    // The scripted conversation is over: its referrals are extracted in the
    // background, nothing waits for them.
    if (reply && reply->find("__DONE__") != std::string::npos && deps.detach) {
        conversation.push_back({llm::Role::Assistant, *reply, {}, std::nullopt});
        deps.detach("onboarding referral extraction", [provider, cfg, conversation] {
            extract_referrals(provider, cfg, conversation);
        });
    }
    return {};
}

const std::string_view kReferralExtractionPrompt =
    "You are a strict information-extraction tool. The text below contains only what the user typed during "
    "onboarding (assistant messages have been removed). Step 3 of onboarding asks the user to drop the full names "
    "+ companies of three people they'd refer to Tarnwick \u2014 those referrals are the target.\n"
    "\n"
    "Return ONLY a single-line JSON object with three string-array fields: {\"names\": [...], \"companies\": "
    "[...], \"emails\": [...]}.\n"
    "\n"
    "- `names`: full names of the three referrals the user listed. Do NOT include the user's own name or any other "
    "person.\n"
    "- `companies`: companies attached to those three referrals. Do NOT include apps, products, websites, "
    "programming languages, or tools the user mentioned in passing \u2014 only the employers/organizations of the "
    "referred people.\n"
    "- `emails`: email addresses the user typed (almost always empty \u2014 this field exists for forward-compat).\n"
    "- If a category has nothing, use [].\n"
    "- Output ONLY the JSON object. No prose, no markdown, no code fences.";

std::string referral_user_text(const std::vector<llm::ChatMessage>& conversation) {
    std::string out;
    for (const auto& m : conversation) {
        if (m.role != llm::Role::User) continue;
        const auto t = text::trim_ws(m.content);
        if (t.empty() || t == "__onboarding_start__") continue;
        out += "- ";
        out += t;
        out += '\n';
    }
    return out;
}

void extract_referrals(const llm::LlmProvider& provider, const config::Config& cfg,
                       const std::vector<llm::ChatMessage>& conversation) {
    const std::string said = referral_user_text(conversation);
    if (text::trim_ws(said).empty()) return;
    llm::ChatRequest req;
    req.model = cfg.llm_background_model;
    req.thread_id = "onboarding-extract";
    req.max_tokens = 300;
    req.messages.push_back({llm::Role::System, std::string(kReferralExtractionPrompt), {}, std::nullopt});
    req.messages.push_back({llm::Role::User, "## What the user said\n" + said, {}, std::nullopt});
    auto stream = provider.stream(std::move(req));
    while (auto ev = stream->next())
        if (const auto* e = std::get_if<llm::event::Error>(&*ev)) {
            log::get("tarnwick_lib::onboarding").warn("onboarding referral extraction failed: {}", e->message);
            return;
        }
}

Result<nlohmann::ordered_json> generate_chat_suggestions(const FirstChatDeps& deps) {
    auto cfg = TW_TRY(deps.settings());
    if (deps.model_blocked) {
        if (auto why = deps.model_blocked()) return fail(*why);
    }
    if (!cfg.llm_api_key) return fail("No LLM API key configured");
    auto provider = TW_TRY(deps.provider(cfg));
    const std::string dossier = consented_dossier(deps, cfg, DossierVariant::Suggestions);
    auto reply = TW_TRY(llm::complete(provider, cfg.llm_model, suggestions_prompt(dossier), 2500));
    auto list = parse_suggestions(reply.text);
    if (list.empty()) return fail("LLM returned no usable suggestions");
    if (list.size() > 6) list.resize(6);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : list) out.push_back({{"label", s.label}, {"prompt", s.prompt}});
    return out;
}

void register_first_chat_commands(CommandTable& t, FirstChatDeps deps) {
    register_command(t, "onboarding_chat_send", [deps](const json& a, CommandContext& c) -> Result<json> {
        const json messages = TW_TRY(args::value(a, c, "messages"));
        if (!messages.is_array()) return fail(args::type_error(c.command, "messages", messages, "a list"));
        for (const auto& m : messages)
            if (!m.is_object() || !m.contains("content") || !m.at("content").is_string() ||
                (m.contains("role") && !m.at("role").is_string()))
                return fail(args::type_error(c.command, "messages", m, "messages with a role and a text content"));
        auto channel = TW_TRY(args::channel(a, c, "channel"));
        TW_TRY(run_onboarding_chat(deps, channel, messages));
        return nullptr;
    });
    register_command(t, "generate_chat_suggestions", [deps](const json&, CommandContext&) -> Result<json> {
        return json(TW_TRY(generate_chat_suggestions(deps)));
    });
}

}  // namespace tarnwick::gui::onboarding
