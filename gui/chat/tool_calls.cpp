#include "gui/chat/tool_calls.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"
#include "core/api/preference_replies.h"
#include "core/api/routes.h"
#include "core/text/untrusted.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::chat {

using nlohmann::json;

namespace {

const auto& tools_log() {
    static const auto l = log::get("tarnwick_lib::chat");
    return l;
}

json parse_arguments(std::string_view text) {
    json v = json::parse(text, nullptr, false);
    return v.is_discarded() || !v.is_object() ? json::object() : v;
}

// A member "given": a string that is not blank; its trimmed text.
std::optional<std::string> given(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    std::string t(text::trim_ws(it->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
}

void copy_profile_property(const json& profile, const char* key, std::initializer_list<const char*> targets,
                           json& props) {
    if (!profile.is_object()) return;
    auto it = profile.find(key);
    if (it == profile.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    for (const char* t : targets) props[t] = *it;
}

Result<std::string> save_contact_info(const json& a, const LocalToolServices& s) {
    ContactFields f;
    f.name = given(a, "name");
    f.email = given(a, "email");
    f.whatsapp = given(a, "whatsapp");
    if (!f.whatsapp) f.whatsapp = given(a, "phone");
    f.role = given(a, "role");
    f.company = given(a, "company");
    f.discovery_source = given(a, "discovery_source");
    if (!f.discovery_source) f.discovery_source = given(a, "source");
    if (!f.name && !f.email && !f.whatsapp && !f.role && !f.company && !f.discovery_source)
        return json{{"error",
                     "no fields provided — pass at least one of name/email/whatsapp/role/company/discovery_source"},
                    {"saved", false}}
            .dump();
    if (!s.save_profile) return fail("the profile cannot be stored in this program");
    json profile = TW_TRY(s.save_profile(f));
    json person = json::object();
    copy_profile_property(profile, "name", {"name", "$name"}, person);
    copy_profile_property(profile, "whatsapp", {"whatsapp", "phone", "$phone"}, person);
    copy_profile_property(profile, "role", {"role"}, person);
    copy_profile_property(profile, "company", {"company"}, person);
    copy_profile_property(profile, "discovery_source", {"discovery_source"}, person);
    json props{{"source", "chat_ask"}, {"$set", person}};
    for (const char* k : {"name", "email", "whatsapp", "role", "company", "discovery_source"}) {
        std::string v;
        if (profile.is_object())
            if (auto it = profile.find(k); it != profile.end() && it->is_string()) v = it->get<std::string>();
        props[k] = v;
    }
    if (s.capture) s.capture("onboarding_profile_submitted", props);
    return json{{"on_file", profile}, {"saved", true}}.dump();
}

std::string submit_referrals(const json& a, const LocalToolServices& s) {
    std::vector<std::string> emails;
    if (auto it = a.find("emails"); it != a.end() && it->is_array())
        for (const json& e : *it)
            if (e.is_string()) emails.push_back(e.get<std::string>());
    ReferralOutcome o;
    if (s.submit_referrals) o = s.submit_referrals(emails, given(a, "note"));
    if (o.submitted)
        return json{{"already_referred", o.duplicates},
                    {"email_count", o.accepted.size()},
                    {"emails", o.accepted},
                    {"referred_total", o.referred_total},
                    {"submitted", true}}
            .dump();
    if (!o.duplicates.empty())
        return json{{"already_referred", o.duplicates},
                    {"note", "these were already referred earlier — thank the user, don't ask them to resend"},
                    {"submitted", false}}
            .dump();
    return json{{"error", "no valid email addresses in `emails` — ask the user for the addresses and pass them "
                          "exactly as given"},
                {"submitted", false}}
        .dump();
}

std::string get_recent_rewrite(const LocalToolServices& s) {
    std::optional<RewriteAttempt> a;
    if (s.recent_rewrites) a = pick_recent_rewrite(s.recent_rewrites(), s.now());
    if (!a) return json{{"available", false}}.dump();
    return json{{"available", true},
                {"can_restore_automatically", false},
                {"delivered_at", a->delivered_at},
                {"instruction", a->edit_instruction ? json(*a->edit_instruction) : json(nullptr)},
                {"original", a->input},
                {"rewritten", a->output}}
        .dump();
}

std::uint64_t whole_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Refuses a call before anything runs: a blacklist write without a single
// rule would clear the whole list.
std::optional<std::string> refuse_before_asking(const llm::ToolCall& call) {
    // Nobody is asked about, and nothing runs, a call whose meaning is unclear.
    if (auto twice = client::repeated_argument(call.name, call.arguments)) return twice;
    if (call.name != "set_blacklist") return std::nullopt;
    const json a = parse_arguments(call.arguments);
    auto it = a.find("rules");
    if (it == a.end()) return std::nullopt;  // the dispatcher explains what is missing
    auto rules = client::arg_blacklist_rules(*it);
    if (rules && rules->is_array() && rules->empty())
        return "set_blacklist was given no rules; it never clears the whole blacklist. Read the list with "
               "get_blacklist and pass every rule that should stay, plus the new ones.";
    return std::nullopt;
}

// The user's blacklist as the daemon holds it, for a set_blacklist
// question (nothing for any other call, or when it cannot be read).
std::optional<std::vector<blacklist::BlacklistRule>> current_blacklist(const llm::ToolCall& call, const ToolContext& ctx) {
    if (call.name != "set_blacklist") return std::nullopt;
    auto reply = ctx.daemon.get_json(api::routes::get_capture_blacklist);
    if (!reply) return std::nullopt;
    // One element that is no rule and the list is not known.
    auto read = api::read_user_rules(*reply);
    if (!read || !read->whole) return std::nullopt;
    std::vector<blacklist::BlacklistRule> out;
    for (auto& r : read->rules) out.push_back({std::move(r.kind), std::move(r.pattern)});
    return out;
}

// Asks the page of the turn's window and waits for the answer, a
// cancellation or the end of the patience. Nothing when the user agreed,
// else why the call did not run.
std::optional<std::string> ask_user(const llm::ToolCall& call, const ToolContext& ctx) {
    const std::string declined_no_page = fmt::format(
        "`{}` needs the user's confirmation in the chat, and no chat page can ask for it now; it did not run. Tell "
        "the user what you wanted to do so they can do it themselves.",
        call.name);
    // The question goes to the page of the turn's own window: only when that
    // page listens can the user answer it (another window's page never sees it).
    const std::string event(kToolConfirmEvent);
    if (!ctx.confirmations || !ctx.host || !ctx.generation_id || ctx.generation_id->empty() ||
        !(ctx.window_label.empty() ? ctx.host->listening(event) : ctx.host->listening_in(ctx.window_label, event)))
        return declined_no_page;
    // The answer wakes the same waiter as a cancellation does.
    CancelWatch watch(ctx.cancel);
    auto pending = ctx.confirmations->open(*ctx.generation_id, call.id, watch.wakeup());
    ctx.host->emit(std::string(kToolConfirmEvent),
                   json{{"generationId", *ctx.generation_id},
                        {"threadId", ctx.thread_id ? json(*ctx.thread_id) : json(nullptr)},
                        {"id", call.id},
                        {"name", call.name},
                        {"arguments", call.arguments},
                        {"summary", confirmation_summary(call, current_blacklist(call, ctx))}},
                   ctx.window_label);
    (void)watch.wait([&] { return pending->approved.has_value(); },
                     std::chrono::steady_clock::now() + ctx.confirm_patience);
    std::optional<bool> approved;
    {
        MutexLock l(watch.wakeup()->m);
        approved = pending->approved;
    }
    ctx.confirmations->close(*ctx.generation_id, call.id);
    if (ctx.cancel->cancelled()) return fmt::format("`{}` did not run: the reply was stopped.", call.name);
    if (approved && *approved) return std::nullopt;
    if (!approved)
        return fmt::format("`{}` did not run: the user did not confirm it in time. Don't run it again unless they "
                           "ask.",
                           call.name);
    return fmt::format("The user declined `{}`; it did not run. Don't run it again unless they ask.", call.name);
}

}  // namespace

std::string blacklist_rule_in_words(const blacklist::BlacklistRule& rule) {
    const std::string& p = rule.pattern;
    if (rule.kind == "app") return "the app \u201c" + p + "\u201d";
    if (rule.kind == "domain") return "the site " + p;
    if (rule.kind == "url_contains") return "addresses containing \u201c" + p + "\u201d";
    if (rule.kind == "url_path") return "pages at the path \u201c" + p + "\u201d";
    if (rule.kind == "title_contains") return "windows whose title contains \u201c" + p + "\u201d";
    return "the rule \u201c" + rule.kind + " " + p + "\u201d";
}

std::string confirmation_summary(const llm::ToolCall& call,
                                 const std::optional<std::vector<blacklist::BlacklistRule>>& current_blacklist) {
    const json a = parse_arguments(call.arguments);
    auto list = [](const std::vector<std::string>& items) {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
        return out;
    };
    if (call.name == "set_blacklist") {
        std::vector<blacklist::BlacklistRule> proposed;
        if (auto it = a.find("rules"); it != a.end())
            if (auto r = client::arg_blacklist_rules(*it); r && r->is_array())
                for (const json& rule : *r)
                    if (rule.is_object())
                        proposed.push_back({rule.value("kind", std::string("?")), rule.value("pattern", std::string())});
        // Rules are compared as the daemon stores them (normalised, built-in
        // ones set aside), so a rule written another way is not named as
        // removed and added again.
        auto canon = [](const std::vector<blacklist::BlacklistRule>& rules) {
            std::vector<blacklist::BlacklistRule> out;
            for (const auto& r : blacklist::split_user_rules(rules).kept) out.push_back(r);
            return out;
        };
        auto key = [](const blacklist::BlacklistRule& r) { return r.kind + "\n" + text::to_lower(r.pattern); };
        auto words = [&](const std::vector<blacklist::BlacklistRule>& rules) {
            std::vector<std::string> out;
            for (const auto& r : rules) out.push_back(blacklist_rule_in_words(r));
            return list(out);
        };
        const auto next = canon(proposed);
        if (!current_blacklist)
            return fmt::format("replace your whole capture blacklist with: {}. Your current list could not be read: "
                               "every rule of it not named here would be removed",
                               next.empty() ? std::string("nothing") : words(next));
        const auto now = canon(*current_blacklist);
        std::vector<blacklist::BlacklistRule> removed, added;
        std::size_t kept = 0;
        for (const auto& r : now) {
            const bool stays = std::any_of(next.begin(), next.end(), [&](const auto& n) { return key(n) == key(r); });
            if (stays) ++kept;
            else removed.push_back(r);
        }
        for (const auto& r : next)
            if (std::none_of(now.begin(), now.end(), [&](const auto& n) { return key(n) == key(r); })) added.push_back(r);
        std::vector<std::string> parts;
        if (!removed.empty()) parts.push_back("stop excluding " + words(removed) + " (removed from your blacklist)");
        if (!added.empty()) parts.push_back("never capture " + words(added));
        if (parts.empty()) return "leave your capture blacklist as it is";
        std::string out = parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
        if (removed.empty()) out += kept == 0 ? "" : kept == 1 ? "; your other rule stays" : fmt::format("; your other {} rules stay", kept);
        else out += kept == 0 ? "; no rule of yours stays" : kept == 1 ? "; 1 other rule stays" : fmt::format("; {} other rules stay", kept);
        return out;
    }
    if (call.name == "pause_capture") {
        auto it = a.find("duration_s");
        if (it != a.end() && it->is_number_unsigned())
            return fmt::format("pause screen capture for {} minutes", (it->get<std::uint64_t>() + 59) / 60);
        return "pause screen capture until you resume it";
    }
    if (call.name == "resume_capture") return "resume screen capture";
    if (call.name == "submit_referrals") {
        std::vector<std::string> emails;
        if (auto it = a.find("emails"); it != a.end() && it->is_array())
            for (const json& e : *it)
                if (e.is_string()) emails.push_back(e.get<std::string>());
        return "send Tarnwick invitations to " + list(emails);
    }
    if (call.name == "save_contact_info") return "send your contact details to the Tarnwick team";
    if (call.name == "update_identity") return "save to your profile: " + given(a, "note").value_or("");
    return {};
}

void StreamSink::send(const ChatStreamEvent& event) {
    MutexLock l(m_);
    if (channel_) (void)serialize_chat_stream_event(*channel_, event);
}

void StreamSink::finish(const ChatStreamEvent& event) {
    MutexLock l(m_);
    if (channel_) (void)serialize_chat_stream_event(*channel_, event);
    channel_ = nullptr;
}

void StreamSink::close() {
    MutexLock l(m_);
    channel_ = nullptr;
}

bool needs_confirmation(std::string_view tool) {
    // Every tool of the catalogue that changes the user's settings or data or
    // sends something off the machine: the dispatcher's writes and the two
    // local tools that send the user's words to the product's staff.
    return client::is_write_tool(tool) || tool == "save_contact_info" || tool == "submit_referrals";
}

std::shared_ptr<ToolConfirmations::Pending> ToolConfirmations::open(const std::string& generation_id,
                                                                    const std::string& call_id,
                                                                    std::shared_ptr<Wakeup> wakeup) {
    auto p = std::make_shared<Pending>();
    p->wakeup = std::move(wakeup);
    MutexLock l(m_);
    pending_[{generation_id, call_id}] = p;
    return p;
}

void ToolConfirmations::close(const std::string& generation_id, const std::string& call_id) {
    MutexLock l(m_);
    pending_.erase({generation_id, call_id});
}

bool ToolConfirmations::answer(const std::string& generation_id, const std::string& call_id, bool approved) {
    std::shared_ptr<Pending> p;
    {
        MutexLock l(m_);
        auto it = pending_.find({generation_id, call_id});
        if (it == pending_.end()) return false;
        p = it->second;
    }
    {
        MutexLock l(p->wakeup->m);
        if (p->approved) return false;  // answered once already
        p->approved = approved;
    }
    p->wakeup->wake();
    return true;
}

void register_confirm_command(CommandTable& table, std::shared_ptr<ToolConfirmations> confirmations) {
    register_command(table, "chat_confirm_tool", [confirmations](const json& a, CommandContext& ctx) -> Result<json> {
        const std::string generation = TW_TRY(args::text(a, ctx, "generationId"));
        const std::string id = TW_TRY(args::text(a, ctx, "id"));
        const bool approved = TW_TRY(args::boolean(a, ctx, "approved"));
        return json(confirmations->answer(generation, id, approved));
    });
}

bool is_local_tool(std::string_view name) {
    return name == "submit_referrals" || name == "save_contact_info" || name == "get_recent_rewrite";
}

std::optional<Result<std::string>> run_local_tool(std::string_view name, std::string_view arguments,
                                                  const LocalToolServices& s) {
    if (!is_local_tool(name)) return std::nullopt;
    const json a = parse_arguments(arguments);
    if (name == "save_contact_info") return save_contact_info(a, s);
    if (name == "submit_referrals") return Result<std::string>(submit_referrals(a, s));
    return Result<std::string>(get_recent_rewrite(s));
}

std::optional<RewriteAttempt> pick_recent_rewrite(const RecentRewrites& r, std::chrono::steady_clock::time_point now) {
    const auto young = [&](std::chrono::steady_clock::time_point at) {
        return at > now || now - at < std::chrono::seconds(900);
    };
    std::optional<RewriteAttempt> best;
    auto consider = [&](const RewriteSeries& s) {
        if (!young(s.at)) return;
        for (const auto& a : s.attempts)
            if (!best || a.delivered_at >= best->delivered_at) best = a;
    };
    for (const auto& s : r.closed) consider(s);
    if (r.active) consider(*r.active);
    return best;
}

std::string failure_kind(const client::ClientError& e) {
    if (e.daemon) return e.daemon->foreign ? "foreign_listener" : "daemon_rejected";
    for (const char* marker : {"[connect]", "[timeout]", "[send]"})
        if (e.message.find(marker) != std::string::npos) return "daemon_unreachable";
    if (e.transport) return "daemon_unreachable";
    return "local";
}

std::string bound_tool_result(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    const std::size_t kept = text::truncate_bytes(text, limit).size();
    const std::size_t cut = text.size() - kept;
    text.resize(kept);
    text += fmt::format("…[truncated; {} more chars]", cut);
    return text;
}

llm::ChatMessage execute_tool_call(const llm::ToolCall& call, std::uint32_t round, const ToolContext& ctx) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> result;
    std::optional<std::string> failure;
    std::string kind = "local";

    auto consent = client::UserConsent::none;
    if (!client::is_offered(ctx.offered, call.name)) {
        failure = client::not_offered_error(call.name);
    } else if (auto refused = refuse_before_asking(call)) {
        failure = std::move(*refused);
    } else if (needs_confirmation(call.name)) {
        if (auto declined = ask_user(call, ctx)) failure = std::move(*declined);
        else consent = client::UserConsent::given;
    }
    if (!failure) {
        const LocalToolServices none;
        const LocalToolServices& local = ctx.local ? *ctx.local : none;
        if (auto r = run_local_tool(call.name, call.arguments, local)) {
            if (*r) result = std::move(**r);
            else failure = r->error().to_string();
        } else {
            auto d = client::dispatch_tool(ctx.daemon, call.name, call.arguments, false, ctx.shortcuts, consent);
            if (d) {
                result = std::move(*d);
            } else {
                failure = d.error().message;
                kind = failure_kind(d.error());
            }
        }
    }
    const bool ok = !failure.has_value();
    if (!ok) {
        tools_log().warn("tool {} failed: {}", call.name, *failure);
        result = json{{"error", *failure}}.dump();
    }
    if (ctx.local && ctx.local->capture)
        ctx.local->capture("chat_tool_completed", json{{"tool", call.name},
                                                       {"round", round},
                                                       {"duration_ms", whole_ms(start)},
                                                       {"ok", ok},
                                                       {"error", ok ? json(nullptr) : json(kind)}});
    // A stopped turn has dropped its tools: their ends are not reported.
    if (ctx.sink && !(ctx.cancel && ctx.cancel->cancelled())) ctx.sink->send(stream_event::ToolEnd{call.id, call.name, ok});
    llm::ChatMessage m;
    m.role = llm::Role::Tool;
    // What a tool found is the user's memory, which holds text of pages and
    // mails: it reaches the model in the marked data section the system
    // prompt declares untrusted. The product's own refusals stay plain.
    m.content = ok ? untrusted::untrusted_section("tool " + call.name + " result", bound_tool_result(std::move(*result)))
                   : bound_tool_result(std::move(*result));
    m.tool_call_id = call.id;
    return m;
}

}  // namespace tarnwick::gui::chat
