#include "gui/onboarding/practice.h"

#include <array>
#include <future>
#include <memory>

#include "base/log.h"
#include "base/unicode.h"
#include "core/desktop/errors.h"
#include "core/llm/llm.h"
#include "core/settings/config.h"
#include "core/text/char_props.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::onboarding {

using nlohmann::json;

namespace {

const auto& practice_log() {
    static const auto l = log::get("tarnwick_lib::onboarding");
    return l;
}

constexpr const char* kInlinePrompt[] = {
    "You are Tarnwick — specifically its inline rewrite key, doing its first practice rep inside Tarnwick's own "
    "onboarding. The user typed the text below into a practice field and tapped the key.",
    "Treat the text exactly as the real key would, as ONE of:",
    "- an INSTRUCTION (e.g. \"polite reply telling a colleague I'm running late\") — fulfil it: output the text it "
    "asks for.",
    "- a DRAFT (a message or email they're part-way through) — polish it while preserving the user's voice and "
    "intent.",
    "- a MESSAGE TO YOU (a question or request aimed at an assistant) — answer it, briefly.",
    "When a \"## Conversation on screen\" section is present, the field is the reply box for that thread: write the "
    "message the USER sends next — as the user, to the other person. Match the surface the section names: an email "
    "reads like a real email in the thread's register, a text like a text (short, warm, casual, no sign-off), a "
    "public comment like a comment. When the reply box holds a rough gist, that gist IS the user's intent — turn it "
    "into the finished message, keeping their stance and every specific they gave. A bare \"yes\" or \"no\" (or any "
    "one-word answer) is a complete gist: it answers the question in the thread, so expand it into the natural reply "
    "that says so. An empty reply box just means they haven't started; write the whole reply.",
    "Output ONLY the text that should replace the field. No preamble, no quotes, no markdown fences, no commentary. "
    "Keep it short and human — it lands in a small text box. Never use em-dashes. If the draft is genuinely already "
    "perfect, return it unchanged — the app tells the user honestly when nothing needed changing.",
};

constexpr const char* kEditPrompt[] = {
    "You are Tarnwick — specifically its edit mode, doing a practice rep inside Tarnwick's own onboarding. The field "
    "holds the draft below; the user double-tapped the key and typed one edit instruction. This is their FIRST look "
    "at edit mode, so the result must be unmistakably different at a glance — a light touch-up reads as \"nothing "
    "happened\" and kills the lesson. Commit to the instruction's direction: reshape most sentences, not a word or "
    "two. When it asks for a register change, go all the way there (casual means contractions, short sentences, no "
    "corporate gloss). When it asks to expand on something, actually grow it — two or three concrete sentences, "
    "drawing on \"## Who the user is\" when present. Through all of that, keep the draft's message, stance, and the "
    "specifics the instruction doesn't touch, and match the surface the \"## Conversation on screen\" section names.",
    "Output ONLY the full replacement text for the field. No preamble, no quotes, no markdown fences, no commentary. "
    "Never use em-dashes.",
};

template <std::size_t N>
std::string join_lines(const char* const (&lines)[N]) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

constexpr std::array<std::string_view, 13> kQuickPass = {"no",   "ok",    "yes",  "yep",  "yea",   "nah",       "yeah",
                                                         "nope", "sure",  "okay", "cant", "maybe", "soundsgood"};

// Lower-cased (full Unicode), letters and digits of any script only.
std::string normalized(std::string_view s) {
    std::string lower = text::to_lower(s), out;
    std::size_t i = 0;
    while (i < lower.size()) {
        const std::size_t start = i;
        const char32_t c = text::next_code_point(lower, i);
        if (text::is_alphanumeric(c)) out.append(lower, start, i - start);
    }
    return out;
}

// Runs `job` on a thread of the program and waits for it at most `limit`;
// a late answer is dropped (its thread still ends on its own).
template <class T>
std::optional<T> within(const PracticeDeps& deps, const char* name, std::chrono::milliseconds limit,
                        std::function<T()> job) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    if (!deps.spawn || !deps.spawn(name, [promise, job = std::move(job)] { promise->set_value(job()); }))
        return std::nullopt;
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace

std::string practice_system_prompt(bool edit_mode, std::string_view identity) {
    std::string p = edit_mode ? join_lines(kEditPrompt) : join_lines(kInlinePrompt);
    const auto who = text::trim_ws(identity);
    if (!who.empty()) p += "\n\n## Who the user is\n" + std::string(who);
    return p;
}

std::string practice_user_message(std::string_view text_in, std::string_view context_in, std::string_view instruction_in) {
    const auto t = text::trim_ws(text_in);
    const std::string draft = t.empty() ? std::string("(empty)") : std::string(t);
    const std::string context(text::trim_ws(context_in));
    const std::string instruction(text::trim_ws(instruction_in));
    if (!context.empty() && !instruction.empty())
        return "## Conversation on screen\n" + context + "\n\n## The draft in the field\n" + draft +
               "\n\n## The edit instruction\n" + instruction;
    if (!instruction.empty()) return "## The draft in the field\n" + draft + "\n\n## The edit instruction\n" + instruction;
    if (!context.empty()) return "## Conversation on screen\n" + context + "\n\n## The reply box\n" + draft;
    return draft;
}

nlohmann::ordered_json verdict_json(const JudgeVerdict& v) {
    nlohmann::ordered_json j;
    j["pass"] = v.pass;
    j["reason"] = v.reason;
    j["nudge"] = v.nudge;
    return j;
}

std::optional<JudgeVerdict> quick_verdict(std::string_view input) {
    const auto t = text::trim_ws(input);
    if (t.empty()) return JudgeVerdict{false, "too_little", "give me a few words first, what should the reply say?"};
    const auto n = normalized(t);
    for (auto w : kQuickPass)
        if (n == w) return JudgeVerdict{};
    return std::nullopt;
}

std::string judge_prompt(std::string_view surface, std::string_view input) {
    std::string p;
    p += "You classify what a user typed into a " + std::string(surface) +
         " box before an AI drafts the real thing from it. Give exactly one verdict:\n";
    p += "NOTES (pass): rough material for the AI: fragments, shorthand, typos, emoji, lone answers (\"yes\", \"no\", "
         "\"cant\"), instructions (\"tell her tuesday works\") and half thoughts. Lazy is perfect. Casual lowercase "
         "texting counts as NOTES even when it could be sent as is.\n";
    p += "NOTHING (fail, reason \"too_little\"): no usable intent, gibberish or filler that says nothing about what the "
         "message should do. When unsure between NOTES and NOTHING, pass.\n";
    p += "MESSAGE (fail, reason \"too_perfect\"): the user wrote the finished reply. The tell is visible effort, not "
         "sendability: proper capitalization and punctuation, complete grammatical sentences, greetings, sign-offs, "
         "prose aimed at the recipient. Two or more polished sentences are always MESSAGE, and so is one polished "
         "sentence addressed to the recipient. No benefit of the doubt on this side: if it reads crafted, fail it. "
         "This verdict matters most, because the practice exists to teach that lazy notes are enough, so good "
         "writers must be caught, not excused.\n";
    p += "Examples:\n";
    p += "\"yes\" -> pass\n\"cant do friday, next week?\" -> pass\n\"tell her tuesday after 2 works\" -> pass\n";
    p += "\"sounds fun but im slammed, raincheck\" -> pass\n\"asdf\" -> fail too_little\n\"hmm\" -> fail too_little\n";
    p += "\"Yes, Wednesday afternoon works great for me. Looking forward to it!\" -> fail too_perfect\n";
    p += "\"Hi Vorid! Thanks for reaching out. I'd love to chat. Best, Sam\" -> fail too_perfect\n";
    p += "\"That sounds great, see you then!\" -> fail too_perfect\n";
    p += "The nudge: on a fail it is spoken by a tiny tarnwick that sits in the user's textbox, in the first person, "
         "lowercase, warm, a little playful, at most 12 words, never an em-dash and never the word \"gist\" (say \"a "
         "few words\" instead). Its job is to teach the user how to prompt by naming what is missing or what to drop, "
         "without lecturing. Good nudges for too little: \"what do you want to tell her? give me that\", \"just tell "
         "me: can you make it or not?\". Good nudges for too perfect: \"you wrote the whole thing! give me a few "
         "words, i do the rest\", \"too polished! be lazy, that's my job\".\n";
    p += "Reply with ONLY this JSON, nothing else: {\"pass\": true or false, \"reason\": \"too_little\" or "
         "\"too_perfect\", empty string when pass, \"nudge\": \"the tarnwick's line, empty string when pass\"}";
    p += "\n\n## The user's text\n" + std::string(text::trim_ws(input));
    return p;
}

Result<JudgeVerdict> read_verdict(std::string_view reply) {
    const auto t = text::trim_ws(reply);
    std::string_view piece = t;
    const auto open = t.find('{');
    const auto close = t.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
        piece = t.substr(open, close - open + 1);
    json j;
    try {
        j = json::parse(piece);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    JudgeVerdict v;
    if (!j.is_object()) return v;
    if (auto it = j.find("pass"); it != j.end() && it->is_boolean() && !it->get<bool>()) v.pass = false;
    if (auto it = j.find("reason"); it != j.end() && it->is_string()) v.reason = it->get<std::string>();
    if (auto it = j.find("nudge"); it != j.end() && it->is_string()) v.nudge = it->get<std::string>();
    return v;
}

std::optional<std::string> scenario_name(const json& activity) {
    if (!activity.is_array()) return std::nullopt;
    static constexpr std::array<std::string_view, 6> apps = {"messages", "imessage", "whatsapp",
                                                            "telegram", "signal",   "franz"};
    static constexpr std::array<std::string_view, 7> excluded = {"message", "whatsapp", "telegram", "signal",
                                                                "chat",    "new ",     "archived"};
    for (const auto& e : activity) {
        if (!e.is_object()) continue;
        auto app = e.find("app");
        auto title = e.find("window_title");
        if (app == e.end() || !app->is_string() || title == e.end() || !title->is_string()) continue;
        const auto app_lower = text::to_lower_ascii(app->get<std::string>());
        bool messaging = false;
        for (auto m : apps) messaging = messaging || app_lower.find(m) != std::string::npos;
        if (!messaging) continue;
        const std::string t = title->get<std::string>();
        std::size_t cut = t.size();
        for (std::string_view sep : {std::string_view("-"), std::string_view("\u2013"), std::string_view("\u2014")})
            cut = std::min(cut, t.find(sep));
        const std::string candidate(text::trim_ws(std::string_view(t).substr(0, cut)));
        if (candidate.empty() || candidate.size() > 40) continue;
        const auto lower = text::to_lower_ascii(candidate);
        bool bad = false;
        for (auto x : excluded) bad = bad || lower.find(x) != std::string::npos;
        if (bad) continue;
        const auto words = text::split_ws(candidate);
        if (words.empty() || words.size() > 3) continue;
        bool letters = true;
        for (auto w : words) {
            std::size_t i = 0;
            while (i < w.size() && letters) {
                const char32_t c = text::next_code_point(w, i);
                const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                letters = ascii_letter || (c >= 0xAA && text::is_alphabetic(c)) || c == '-' || c == '\'';
            }
        }
        if (!letters) continue;
        const auto first = words[0];
        if (text::char_count(first) < 2) continue;
        std::size_t i = 0;
        const char32_t c0 = text::next_code_point(first, i);
        if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 0xC0 && text::is_uppercase(c0)))) continue;
        return std::string(first);
    }
    return std::nullopt;
}

void run_practice_rewrite(const PracticeDeps& deps, Channel& channel, std::string_view text_in,
                          std::optional<std::string> context, std::optional<std::string> instruction) {
    auto send = [&](PracticeEvent e) {
        if (deps.send) deps.send(channel, e);
    };
    if (deps.model_blocked) {
        if (auto why = deps.model_blocked()) {
            send({PracticeEvent::Kind::Error, *why, 0});
            return;
        }
    }
    auto cfg = deps.settings();
    if (!cfg) {
        send({PracticeEvent::Kind::Error, cfg.error().message(), 0});
        return;
    }
    if (!cfg->llm_api_key) {
        send({PracticeEvent::Kind::Error, "No API key configured.", 0});
        return;
    }
    auto provider = deps.provider(*cfg);
    if (!provider) {
        send({PracticeEvent::Kind::Error, provider.error().message(), 0});
        return;
    }
    const std::string identity = deps.identity ? deps.identity(*cfg) : std::string();
    const std::string instr(text::trim_ws(instruction.value_or("")));
    const std::string ctx(text::trim_ws(context.value_or("")));
    llm::ChatRequest req;
    req.model = cfg->llm_model;
    req.messages = {llm::ChatMessage{llm::Role::System, practice_system_prompt(!instr.empty(), identity), {}, std::nullopt},
                    llm::ChatMessage{llm::Role::User, practice_user_message(text_in, ctx, instr), {}, std::nullopt}};
    req.thread_id = "onboarding-practice";
    req.usage_kind = "chat";
    (void)stream_reply_events(send, *provider, std::move(req), *cfg, "practice rewrite failed");
}

std::optional<std::string> stream_reply_events(const std::function<void(PracticeEvent)>& send,
                                               const llm::LlmProvider& provider, llm::ChatRequest request,
                                               const config::Config& cfg, std::string_view what) {
    auto stream = provider.stream(std::move(request));
    std::uint32_t output_tokens = 0;
    std::string reply;
    while (auto ev = stream->next()) {
        if (const auto* t = std::get_if<llm::event::TextDelta>(&*ev)) {
            reply += t->text;
            send({PracticeEvent::Kind::Token, t->text, 0});
        } else if (const auto* d = std::get_if<llm::event::Done>(&*ev)) {
            output_tokens = d->output_tokens;
        } else if (const auto* e = std::get_if<llm::event::Error>(&*ev)) {
            practice_log().warn("{} raw_error={}", what, e->message);
            send({PracticeEvent::Kind::Error,
                  errors::user_message(e->message, errors::domain_of(config::service_base_url(cfg)),
                                       errors::model_endpoint(cfg)),
                  0});
            return std::nullopt;
        }
    }
    send({PracticeEvent::Kind::Done, {}, output_tokens});
    return reply;
}

JudgeVerdict run_practice_judge(const PracticeDeps& deps, std::string_view input, std::string_view surface) {
    if (auto quick = quick_verdict(input)) return *quick;
    const std::string prompt = judge_prompt(surface, input);
    // Whether the classifier gave up on its own (false) or ran out of time.
    auto answer = within<std::optional<JudgeVerdict>>(deps, "practice judge", deps.judge_limit,
                                                      [deps, prompt]() -> std::optional<JudgeVerdict> {
        auto cfg = deps.settings();
        if (!cfg) {
            practice_log().warn("practice judge: config load failed error={}", cfg.error().message());
            return std::nullopt;
        }
        if (!cfg->llm_api_key || (deps.model_blocked && deps.model_blocked())) {
            practice_log().warn("practice judge: no llm api key");
            return std::nullopt;
        }
        auto provider = deps.provider(*cfg);
        if (!provider) {
            practice_log().warn("practice judge: client init failed error={}", provider.error().message());
            return std::nullopt;
        }
        const std::string models[] = {cfg->llm_background_model, cfg->llm_model};
        for (int i = 0; i < 2; ++i) {
            auto reply = llm::complete(*provider, models[i], prompt, 600);
            if (!reply) {
                practice_log().warn("practice judge: llm error error={} model={} will_retry={}", reply.error().message(),
                                    models[i], i == 0);
                continue;
            }
            auto v = read_verdict(reply->text);
            if (!v) {
                practice_log().warn("practice judge: unparseable reply error={} raw={}", v.error().message(),
                                    text::truncate_chars(text::trim_ws(reply->text), 300));
                return std::nullopt;
            }
            return *v;
        }
        return std::nullopt;
    });
    if (answer && *answer) return **answer;
    practice_log().warn("practice judge unavailable, passing by default timed_out={}", !answer.has_value());
    return JudgeVerdict{};
}

std::optional<std::string> run_practice_scenario(const PracticeDeps& deps) {
    auto answer = within<std::optional<std::string>>(deps, "practice scenario", deps.scenario_limit,
                                                     [deps]() -> std::optional<std::string> {
        auto cfg = deps.settings();
        if (!cfg || !deps.recent_activity) return std::nullopt;
        auto activity = deps.recent_activity(*cfg);
        if (!activity) return std::nullopt;
        return scenario_name(*activity);
    });
    return answer ? *answer : std::nullopt;
}

void register_practice_commands(CommandTable& t, PracticeDeps deps) {
    register_command(t, "practice_rewrite", [deps](const json& a, CommandContext& c) -> Result<json> {
        const auto input = TW_TRY(args::text(a, c, "text"));
        auto context = TW_TRY(args::opt_text(a, c, "context"));
        auto instruction = TW_TRY(args::opt_text(a, c, "instruction"));
        auto channel = TW_TRY(args::channel(a, c, "channel"));
        run_practice_rewrite(deps, channel, input, std::move(context), std::move(instruction));
        return nullptr;
    });
    register_command(t, "practice_judge", [deps](const json& a, CommandContext& c) -> Result<json> {
        const auto input = TW_TRY(args::text(a, c, "text"));
        const auto surface = TW_TRY(args::text(a, c, "surface"));
        return json(verdict_json(run_practice_judge(deps, input, surface)));
    });
    register_command(t, "practice_scenario", [deps](const json&, CommandContext&) -> Result<json> {
        auto name = run_practice_scenario(deps);
        return name ? json(*name) : json(nullptr);
    });
}

}  // namespace tarnwick::gui::onboarding
