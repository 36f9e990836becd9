#include "daemon/inline/routes.h"

#include <future>
#include <variant>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/unicode.h"
#include "daemon/inline/cancel.h"
#include "daemon/inline/deliver.h"
#include "daemon/inline/frame.h"
#include "daemon/inline/gmail.h"
#include "daemon/inline/outputs.h"
#include "daemon/inline/inline_text.h"
#include "core/text/page_alias.h"
#include "daemon/inline/read.h"
#include "daemon/inline/write.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "core/api/body_decode.h"
#include "core/api/inline_requests.h"
#include "core/api/inline_replies.h"
#include "core/api/ok_reply.h"
#include "core/api/rewrite_requests.h"

namespace tarnwick::inline_windows {

using json = nlohmann::json;
using server::PostRequest;
using server::RouteError;
using server::RouteResult;

RouteError route_error(const InlineError& e) {
    if (e.kind.empty()) return e.status ? RouteError::client_error(e.status, e.message) : RouteError(e.message);
    return RouteError::inline_failure(e.message, e.kind, e.detail);
}

namespace {

std::uint64_t ms(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool capture_excluded(const PostRequest& r, const FocusedField& f) {
    if (!r.ctx.app) return false;
    std::optional<std::string> url, domain;
    if (!f.url.empty()) {
        url = f.url;
        domain = inline_text::url_host(f.url);
    }
    return r.ctx.app->is_blacklisted(f.app, f.window_title, url, domain);
}

// Runs the refinement as its own job on the pool and waits for it at most
// the read's refinement budget. A job that has not answered by then is left
// to finish on its own (its copies of the texts are its own) and the read
// keeps its texts: "timeout"; a job that fails gives "error". Without a pool
// the refinement runs here, unbounded.
std::variant<Refined, std::string> refine_within(BlockingPool* pool, const Refiner& refine, const std::string& app,
                                                 const std::optional<std::string>& domain, const std::string& local,
                                                 const std::string& context) {
    auto job = std::make_shared<std::packaged_task<std::optional<Refined>()>>(
        [refine, app, domain, local, context] { return refine(app, domain, local, context); });
    auto answer = job->get_future();
    if (pool)
        pool->post([job] { (*job)(); });
    else
        (*job)();
    if (answer.wait_for(kRefineBudget) != std::future_status::ready) return std::string("timeout");
    try {
        if (auto r = answer.get()) return std::move(*r);
    } catch (const std::exception&) {
        // Its text could quote the context; the state says enough.
    }
    return std::string("error");
}

// Under end-to-end tests a loopback page may pose as a page of another site.
void alias_test_page(const PostRequest& r, FocusedField& f) {
    if (!r.ctx.e2e_mode) return;
    if (auto aliased = page_alias::aliased_url(f.url)) {
        log::get("tarnwick_d::e2e").info("e2e: url alias {} \u2192 {}", f.url, *aliased);
        f.url = std::move(*aliased);
    }
}

RouteResult read_reply(const PostRequest& r, Runtime& rt) {
    // `allow_cached_context` is taken and let be: every read is a fresh one.
    const auto options = api::record_from_reply<api::FieldReadOptions>(json::parse(r.body, nullptr, false));
    const bool with_local_context = options.with_local_context;
    const auto start = rt.mono();
    if (with_local_context) inline_cancel::arm(rt);
    // A read without the context walk (taken again after a slow one) still
    // holds its target and caret: the result is written through the
    // field's text as after a whole read. Without them the only way left
    // was keys chosen for a lone field, which in a page's block select to
    // the top of the whole page and were refused (or their copy of the
    // whole page never came), so the rewrite ended on the clipboard.
    auto read = read_focused_field(rt, with_local_context, with_local_context, true);
    if (!read) return std::unexpected(route_error(read.error()));
    FocusedField f = with_local_context ? wake_and_reread(rt, std::move(*read)) : std::move(*read);
    alias_test_page(r, f);
    const auto ax_ms = ms(rt.mono() - start);
    ilog().info("inline read: app={} role={} keyboard_only={} value_chars={} selected_chars={} local_context_chars={} "
                "context_chars={} url={} pid={} took_ms={} caret_rect={} elem_rect={}",
                f.app, f.role, f.keyboard_only, text::char_count(f.value), text::char_count(f.selected_text),
                text::char_count(f.local_context), text::char_count(f.context), f.url, f.pid, ax_ms,
                rect_debug(f.caret_rect), rect_debug(f.elem_rect));
    // Refinement: the learned boilerplate of the surface comes off both
    // context texts; a surface with no learned dictionary is "cold" and
    // keeps its texts, and so does a read whose refinement fails or is slow.
    const auto refine_start = rt.mono();
    std::string refine_state = "skipped";
    if (with_local_context) {
        const Refiner refine = rt.refiner();
        if (!refine) {
            refine_state = "cold";
        } else {
            auto refined = refine_within(r.ctx.blocking, refine, f.app, inline_text::url_host(f.url), f.local_context,
                                         f.context);
            if (auto* done = std::get_if<Refined>(&refined)) {
                f.local_context = std::move(done->local_context);
                f.context = std::move(done->context);
                refine_state = std::move(done->freshness);
            } else {
                refine_state = std::get<std::string>(refined);
            }
        }
    }
    return api::record_to_json(api::FieldReadReply{
        {field_reply(f)}, ax_ms, capture_excluded(r, f), ms(rt.mono() - refine_start), std::move(refine_state)});
}

template <class F>
Result<void> add(server::RouteTable& table, const api::Route& route, std::shared_ptr<Runtime> rt, F work) {
    return table.add_post_blocking(route, [rt, work](const PostRequest& r) -> RouteResult { return work(r, *rt); });
}


// Each write route's record as the request of its write: the fields its
// record lacks keep their zero values.
WriteRequest write_request(const api::WriteValueRequest& b) {
    return {.text = b.text, .expected_pid = b.expected_pid};
}
WriteRequest write_request(const api::TypeBurstRequest& b) {
    return {.text = b.text, .expected_pid = b.expected_pid, .pre_clear = b.pre_clear};
}
WriteRequest write_request(const api::TypeTextRequest& b) {
    return {.text = b.text,
            .expected_pid = b.expected_pid,
            .frontmost_guard_pid = b.frontmost_guard_pid,
            .char_delay_ms = b.char_delay_ms,
            .left_arrow_count = b.left_arrow_count,
            .backspace_count = b.backspace_count,
            .forward_delete_count = b.forward_delete_count,
            .pre_clear = b.pre_clear,
            .pre_clear_selects_only = b.pre_clear_selects_only,
            .shift_end_select_first = b.shift_end_select_first,
            .cmd_shift_up_select_first = b.cmd_shift_up_select_first,
            .slow_clear_keystrokes = b.slow_clear_keystrokes,
            .shift_enter_for_newline = b.shift_enter_for_newline,
            .ignore_cancel = b.ignore_cancel,
            .html = b.html,
            .expect_selection = b.expect_selection,
            .selection_in_place = b.selection_in_place,
            .replace_with = b.replace_with};
}
WriteRequest write_request(const api::SelectRangeRequest& b) {
    return {.expected_pid = b.expected_pid, .start_utf16 = b.start_utf16, .length_utf16 = b.length_utf16};
}
WriteRequest write_request(const api::PasteDictationRequest& b) {
    return {.text = b.text, .target_token = b.target_token};
}
WriteRequest write_request(const api::PasteAtCursorRequest& b) {
    return {.text = b.text,
            .expected_pid = b.expected_pid,
            .frontmost_guard_pid = b.frontmost_guard_pid,
            .ignore_cancel = b.ignore_cancel,
            .html = b.html};
}
WriteRequest write_request(const api::ReplaceAfterMentionRequest& b) {
    return {.text = b.text, .expected_pid = b.expected_pid, .frontmost_guard_pid = b.frontmost_guard_pid};
}

using WriteJob = IResult<void> (*)(Runtime&, const WriteRequest&);

// A write route: its body read as the record `Body`, then written by `job`.
template <class Body>
Result<void> add_write(server::RouteTable& table, const api::Route& route, std::shared_ptr<Runtime> rt, WriteJob job) {
    return add(table, route, std::move(rt), [route = &route, job](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto body = server::decode_body_as<Body>(*route, r.body);
        if (!body) return std::unexpected(body.error());
        if (auto done = job(rt, write_request(*body)); !done) return std::unexpected(route_error(done.error()));
        return api::ok_json();
    });
}

}  // namespace

Result<void> register_routes(server::RouteTable& table, std::shared_ptr<Runtime> rt, OpenLoopsReader open_loops) {
    TW_TRY(register_data_routes(table, rt, std::move(open_loops)));
    TW_TRY(add(table, api::routes::post_inline_read, rt, [](const PostRequest& r, Runtime& rt) { return read_reply(r, rt); }));
    TW_TRY(add(table, api::routes::post_inline_read_fast, rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto read = read_focused_field(rt, false, true);
        if (!read) return std::unexpected(route_error(read.error()));
        alias_test_page(r, *read);
        return api::record_to_json(api::FieldReadFastReply{{field_reply(*read)}, capture_excluded(r, *read)});
    }));
    TW_TRY(add(table, api::routes::post_inline_deliver, rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto req = server::decode_body_as<DeliverRequest>(api::routes::post_inline_deliver, r.body);
        if (!req) return std::unexpected(req.error());
        auto out = deliver_to_target(rt, *req);
        if (!out) return std::unexpected(route_error(out.error()));
        return api::record_to_json(api::DeliverReply{.fallback_reason = out->fallback_reason,
                                                     .field_after = out->field_after,
                                                     .method = out->method,
                                                     .ok = true,
                                                     .readback_ms = out->readback_ms});
    }));
    namespace routes = api::routes;
    TW_TRY(add_write<api::WriteValueRequest>(table, routes::post_inline_write, rt, write_value));
    TW_TRY(add_write<api::TypeBurstRequest>(table, routes::post_inline_type_burst, rt, type_burst));
    TW_TRY(add_write<api::TypeTextRequest>(table, routes::post_inline_type, rt, type_paced));
    TW_TRY(add_write<api::SelectRangeRequest>(table, routes::post_inline_select_range, rt, select_range));
    TW_TRY(add_write<api::PasteDictationRequest>(table, routes::post_inline_paste_dictation, rt, paste_dictation));
    TW_TRY(add_write<api::PasteAtCursorRequest>(table, routes::post_inline_paste_at_cursor, rt, paste_at_cursor));
    TW_TRY(add_write<api::ReplaceAfterMentionRequest>(table, routes::post_inline_replace_after_mention, rt,
                                                      replace_after_mention));
    TW_TRY(table.add_post_sync(api::routes::post_inline_target_release, [rt](const PostRequest& r) -> RouteResult {
        auto body = server::decode_body_as<api::TargetIdRequest>(api::routes::post_inline_target_release, r.body);
        if (!body) return std::unexpected(body.error());
        rt->release_target(body->target_id);
        return api::ok_json();
    }));
    TW_TRY(add(table, api::routes::post_inline_focus, rt, [](const PostRequest&, Runtime& rt) -> RouteResult {
        inline_cancel::arm(rt);
        return api::record_to_json(focus_info(rt, false));
    }));
    TW_TRY(add(table, api::routes::post_inline_dictation_focus, rt, [](const PostRequest&, Runtime& rt) -> RouteResult {
        inline_cancel::arm(rt);
        return api::record_to_json(focus_info(rt, true));
    }));
    TW_TRY(add(table, api::routes::post_inline_focus_rich, rt, [](const PostRequest&, Runtime& rt) -> RouteResult {
        if (auto rich = focus_rich(rt)) return api::record_to_json(*rich);
        return api::record_to_json(focus_plain(rt));
    }));
    TW_TRY(add(table, api::routes::post_inline_target_frame, rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto body = server::decode_body_as<api::TargetIdRequest>(api::routes::post_inline_target_frame, r.body);
        if (!body) return std::unexpected(body.error());
        return api::record_to_json(target_frame(rt, body->target_id));
    }));
    TW_TRY(add(table, api::routes::post_inline_focus_frame, rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto body = server::decode_body_as<api::FocusFrameRequest>(api::routes::post_inline_focus_frame, r.body);
        if (!body) return std::unexpected(body.error());
        const bool identity = body->identity;
        auto frame = focus_frame(rt, body->pid, identity);
        // Helpers placed at the field stay away from windows the capture
        // leaves out, judged by program and window title as for a read: such
        // a window answers the empty frame.
        if (identity && !frame.app.empty() && r.ctx.app) {
            std::string title;
            if (auto s = rt.services(); s && s->desktop)
                if (auto w = s->desktop->foreground_window();
                    w && s->desktop->window_process_id(*w) == static_cast<platform::ProcessId>(frame.pid))
                    title = s->desktop->window_title(*w, 512).value_or("");
            if (r.ctx.app->is_blacklisted(frame.app, title, std::nullopt, std::nullopt)) frame = api::FocusFrame{};
        }
        return api::focus_frame_json(frame);
    }));
    TW_TRY(table.add_post_blocking(api::routes::post_inline_rewrite_similar_outputs, [](const PostRequest& r) -> RouteResult {
        auto b = server::decode_body_as<api::SimilarOutputsRequest>(api::routes::post_inline_rewrite_similar_outputs, r.body);
        if (!b) return std::unexpected(b.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::size_t limit = b->limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*b->limit, 10)) : 3;
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        auto found = r.ctx.db->read([&](db::Connection& c) {
            return recent_examples_context(c, b->query, limit, now, b->app, b->domain, b->ring);
        });
        if (!found) return std::unexpected(RouteError(found.error()));
        std::vector<api::OutputExampleReply> out;
        for (const auto& o : *found) out.push_back(output_example_reply(o));
        return api::records_to_json(out);
    }));
    TW_TRY(add(table, api::routes::post_inline_expand_gmail_quote, rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto body = server::decode_body_as<api::ExpectedPidRequest>(api::routes::post_inline_expand_gmail_quote, r.body);
        if (!body) return std::unexpected(body.error());
        auto out = expand_gmail_quote(rt, body->expected_pid);
        if (!out) return std::unexpected(route_error(out.error()));
        return api::record_to_json(api::GmailQuoteExpandedReply{out->expanded, out->pre_expand_text});
    }));
    TW_TRY(add(table, api::routes::post_inline_recover_prompt, rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto body = server::decode_body_as<api::RecoverPromptRequest>(api::routes::post_inline_recover_prompt, r.body);
        if (!body) return std::unexpected(body.error());
        auto prompt = recover_prompt(rt, body->expected_pid, body->mode);
        if (!prompt) return std::unexpected(route_error(prompt.error()));
        return api::record_to_json(api::RecoveredPromptReply{std::move(*prompt)});
    }));
    TW_TRY(add(table, api::routes::post_inline_wake_gmail, rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto body = server::decode_body_as<api::ExpectedPidRequest>(api::routes::post_inline_wake_gmail, r.body);
        if (!body) return std::unexpected(body.error());
        if (auto ok = wake_gmail(rt, body->expected_pid); !ok)
            return std::unexpected(route_error(ok.error()));
        return api::record_to_json(api::GmailWokenReply{.ok = true, .outcome = "probed_empty"});
    }));
    return {};
}

}  // namespace tarnwick::inline_windows
