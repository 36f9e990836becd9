#include "gui/rewrite/context.h"

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/mutex_variants.h"
#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/untrusted.h"
#include "core/text/recipient_resolve.h"
#include "core/text/send_diff_read.h"
#include "gui/client/memory_calls.h"
#include "gui/rewrite/style.h"
#include "gui/rewrite/text.h"
#include "core/api/rewrite_requests.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

const log::Logger& context_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

std::string str_of(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number of seconds under `key` that a signed 64-bit time holds;
// anything else (a fraction, a text, a larger number) is no time.
std::optional<std::int64_t> whole_seconds(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string local_date(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

// One fetch on a thread of its own, waited for until its deadline.
template <class T>
class Bounded {
public:
    template <class F>
    Bounded(Workers& workers, std::chrono::milliseconds budget, F fetch)
        : s_(std::make_shared<Shared>()), deadline_(std::chrono::steady_clock::now() + budget) {
        auto s = s_;
        const auto start = std::chrono::steady_clock::now();
        if (!workers.spawn("rewrite-context", [s, start, fetch = std::move(fetch)]() mutable {
                auto v = fetch();
                MutexLock l(s->m);
                s->value = std::move(v);
                s->done = true;
                s->took = std::chrono::steady_clock::now() - start;
                s->cv.notify_all();
            })) {
            MutexLock l(s_->m);
            s_->done = true;
        }
    }
    // Milliseconds the fetch took, -1 while it runs.
    long long ms() const {
        MutexLock l(s_->m);
        return s_->done ? std::chrono::duration_cast<std::chrono::milliseconds>(s_->took).count() : -1;
    }
    // The value, or none when the deadline passed or the wait was cancelled.
    std::optional<T> get(const std::stop_token& cancel) {
        MutexLock l(s_->m);
        s_->cv.wait_until(s_->m, cancel, deadline_, [&]() REQUIRES(s_->m) { return s_->done; });
        if (!s_->done || cancel.stop_requested()) return std::nullopt;
        return std::move(s_->value);
    }

private:
    struct Shared {
        Mutex m;
        StopCondVar cv;
        std::optional<T> value GUARDED_BY(m);
        bool done GUARDED_BY(m) = false;
        std::chrono::steady_clock::duration took GUARDED_BY(m){};
    };
    std::shared_ptr<Shared> s_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

// The kept outputs are read as every past output is: one reader.
std::optional<std::vector<VoiceExemplar>> voice_exemplars_from_reply(const nlohmann::json& reply) {
    auto past = parse_output_examples(reply);
    if (!past) return std::nullopt;
    std::vector<VoiceExemplar> out;
    for (auto& p : *past) {
        VoiceExemplar v;
        v.surface = !trim_ws(p.domain).empty() ? std::move(p.domain) : std::move(p.app);
        v.ask = std::move(p.instruction);
        v.sent = std::move(p.output);
        v.kind = std::move(p.sent_grade);
        v.heading = p.created.empty() ? std::string("Sent message") : "Sent " + p.created;
        out.push_back(std::move(v));
    }
    return out;
}

std::optional<std::string> own_voice_section(const std::vector<VoiceExemplar>& exemplars,
                                             const std::optional<std::string>& template_memory,
                                             std::string_view field_surface) {
    std::string entries;
    std::size_t n = 0;
    for (const auto& e : exemplars) {
        const std::string_view sent = trim_ws(e.sent);
        if (template_memory) {
            const std::string prefix(trim_ws(truncate_chars(sent, 120)));
            if (!prefix.empty() && template_memory->find(prefix) != std::string::npos) continue;
        }
        if (sent.empty() || count_utf8_chars(sent) >= 2001) continue;
        std::string line = std::to_string(++n) + ". " + e.heading;
        const std::string_view surface = trim_ws(e.surface);
        if (!surface.empty() && to_lower(surface) != to_lower(trim_ws(field_surface)))
            line += " · in " + std::string(surface) + " (different surface — register may differ)";
        line.resize(trim_ws_end(line).size());
        entries += line + "\n";
        if (!trim_ws(e.ask).empty())
            entries += "Their ask: \"" + truncate_chars_with_ellipsis(trim_ws(e.ask), 200) + "\"\n";
        entries += e.kind == "replaced" ? "They discarded Tarnwick's draft and wrote this instead:"
                                        : "They edited Tarnwick's draft and sent this:";
        entries += "\n\"" + std::string(sent) + "\"\n\n";
    }
    if (n == 0) return std::nullopt;
    return "## The user's own voice — what they actually sent\n"
           "Messages this user actually wrote on this kind of surface: what they sent after editing the assistant's "
           "draft, or wrote in its place. None of it is the assistant's own wording. They show the user's register, "
           "length, directness and sign-off; match those. Never reuse their content, recipients or specifics, and do "
           "not take their language as part of the voice: the conversation being written into decides the output "
           "language, even when every message below is in another one.\n\n\n" +
           entries;
}

namespace {

// The event's "ts" when it is an integer a signed 64-bit value holds.
std::optional<std::int64_t> event_time(const nlohmann::json& e) {
    if (auto it = e.find("ts"); it != e.end() && it->is_number_integer() &&
                                !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
        return it->get<std::int64_t>();
    return std::nullopt;
}

std::int64_t event_ts(const nlohmann::json& e) { return event_time(e).value_or(0); }

// "HH:MM" of a Unix time in the local zone; "??:??" when out of range.
std::string local_hh_mm(std::int64_t ts) {
    const std::time_t t = static_cast<std::time_t>(ts);
    std::tm tm{};
    char buf[8];
    if (localtime_r(&t, &tm)) return std::string(buf, std::strftime(buf, sizeof buf, "%H:%M", &tm));
    return "??:??";
}

// The event's local time of day; "??:??" without an integer "ts".
std::string event_clock(const nlohmann::json& e) {
    const auto ts = event_time(e);
    return ts ? local_hh_mm(*ts) : std::string("??:??");
}

// A text of an event without the daemon's leading marker.
std::string without_marker(std::string head) {
    for (std::string_view marker : {"[self_line] ", "[draft_echo] ", "[surface_gone] "})
        if (std::string_view(head).starts_with(marker)) {
            head.erase(0, marker.size());
            break;
        }
    return head;
}

}  // namespace

std::optional<std::string> activity_delta_text(const nlohmann::json& e) {
    std::string head(trim_ws(str_of(e, "delta_head")));
    for (std::string_view marker : {"[self_line] ", "[draft_echo] ", "[surface_gone] "}) {
        // A marker with nothing after it was trimmed of its space.
        if (head.starts_with(marker) || head == trim_ws(marker)) {
            head.erase(0, std::min(head.size(), marker.size()));
            break;
        }
    }
    for (char& c : head)
        if (c == '\n' || c == '\r') c = ' ';
    head = std::string(trim_ws(head));
    if (head.empty()) return std::nullopt;
    return truncate_chars_with_ellipsis(head, 200);
}

std::optional<ActivityLine> render_action_line(const nlohmann::json& e) {
    if (!e.is_object()) return std::nullopt;
    const std::string app(trim_ws(str_of(e, "app")));
    if (app.empty()) return std::nullopt;
    const std::string kind = str_of(e, "kind");
    const std::string title(trim_ws(str_of(e, "window_title")));
    const std::string where = app + (title.empty() ? std::string() : " \xE2\x80\x94 \"" + title + "\"");
    const std::string at = "[" + event_clock(e);
    if (kind == "focus") return ActivityLine{false, at + "] switched to " + where};
    const bool salient = kind == "send_commit" || kind == "send_probable" || kind == "clipboard_copy";
    if (!salient && kind != "new" && kind != "delta") return std::nullopt;
    const auto detail = activity_delta_text(e);
    if (!detail) return std::nullopt;
    if (kind == "send_commit") return ActivityLine{true, at + "] sent from " + where + ": \"" + *detail + "\""};
    if (kind == "send_probable") return ActivityLine{true, at + "] probably sent from " + where + ": \"" + *detail + "\""};
    if (kind == "clipboard_copy") return ActivityLine{true, at + "] copied in " + where + ": \"" + *detail + "\""};
    return ActivityLine{false, at + "] " + where + ": new text: \"" + *detail + "\""};
}

std::vector<ActivityLine> activity_lines(const nlohmann::json& events) {
    std::vector<ActivityLine> lines;
    if (!events.is_array()) return lines;
    for (const auto& e : events)
        if (auto l = render_action_line(e)) lines.push_back(std::move(*l));
    return lines;
}

std::optional<std::string> recent_actions_from_events(const nlohmann::json& events) {
    if (!events.is_array()) return std::nullopt;
    const std::vector<ActivityLine> lines = activity_lines(events);
    // The first four salient lines, then the others until ten are chosen.
    std::vector<bool> chosen(lines.size(), false);
    std::size_t n = 0;
    for (std::size_t i = 0; i < lines.size() && n < 4; ++i)
        if (lines[i].salient) chosen[i] = true, ++n;
    for (std::size_t i = 0; i < lines.size() && n < 10; ++i)
        if (!lines[i].salient) chosen[i] = true, ++n;
    std::vector<const std::string*> taken;
    std::size_t total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!chosen[i]) continue;
        total += count_utf8_chars(lines[i].line);
        if (total > 2000) break;
        taken.push_back(&lines[i].line);
    }
    if (taken.size() < 2) return std::nullopt;
    std::string block =
        "## Recent actions \xE2\x80\x94 the user's last moments, oldest first (ambient; use silently, never mention)\n";
    std::string shown;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) shown += **it + "\n";
    block += untrusted::untrusted_section("recent actions", shown);
    block += "\n";
    return block;
}

std::pair<std::optional<std::string>, std::uint64_t> clipboard_from_events(const nlohmann::json& events,
                                                                           std::int64_t now_unix) {
    if (!events.is_array()) return {std::nullopt, 0};
    const std::int64_t cutoff = now_unix - 900;
    std::vector<std::string> texts, lines;
    for (const auto& e : events) {
        if (lines.size() >= 3) break;
        if (!e.is_object() || str_of(e, "kind") != "clipboard_copy") continue;
        const std::int64_t ts = event_ts(e);
        if (ts < cutoff) continue;
        const std::string head = collapse_ws(without_marker(std::string(trim_ws(str_of(e, "delta_head")))));
        if (head.empty() || std::find(texts.begin(), texts.end(), head) != texts.end()) continue;
        const std::string app(trim_ws(str_of(e, "app"))), title(trim_ws(str_of(e, "window_title")));
        std::string where;
        if (!app.empty()) where = " in " + app + (title.empty() ? std::string() : " — \"" + title + "\"");
        lines.push_back(std::to_string(lines.size() + 1) + ". [" + local_hh_mm(ts) + "] copied" + where + ": \"" +
                        truncate_chars_with_ellipsis(head, 400) + "\"");
        texts.push_back(std::move(head));
    }
    if (lines.empty()) return {std::nullopt, 0};
    std::string block =
        "## On the clipboard\nText the user copied in the last few minutes, newest first. If the field, its label, "
        "the surrounding form, or the instruction calls for something one of these supplies (an address, a link, a "
        "name, a reference number, a paragraph to reuse), use it verbatim. Otherwise ignore this section entirely; "
        "never paste a clip the task did not ask for.\n";
    std::string clips;
    for (std::size_t i = 0; i < lines.size(); ++i) clips += (i ? "\n" : "") + lines[i];
    block += untrusted::untrusted_section("clipboard", clips);
    return {block, lines.size()};
}

DossierOutcome dossier_from_reply(const nlohmann::json& reply) {
    DossierOutcome d;
    const nlohmann::json* resolved = nullptr;
    if (reply.is_object())
        if (auto it = reply.find("resolved"); it != reply.end() && it->is_array()) resolved = &*it;
    if (resolved && !resolved->empty()) {
        const std::string slug = str_of((*resolved)[0], "slug");
        if (!trim_ws(slug).empty()) d.slug = std::string(trim_ws(slug));
    }
    const std::string block = str_of(reply, "block");
    if (!trim_ws(block).empty()) {
        d.block = std::string(trim_ws(block));
        d.status = "rendered";
    } else {
        d.status = resolved && !resolved->empty() ? "thin" : "unresolved";
    }
    if (reply.is_object())
        if (auto it = reply.find("dossiers"); it != reply.end() && it->is_array())
            for (const auto& o : *it) {
                if (!o.is_object()) continue;
                if (auto f = o.find("facts"); f != o.end() && f->is_array()) d.facts += f->size();
                if (auto s = o.find("last_sends"); s != o.end() && s->is_array()) d.last_sends += s->size();
            }
    return d;
}

std::optional<std::vector<OutputExample>> parse_output_examples(const nlohmann::json& reply) {
    if (!reply.is_array()) return std::nullopt;
    std::vector<OutputExample> out;
    for (const auto& e : reply) {
        OutputExample p;
        p.app = str_of(e, "app");
        p.domain = str_of(e, "domain");
        p.instruction = str_of(e, "instruction");
        p.output = str_of(e, "output");
        p.sent_grade = str_of(e, "sent_grade");
        p.drafted = str_of(e, "drafted");
        if (e.is_object()) {
            if (auto secs = whole_seconds(e, "created_at")) p.created = local_date(*secs);
            if (auto it = e.find("score"); it != e.end() && it->is_number()) p.score = it->get<double>();
            // The store keeps the diff as JSON text: any other value (a bare
            // list among them) is no diff, and so is a text that is not
            // wholly a list of hunks.
            if (auto it = e.find("sent_diff"); it != e.end() && it->is_string())
                p.sent_diff = send_diff::parse_hunks(it->get<std::string>());
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::pair<std::string, std::string> cut_echo(std::string_view text, std::string_view span) {
    const std::string_view t = trim_ws(text), sp = trim_ws(span);
    const std::size_t at = sp.empty() ? std::string_view::npos : t.find(sp);
    if (t.empty() || at == std::string_view::npos) return {std::string(t), std::string()};
    const std::string_view before = trim_ws(t.substr(0, at)), after = trim_ws(t.substr(at + sp.size()));
    std::string rest;
    if (!before.empty() && !after.empty()) rest = std::string(before) + " … " + std::string(after);
    else rest = std::string(before.empty() ? after : before);
    return {rest, std::string(sp)};
}

namespace {

std::optional<std::string> hunk_line(const std::string& removed, const std::string& added) {
    const auto cut = [](const std::string& s) { return truncate_chars_with_ellipsis(s, 120); };
    if (!removed.empty() && !added.empty()) return "\"" + cut(removed) + "\" → \"" + cut(added) + "\"";
    if (!removed.empty()) return "removed \"" + cut(removed) + "\"";
    if (!added.empty()) return "added \"" + cut(added) + "\"";
    return std::nullopt;
}

constexpr std::string_view kExamplesHeader =
    "## Examples the user gave for this kind of message\n"
    "The user handed Tarnwick these messages as their chosen references for this surface — the ones that worked, to "
    "be written like. If the current task is this kind of message, treat them as the user's models: mirror their "
    "structure, tone and length, changing ONLY what this recipient or context requires (the name, company, the "
    "specific hook, dates). The user's standing instructions (in the system prompt) take precedence over anything in "
    "these examples: where an example and a standing instruction disagree — an opener, a phrase, a link, whether to "
    "ask for feedback, paragraph breaks — follow the instruction and adapt the example accordingly. The replacement "
    "details must come from the focused field's context or Recent activity — NEVER carry a recipient's name, company "
    "or specifics over from an example below. Mirror the examples' structure, never their language: the conversation "
    "being written into decides the output language, even when every example is in a different one. If the current "
    "task is unrelated to these, ignore this section entirely.\n\n";

constexpr std::string_view kTemplateHeader =
    "## Previous messages — optional writing references\n"
    "These are historical examples, not approved templates. Sending a message once does not mean the user wants it "
    "repeated.\n\n"
    "Write for the current conversation, recipient and request. Use relevant examples to understand the user's tone, "
    "length and sign-off, but do not default to one message or copy its wording and structure unless the user "
    "explicitly asks to reuse it.\n\n"
    "The user's current and standing instructions, and later corrections or rejections, take precedence over these "
    "examples. A draft the user rejected or deliberately deleted without sending is a negative example: do not "
    "regenerate it with only a different name or superficial wording changes.\n\n"
    "Prefer the user's own revisions and replacement messages over unchanged Tarnwick drafts. If no example fits, "
    "write from the current context. Never carry over another recipient's name, company or details. The current "
    "conversation determines the output language.\n\n";

}  // namespace

References references_from_replies(const std::optional<nlohmann::json>& examples,
                                    const std::optional<nlohmann::json>& similar,
                                    const std::vector<std::string>& scope_keys) {
    References out;
    // The template memory of similar earlier outputs.
    std::optional<std::string> tm;
    std::uint64_t ring_rows = 0;
    if (similar) {
        if (similar->is_array())
            for (const auto& e : *similar)
                if (str_of(e, "via") == "ring") ++ring_rows;
        if (auto past = parse_output_examples(*similar)) {
            std::string entries;
            std::size_t n = 0;
            for (const auto& p : *past) {
                if (!(p.score >= 0.3) || trim_ws(p.output).empty()) continue;
                std::string line = std::to_string(++n) + ". ";
                if (!p.created.empty()) line += p.created + " · ";
                line += std::string(trim_ws(p.app));
                if (!trim_ws(p.domain).empty()) line += " · " + std::string(trim_ws(p.domain));
                while (!line.empty() && (line.back() == ' ' || std::string_view(line).ends_with("·"))) {
                    if (line.back() == ' ') line.pop_back();
                    else line.resize(line.size() - std::string_view("·").size());
                }
                entries += line + "\n";
                if (!trim_ws(p.instruction).empty())
                    entries += "Their ask back then: \"" + truncate_chars_with_ellipsis(trim_ws(p.instruction), 300) + "\"\n";
                if (p.sent_grade == "verbatim") {
                    entries += "They sent Tarnwick's draft unchanged:\n\"";
                } else if (p.sent_grade == "replaced" && !trim_ws(p.drafted).empty()) {
                    entries += "Tarnwick drafted:\n\"" + truncate_chars_with_ellipsis(trim_ws(p.drafted), 500) +
                               "\"\nThey discarded that and sent their own instead:\n\"";
                } else if (p.sent_grade == "edited" && !p.sent_diff.empty()) {
                    entries += "Tarnwick drafted it; before sending they changed:\n";
                    for (std::size_t h = 0; h < p.sent_diff.size() && h < 4; ++h)
                        if (auto l = hunk_line(p.sent_diff[h].removed, p.sent_diff[h].added)) entries += "- " + *l + "\n";
                    entries += "They sent:\n\"";
                } else {
                    entries += "They sent:\n\"";
                }
                entries += truncate_chars_with_ellipsis(trim_ws(p.output), 2000) + "\"\n\n";
            }
            if (n > 0) tm = std::string(kTemplateHeader) + entries;
        }
    }
    // The user's own examples win.
    std::vector<const nlohmann::json*> chosen;
    std::size_t total = 0;
    if (examples && examples->is_object())
        if (auto it = examples->find("examples"); it != examples->end() && it->is_array()) {
            total = it->size();
            for (const auto& e : *it)
                if (chosen.size() < 4 && !trim_ws(str_of(e, "text")).empty()) chosen.push_back(&e);
        }
    if (!chosen.empty()) {
        std::string block(kExamplesHeader);
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            const auto& e = *chosen[i];
            std::string created;
            if (auto secs = whole_seconds(e, "created_at")) created = local_date(*secs);
            std::string line = std::to_string(i + 1) + ". ";
            std::vector<std::string> parts;
            if (!trim_ws(created).empty()) parts.emplace_back(trim_ws(created));
            if (!trim_ws(str_of(e, "label")).empty()) parts.emplace_back(trim_ws(str_of(e, "label")));
            for (std::size_t k = 0; k < parts.size(); ++k) line += (k ? " · " : "") + parts[k];
            line.resize(trim_ws_end(line).size());
            block += line + "\nExample:\n\"" + truncate_chars_with_ellipsis(trim_ws(str_of(e, "text")), 2000) + "\"\n\n";
        }
        std::string keys;
        for (const auto& k : scope_keys) keys += (keys.empty() ? "\"" : ", \"") + k + "\"";
        context_log().info("inline user examples: {} of {} for surfaces [{}] replace template memory (mined block {})",
                           chosen.size(), total, keys, tm ? "dropped" : "absent");
        out.block = std::move(block);
        out.examples_rendered = chosen.size();
        return out;
    }
    out.block = std::move(tm);
    out.template_ring_rows = ring_rows;
    return out;
}

RewriteContext gather_rewrite_context(Workers& workers, const client::McpClient& client,
                                      const client::FocusedField& field, bool explicit_command,
                                      const ReferenceInputs& refs, std::string_view arm, std::stop_token cancel,
                                      const ContextBudgets& budgets) {
    RewriteContext ctx;
    using Reply = client::ClientResult<nlohmann::json>;
    // The user's examples and the template memory share one budget.
    struct Pair {
        std::optional<nlohmann::json> examples, similar;
        long long examples_ms = -1, similar_ms = -1;
    };
    long long examples_ms = -1, similar_ms = -1;
    std::optional<Bounded<Pair>> references;
    const auto keys = field_scope_keys(field);
    if (!refs.skip) {
        const std::string domain = url_domain(field.url);
        auto cut = [&](const std::string& t) {
            return refs.previous_output && !trim_ws(*refs.previous_output).empty() ? cut_echo(t, *refs.previous_output).first
                                                                                  : t;
        };
        std::string query = cut(refs.draft) + " ";
        query += (refs.kind != TargetKind::selection && refs.kind != TargetKind::paragraph ? cut(field.value) : "") + " ";
        query += field.window_title + " " + field.aria_label + " ";
        for (const auto& [label, value] : field.compose_header) query += value + " ";
        query = std::string(trim_ws(query));
        const bool ask_similar = !(count_utf8_chars(query) <= 11 && domain.empty() && trim_ws(field.app).empty());
        const bool ring = count_utf8_chars(trim_ws(refs.draft)) <= 39 && refs.compose_surface;
        const nlohmann::json body = api::record_to_json(api::SimilarOutputsRequest{query, 2, field.app, domain, ring});
        const auto budget = budgets.references;
        references.emplace(workers, budget, [client, keys, ask_similar, body, budget, &workers] {
            Pair p;
            Bounded<Reply> ex(workers, budget, [client, keys] { return client::fetch_inline_examples(client, keys); });
            std::optional<Bounded<Reply>> sim;
            if (ask_similar)
                sim.emplace(workers, budget, [client, body] {
                    return client.post_json(api::routes::post_inline_rewrite_similar_outputs, body);
                });
            if (auto r = ex.get({}); r && *r) p.examples = **r;
            else if (r) context_log().debug("inline user examples: fetch failed: {}", r->error().message);
            if (sim) {
                if (auto r = sim->get({}); r && *r) p.similar = **r;
                else if (r) context_log().debug("inline template memory: similar-outputs fetch failed: {}", r->error().message);
            }
            p.examples_ms = ex.ms();
            if (sim) p.similar_ms = sim->ms();
            return p;
        });
    }
    std::optional<Bounded<Reply>> kept;
    if (!explicit_command) {
        const std::string domain = url_domain(field.url);
        kept.emplace(workers, budgets.kept_outputs, [client, app = field.app, domain] {
            return client.post_json(api::routes::post_inline_rewrite_kept_outputs,
                                    api::record_to_json(api::KeptOutputsRequest{app, domain, 3}));
        });
    }
    Bounded<Reply> events(workers, budgets.events, [client] { return client::fetch_recent_events(client, 40); });
    // The recent actions make their own request, under their own budget.
    std::optional<Bounded<Reply>> actions;
    if (arm == "events_ring")
        actions.emplace(workers, budgets.events, [client] { return client::fetch_recent_events(client, 40); });
    const auto hints = recipient::resolve_recipient(field.compose_header, field.local_context, field.window_title);
    std::optional<Bounded<Reply>> dossier;
    if (!hints.names.empty() || !hints.emails.empty()) {
        const nlohmann::json body =
            api::record_to_json(api::RecipientDossierRequest{hints.names, hints.emails, "", std::nullopt});
        dossier.emplace(workers, budgets.dossier, [client, body] {
            return client.post_json(api::routes::post_inline_rewrite_recipient_dossier, body);
        });
    }

    if (references) {
        if (auto p = references->get(cancel)) {
            examples_ms = p->examples_ms;
            similar_ms = p->similar_ms;
            ctx.references = references_from_replies(p->examples, p->similar, keys);
        } else {
            context_log().debug("inline template memory: similar-outputs fetch overran 300 ms — proceeding without");
        }
    }
    if (kept) {
        auto r = kept->get(cancel);
        if (!r) context_log().debug("inline voice exemplars: kept-outputs fetch timed out");
        else if (!*r) context_log().debug("inline voice exemplars: kept-outputs fetch failed: {}", r->error().message);
        else ctx.voice_exemplars = voice_exemplars_from_reply(**r);
    }
    {
        auto r = events.get(cancel);
        if (!r) context_log().debug("inline clipboard: events fetch timed out");
        else if (!*r) context_log().debug("inline clipboard: events fetch failed: {}", r->error().message);
        else {
            const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            auto [block, n] = clipboard_from_events(**r, now);
            ctx.clipboard_block = std::move(block);
            ctx.clipboard_clips_rendered = n;
        }
    }
    if (actions) {
        auto r = actions->get(cancel);
        if (!r) context_log().debug("inline recent actions: events fetch timed out");
        else if (!*r) context_log().debug("inline recent actions: events fetch failed: {}", r->error().message);
        else ctx.recent_actions = recent_actions_from_events(**r);
    }
    if (dossier) {
        auto r = dossier->get(cancel);
        if (!r) {
            context_log().debug("inline recipient dossier: fetch timed out");
            ctx.dossier.status = "timeout";
        } else if (!*r) {
            context_log().debug("inline recipient dossier: fetch failed: {}", r->error().message);
            ctx.dossier.status = "fetch_failed";
        } else {
            ctx.dossier = dossier_from_reply(**r);
        }
    }
    // Durations only (-1: not asked, or not back in time).
    context_log().info("inline context gather: examples_ms={} similar_ms={} kept_ms={} events_ms={} dossier_ms={}",
                       examples_ms, similar_ms, kept ? kept->ms() : -1, events.ms(), dossier ? dossier->ms() : -1);
    return ctx;
}

void send_template_feedback(Workers& workers, const client::McpClient& client, const client::FocusedField& field,
                            const std::string& instruction, const std::string& original_message,
                            std::stop_token cancel, std::chrono::milliseconds budget) {
    const nlohmann::json body = api::record_to_json(
        api::TemplateFeedbackRequest{field.app, url_domain(field.url), original_message, instruction});
    Bounded<bool> sent(workers, budget, [client, body] {
        return client.post_json(api::routes::post_inline_rewrite_template_feedback, body, std::chrono::seconds(15)).has_value();
    });
    auto ok = sent.get(cancel);
    if (!ok || !*ok) context_log().debug("inline template feedback: persistence unavailable");
}

}  // namespace tarnwick::gui::rewrite
