#include "gui/rewrite/context.h"

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/recipient_resolve.h"
#include "gui/rewrite/style.h"
#include "gui/rewrite/text.h"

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
        if (!workers.spawn("rewrite-context", [s, fetch = std::move(fetch)]() mutable {
                auto v = fetch();
                std::lock_guard l(s->m);
                s->value = std::move(v);
                s->done = true;
                s->cv.notify_all();
            }))
            s_->done = true;
    }
    // The value, or none when the deadline passed or the wait was cancelled.
    std::optional<T> get(const std::stop_token& cancel) {
        std::unique_lock l(s_->m);
        s_->cv.wait_until(l, cancel, deadline_, [&] { return s_->done; });
        if (!s_->done || cancel.stop_requested()) return std::nullopt;
        return std::move(s_->value);
    }

private:
    struct Shared {
        std::mutex m;
        std::condition_variable_any cv;
        std::optional<T> value;
        bool done = false;
    };
    std::shared_ptr<Shared> s_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

std::optional<std::vector<VoiceExemplar>> voice_exemplars_from_reply(const nlohmann::json& reply) {
    if (!reply.is_array()) return std::nullopt;
    std::vector<VoiceExemplar> out;
    for (const auto& e : reply) {
        VoiceExemplar v;
        const std::string domain = str_of(e, "domain"), app = str_of(e, "app");
        v.surface = !trim_ws(domain).empty() ? domain : app;
        v.ask = str_of(e, "instruction");
        v.sent = str_of(e, "output");
        v.kind = str_of(e, "sent_grade");
        std::string when;
        if (e.is_object())
            if (auto it = e.find("created_at"); it != e.end() && it->is_number_integer())
                when = local_date(it->get<std::int64_t>());
        v.heading = when.empty() ? std::string("Sent message") : "Sent " + when;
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

std::pair<std::optional<std::string>, std::uint64_t> clipboard_from_events(const nlohmann::json& events,
                                                                           std::int64_t now_unix) {
    if (!events.is_array()) return {std::nullopt, 0};
    const std::int64_t cutoff = now_unix - 900;
    std::vector<std::string> texts, lines;
    for (const auto& e : events) {
        if (lines.size() >= 3) break;
        if (!e.is_object() || str_of(e, "kind") != "clipboard_copy") continue;
        std::int64_t ts = 0;
        if (auto it = e.find("ts"); it != e.end() && it->is_number_integer() &&
                                    !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
            ts = it->get<std::int64_t>();
        if (ts < cutoff) continue;
        const std::string delta = str_of(e, "delta_head");
        std::string head(trim_ws(delta));
        for (std::string_view marker : {"[self_line] ", "[draft_echo] ", "[surface_gone] "})
            if (std::string_view(head).starts_with(marker)) {
                head.erase(0, marker.size());
                break;
            }
        head = collapse_ws(head);
        if (head.empty() || std::find(texts.begin(), texts.end(), head) != texts.end()) continue;
        const std::string app(trim_ws(str_of(e, "app"))), title(trim_ws(str_of(e, "window_title")));
        std::string where;
        if (!app.empty()) where = " in " + app + (title.empty() ? std::string() : " — \"" + title + "\"");
        std::string time = "??:??";
        {
            const std::time_t t = static_cast<std::time_t>(ts);
            std::tm tm{};
            char buf[8];
            if (localtime_r(&t, &tm)) time = std::string(buf, std::strftime(buf, sizeof buf, "%H:%M", &tm));
        }
        lines.push_back(std::to_string(lines.size() + 1) + ". [" + time + "] copied" + where + ": \"" +
                        truncate_chars_with_ellipsis(head, 400) + "\"");
        texts.push_back(std::move(head));
    }
    if (lines.empty()) return {std::nullopt, 0};
    std::string block =
        "## On the clipboard\nText the user copied in the last few minutes, newest first. If the field, its label, "
        "the surrounding form, or the instruction calls for something one of these supplies (an address, a link, a "
        "name, a reference number, a paragraph to reuse), use it verbatim. Otherwise ignore this section entirely; "
        "never paste a clip the task did not ask for.\n";
    for (std::size_t i = 0; i < lines.size(); ++i) block += (i ? "\n" : "") + lines[i];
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

RewriteContext gather_rewrite_context(Workers& workers, const client::McpClient& client,
                                      const client::FocusedField& field, bool explicit_command,
                                      std::stop_token cancel) {
    using namespace std::chrono_literals;
    RewriteContext ctx;
    using Reply = client::ClientResult<nlohmann::json>;
    std::optional<Bounded<Reply>> kept;
    if (!explicit_command) {
        const std::string domain = url_domain(field.url);
        kept.emplace(workers, 300ms, [client, app = field.app, domain] {
            return client.post_json("/inline-rewrite/kept-outputs", {{"app", app}, {"domain", domain}, {"limit", 3}});
        });
    }
    Bounded<Reply> events(workers, 300ms, [client] { return client.get_json("/events/recent", {{"limit", "40"}}); });
    const auto hints = recipient::resolve_recipient(field.compose_header, field.local_context, field.window_title);
    std::optional<Bounded<Reply>> dossier;
    if (!hints.names.empty() || !hints.emails.empty()) {
        nlohmann::json body{{"names", hints.names}, {"emails", hints.emails}, {"partner", ""}};
        dossier.emplace(workers, 400ms, [client, body] {
            return client.post_json("/inline-rewrite/recipient-dossier", body);
        });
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
    return ctx;
}

void send_template_feedback(Workers& workers, const client::McpClient& client, const client::FocusedField& field,
                            const std::string& instruction, const std::string& original_message,
                            std::stop_token cancel) {
    const nlohmann::json body{{"app", field.app},
                              {"domain", url_domain(field.url)},
                              {"instruction", instruction},
                              {"original_message", original_message}};
    Bounded<bool> sent(workers, std::chrono::milliseconds(300), [client, body] {
        return client.post_json("/inline-rewrite/template-feedback", body, std::chrono::seconds(15)).has_value();
    });
    auto ok = sent.get(cancel);
    if (!ok || !*ok) context_log().debug("inline template feedback: persistence unavailable");
}

}  // namespace tarnwick::gui::rewrite
