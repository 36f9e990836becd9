#include "gui/daily_summary/generate.h"

#include <date/tz.h>

#include <charconv>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/desktop/errors.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "gui/chat/cancel.h"
#include "gui/chat/model_stream.h"
#include "gui/chat/stream_event.h"
#include "gui/client/memory_calls.h"
#include "gui/commands/args.h"
#include "gui/daily_summary/prompt.h"

namespace tarnwick::gui::daily_summary {

namespace {

const auto& summary_log() {
    static const auto l = log::get("tarnwick_lib::daily_summary");
    return l;
}

constexpr std::uint32_t kMaxRetries = 2;
constexpr const char* kNotEnoughToday =
    "Tarnwick hasn't captured enough of today to summarize yet. Give it a little more screen time first.";
constexpr const char* kNotEnoughPastDay = "Tarnwick didn't capture enough of this day to summarize it.";

std::string day_text(std::chrono::year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// The local wall time of `now`, in the user's time zone (UTC when the zone
// cannot be found).
date::local_time<std::chrono::system_clock::duration> local_now(std::chrono::system_clock::time_point now) {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::current_zone();
    } catch (const std::exception&) {
        zone = nullptr;
    }
    if (zone == nullptr) return date::local_time<std::chrono::system_clock::duration>{now.time_since_epoch()};
    return zone->to_local(now);
}

void send(Channel& channel, const chat::ChatStreamEvent& e) {
    // A page that went away does not stop the run.
    (void)chat::serialize_chat_stream_event(channel, e);
}

// One optional number of 1..max digits at `pos`.
std::optional<unsigned> digits(std::string_view t, std::size_t& pos, std::size_t max) {
    std::size_t n = 0;
    while (pos + n < t.size() && n < max && t[pos + n] >= '0' && t[pos + n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    unsigned v = 0;
    std::from_chars(t.data() + pos, t.data() + pos + n, v);
    pos += n;
    return v;
}

struct DayInputs {
    std::string activity_log;
    std::string time_report;
    std::string identity_notes;
};

// The three reads run at once; a failed read leaves its input empty.
DayInputs fetch_day_inputs(const client::McpClient& daemon, const std::string& day) {
    auto chronicle = std::async(std::launch::async, [&] {
        auto r = client::fetch_chronicle(daemon, "day", day);
        return r && r->is_object() && r->contains("summary_text") && (*r)["summary_text"].is_string()
                   ? activity_log((*r)["summary_text"].get<std::string>())
                   : std::string();
    });
    auto report = std::async(std::launch::async, [&] {
        auto r = client::fetch_time_report(daemon, std::nullopt, day, day);
        return r ? time_report_text(*r) : std::string();
    });
    auto identity = std::async(std::launch::async, [&] {
        auto r = client::fetch_identity(daemon);
        return r ? identity_notes(*r) : std::string();
    });
    return {chronicle.get(), report.get(), identity.get()};
}

}  // namespace

Result<std::chrono::year_month_day> parse_day(std::string_view t) {
    std::size_t pos = 0;
    auto fail_day = [&](const char* why) -> Result<std::chrono::year_month_day> { return fail(why); };
    auto field = [&](std::size_t max, bool last) -> Result<unsigned> {
        if (pos >= t.size()) return fail("premature end of input");
        auto v = digits(t, pos, max);
        if (!v) return fail("input contains invalid characters");
        if (!last) {
            if (pos >= t.size()) return fail("premature end of input");
            if (t[pos] != '-') return fail("input contains invalid characters");
            ++pos;
        }
        return *v;
    };
    const unsigned y = TW_TRY(field(6, false));
    const unsigned m = TW_TRY(field(2, false));
    const unsigned d = TW_TRY(field(2, true));
    if (pos != t.size()) return fail_day("trailing input");
    const std::chrono::year_month_day day{std::chrono::year(int(y)), std::chrono::month(m), std::chrono::day(d)};
    if (!day.ok()) return fail_day("input is out of range");
    return day;
}

Result<nlohmann::json> generate(const Request& req, Channel& channel, const Deps& deps) {
    auto handle = std::make_shared<chat::CancelHandle>();
    chat::RegistrationGuard registered = deps.generations->register_generation(req.generation_id, handle);

    auto cfg = deps.clients->settings();
    if (!cfg) return fail(cfg.error().to_string());
    if (!cfg->llm_api_key) {
        send(channel, chat::stream_event::Error{errors::byok_unavailable_message(errors::model_endpoint(*cfg))});
        return nullptr;
    }
    auto clients = deps.clients->build_chat_client(*cfg, *cfg->llm_api_key);
    if (!clients) return fail(clients.error().to_string());

    const auto local = local_now(deps.clock->now());
    const auto local_day = date::floor<date::days>(local);
    const std::chrono::year_month_day today{std::chrono::sys_days{local_day.time_since_epoch()}};
    std::chrono::year_month_day day = today;
    const std::string_view asked = req.date ? text::trim_ws(*req.date) : std::string_view();
    if (!asked.empty()) {
        auto parsed = parse_day(asked);
        if (!parsed) return fail(fmt::format("invalid date {}: {}", asked, parsed.error().to_string()));
        day = *parsed;
    }
    const bool is_today = day == today;
    const std::string day_key = day_text(day);

    DayInputs inputs = fetch_day_inputs(clients->daemon, day_key);
    if (is_blank(inputs.activity_log) && is_blank(inputs.time_report)) {
        send(channel, chat::stream_event::Error{is_today ? kNotEnoughToday : kNotEnoughPastDay});
        return nullptr;
    }

    DayContext ctx;
    ctx.day = day;
    ctx.is_today = is_today;
    ctx.today = day_text(today);
    const auto since_midnight = std::chrono::duration_cast<std::chrono::minutes>(local - local_day);
    ctx.now = fmt::format("{:02}:{:02}", since_midnight.count() / 60, since_midnight.count() % 60);
    ctx.identity_notes = std::move(inputs.identity_notes);
    ctx.activity_log = std::move(inputs.activity_log);
    ctx.time_report = std::move(inputs.time_report);

    llm::ChatRequest request;
    request.model = cfg->llm_model;
    request.messages = {llm::ChatMessage{llm::Role::System, std::string(kSystemPrompt), {}, std::nullopt},
                        llm::ChatMessage{llm::Role::User, user_message(ctx), {}, std::nullopt}};
    request.thread_id = "daily-summary-" + day_key;
    request.usage_kind = "chat";
    request.reasoning_effort = "low";

    chat::CancelWatch watch(handle);
    std::uint32_t retries = 0, output_tokens = 0;
    bool output_started = false;
    for (;;) {
        if (handle->cancelled()) {
            send(channel, chat::stream_event::Cancelled{});
            return nullptr;
        }
        chat::ModelStream stream(*deps.workers, clients->model, request, watch.wakeup());
        std::optional<std::string> failure;
        while (!failure) {
            if (watch.wait([&] { return stream.ready(); }) == chat::CancelWatch::Outcome::Cancelled) {
                send(channel, chat::stream_event::Cancelled{});
                return nullptr;
            }
            chat::ChatModelEvent item = *stream.take();
            if (auto* t = std::get_if<chat::model_event::Text>(&item)) {
                output_started = true;
                send(channel, chat::stream_event::Token{std::move(t->text)});
            } else if (auto* u = std::get_if<chat::model_event::Usage>(&item)) {
                output_tokens += u->output_tokens;
            } else if (auto* e = std::get_if<chat::model_event::Error>(&item)) {
                failure = std::move(e->message);
            } else if (std::holds_alternative<chat::model_event::End>(item)) {
                send(channel, chat::stream_event::Done{output_tokens});
                return nullptr;
            }
            // A tool call is not expected (no tools are offered) and is ignored.
        }
        if (!output_started && retries < kMaxRetries && chat::is_transient_stream_error(*failure)) {
            ++retries;
            summary_log().warn("daily summary: transient stream error before any output (retry {}/{}): {}", retries,
                               kMaxRetries, *failure);
            (void)watch.sleep(std::chrono::milliseconds(250) * retries);  // a cancel is reported at the loop's top
            continue;
        }
        summary_log().warn("daily summary request failed: {}", *failure);
        send(channel, chat::stream_event::Error{
                          errors::user_message(*failure, errors::domain_of(config::service_base_url(*cfg)),
                                               errors::model_endpoint(*cfg))});
        return nullptr;
    }
}

void register_daily_summary_commands(CommandTable& table, Deps deps) {
    register_command(table, "daily_summary_generate",
                     [deps](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
                         Request req;
                         req.date = TW_TRY(args::opt_text(a, ctx, "date"));
                         req.generation_id = TW_TRY(args::text(a, ctx, "generationId"));
                         Channel channel = TW_TRY(args::channel(a, ctx, "channel"));
                         return generate(req, channel, deps);
                     });
}

}  // namespace tarnwick::gui::daily_summary
