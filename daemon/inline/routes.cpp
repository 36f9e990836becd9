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
#include "daemon/server/body_decode.h"

namespace tarnwick::inline_windows {

namespace w = tarnwick::server::wire;
using json = nlohmann::json;
using server::PostRequest;
using server::RouteError;
using server::RouteResult;

RouteError route_error(const InlineError& e) {
    if (e.kind.empty()) return RouteError(e.message);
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
    bool with_local_context = true;
    if (auto body = json::parse(r.body, nullptr, false); body.is_object()) {
        if (auto it = body.find("with_local_context"); it != body.end() && it->is_boolean()) with_local_context = it->get<bool>();
    }
    const auto start = rt.mono();
    if (with_local_context) inline_cancel::arm(rt);
    auto read = read_focused_field(rt, with_local_context, with_local_context);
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
    json j = to_json(f);
    j["capture_excluded"] = capture_excluded(r, f);
    j["ax_ms"] = ax_ms;
    j["refine_ms"] = ms(rt.mono() - refine_start);
    j["refine_state"] = refine_state;
    return j;
}

template <class F>
Result<void> add(server::RouteTable& table, std::string_view path, std::shared_ptr<Runtime> rt, F work) {
    return table.add_post_blocking(path, [rt, work](const PostRequest& r) -> RouteResult { return work(r, *rt); });
}

json ok() { return json{{"ok", true}}; }

// The write routes' records: `text` required where the route has it,
// every other field optional with its zero value.
w::RecordSpec write_spec(bool with_text) {
    w::RecordSpec s{"Req", {}};
    if (with_text) s.fields.push_back(w::required("text", w::string_t()));
    for (const char* f : {"expected_pid", "frontmost_guard_pid"}) s.fields.push_back(w::defaulted(f, w::i32_t(), 0));
    for (const char* f : {"char_delay_ms", "left_arrow_count", "backspace_count", "forward_delete_count", "start_utf16",
                          "length_utf16", "extra_settle_ms", "clear_count"})
        s.fields.push_back(w::defaulted(f, w::u64_t(), 0));
    for (const char* f : {"pre_clear", "pre_clear_selects_only", "shift_end_select_first", "cmd_shift_up_select_first",
                          "slow_clear_keystrokes", "shift_enter_for_newline", "ignore_cancel"})
        s.fields.push_back(w::defaulted(f, w::bool_t(), false));
    for (const char* f : {"html", "target_token"}) s.fields.push_back(w::defaulted(f, w::string_t(), ""));
    return s;
}

std::expected<WriteRequest, RouteError> decode_write(std::string_view body, bool with_text) {
    static const w::RecordSpec with = write_spec(true), without = write_spec(false);
    auto j = w::decode_record(body, with_text ? with : without);
    if (!j) return std::unexpected(server::invalid_body(j.error()));
    WriteRequest r;
    if (with_text) r.text = (*j)["text"].get<std::string>();
    r.expected_pid = (*j)["expected_pid"].get<std::int32_t>();
    r.frontmost_guard_pid = (*j)["frontmost_guard_pid"].get<std::int32_t>();
    r.char_delay_ms = (*j)["char_delay_ms"].get<std::uint64_t>();
    r.left_arrow_count = (*j)["left_arrow_count"].get<std::uint64_t>();
    r.backspace_count = (*j)["backspace_count"].get<std::uint64_t>();
    r.forward_delete_count = (*j)["forward_delete_count"].get<std::uint64_t>();
    r.start_utf16 = (*j)["start_utf16"].get<std::uint64_t>();
    r.length_utf16 = (*j)["length_utf16"].get<std::uint64_t>();
    r.extra_settle_ms = (*j)["extra_settle_ms"].get<std::uint64_t>();
    r.clear_count = (*j)["clear_count"].get<std::uint64_t>();
    r.pre_clear = (*j)["pre_clear"].get<bool>();
    r.pre_clear_selects_only = (*j)["pre_clear_selects_only"].get<bool>();
    r.shift_end_select_first = (*j)["shift_end_select_first"].get<bool>();
    r.cmd_shift_up_select_first = (*j)["cmd_shift_up_select_first"].get<bool>();
    r.slow_clear_keystrokes = (*j)["slow_clear_keystrokes"].get<bool>();
    r.shift_enter_for_newline = (*j)["shift_enter_for_newline"].get<bool>();
    r.ignore_cancel = (*j)["ignore_cancel"].get<bool>();
    r.html = (*j)["html"].get<std::string>();
    r.target_token = (*j)["target_token"].get<std::string>();
    return r;
}

std::expected<DeliverRequest, RouteError> decode_deliver(std::string_view body) {
    static const w::RecordSpec spec{
        "DeliverToTargetRequest",
        {w::required("text", w::string_t()), w::required("target_id", w::u64_t()),
         w::defaulted("expected_pid", w::i32_t(), 0), w::defaulted("frontmost_guard_pid", w::i32_t(), 0),
         w::optional_defaulted("range_start_utf16", w::u64_t()), w::optional_defaulted("range_len_utf16", w::u64_t()),
         w::optional_defaulted("slice_start_utf16", w::u64_t()), w::defaulted("original_slice", w::string_t(), ""),
         w::defaulted("full_slice", w::string_t(), ""), w::defaulted("fallback_mode", w::string_t(), ""),
         w::defaulted("fallback_text", w::string_t(), ""), w::optional_defaulted("fallback_html", w::string_t()),
         w::optional_defaulted("text_html", w::string_t()), w::defaulted("cascade_left_arrows", w::u64_t(), 0),
         w::defaulted("cascade_backspaces", w::u64_t(), 0), w::defaulted("cascade_forward_deletes", w::u64_t(), 0),
         w::defaulted("cascade_caret_utf16", w::u64_t(), 0), w::defaulted("skip_ax_write", w::bool_t(), false),
         w::defaulted("cascade_select_to_top", w::bool_t(), false), w::defaulted("readback", w::bool_t(), false)}};
    auto j = w::decode_record(body, spec);
    if (!j) return std::unexpected(server::invalid_body(j.error()));
    auto opt_u64 = [&](const char* k) -> std::optional<std::uint64_t> {
        return (*j)[k].is_null() ? std::nullopt : std::optional<std::uint64_t>((*j)[k].get<std::uint64_t>());
    };
    auto opt_str = [&](const char* k) -> std::optional<std::string> {
        return (*j)[k].is_null() ? std::nullopt : std::optional<std::string>((*j)[k].get<std::string>());
    };
    DeliverRequest d;
    d.text = (*j)["text"].get<std::string>();
    d.target_id = (*j)["target_id"].get<std::uint64_t>();
    d.expected_pid = (*j)["expected_pid"].get<std::int32_t>();
    d.frontmost_guard_pid = (*j)["frontmost_guard_pid"].get<std::int32_t>();
    d.range_start_utf16 = opt_u64("range_start_utf16");
    d.range_len_utf16 = opt_u64("range_len_utf16");
    d.slice_start_utf16 = opt_u64("slice_start_utf16");
    d.original_slice = (*j)["original_slice"].get<std::string>();
    d.full_slice = (*j)["full_slice"].get<std::string>();
    d.fallback_mode = (*j)["fallback_mode"].get<std::string>();
    d.fallback_text = (*j)["fallback_text"].get<std::string>();
    d.fallback_html = opt_str("fallback_html");
    d.text_html = opt_str("text_html");
    d.cascade_left_arrows = (*j)["cascade_left_arrows"].get<std::uint64_t>();
    d.cascade_backspaces = (*j)["cascade_backspaces"].get<std::uint64_t>();
    d.cascade_forward_deletes = (*j)["cascade_forward_deletes"].get<std::uint64_t>();
    d.cascade_caret_utf16 = (*j)["cascade_caret_utf16"].get<std::uint64_t>();
    d.skip_ax_write = (*j)["skip_ax_write"].get<bool>();
    d.cascade_select_to_top = (*j)["cascade_select_to_top"].get<bool>();
    d.readback = (*j)["readback"].get<bool>();
    return d;
}

std::expected<json, RouteError> routes_decode(std::string_view body, const w::RecordSpec& spec) {
    auto j = w::decode_record(body, spec);
    if (!j) return std::unexpected(server::invalid_body(j.error()));
    return *j;
}

using WriteJob = IResult<void> (*)(Runtime&, const WriteRequest&);

}  // namespace

Result<void> register_routes(server::RouteTable& table, std::shared_ptr<Runtime> rt, OpenLoopsReader open_loops) {
    TW_TRY(register_data_routes(table, rt, std::move(open_loops)));
    TW_TRY(add(table, "/inline/read", rt, [](const PostRequest& r, Runtime& rt) { return read_reply(r, rt); }));
    TW_TRY(add(table, "/inline/read-fast", rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto read = read_focused_field(rt, false, true);
        if (!read) return std::unexpected(route_error(read.error()));
        alias_test_page(r, *read);
        json j = to_json(*read);
        j["capture_excluded"] = capture_excluded(r, *read);
        return j;
    }));
    TW_TRY(add(table, "/inline/deliver", rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        auto req = decode_deliver(r.body);
        if (!req) return std::unexpected(req.error());
        auto out = deliver_to_target(rt, *req);
        if (!out) return std::unexpected(route_error(out.error()));
        json j{{"ok", true}, {"method", out->method},
               {"field_after", out->field_after ? json(*out->field_after) : json(nullptr)},
               {"readback_ms", out->readback_ms}};
        if (out->fallback_reason) j["fallback_reason"] = *out->fallback_reason;
        return j;
    }));
    const std::pair<std::string_view, std::pair<WriteJob, bool>> writes[] = {
        {"/inline/write", {write_value, true}},
        {"/inline/type-burst", {type_burst, true}},
        {"/inline/type", {type_paced, true}},
        {"/inline/select-range", {select_range, false}},
        {"/inline/paste-dictation", {paste_dictation, true}},
        {"/inline/paste-at-cursor", {paste_at_cursor, true}},
        {"/inline/paste", {paste_replace, true}},
        {"/inline/replace-after-mention", {replace_after_mention, true}},
    };
    for (const auto& [path, job] : writes) {
        TW_TRY(add(table, path, rt, [job](const PostRequest& r, Runtime& rt) -> RouteResult {
            auto req = decode_write(r.body, job.second);
            if (!req) return std::unexpected(req.error());
            if (auto done = job.first(rt, *req); !done) return std::unexpected(route_error(done.error()));
            return ok();
        }));
    }
    TW_TRY(table.add_post_sync("/inline/target-release", [rt](const PostRequest& r) -> RouteResult {
        static const w::RecordSpec spec{"Req", {w::required("target_id", w::u64_t())}};
        auto j = routes_decode(r.body, spec);
        if (!j) return std::unexpected(j.error());
        rt->release_target((*j)["target_id"].get<std::uint64_t>());
        return ok();
    }));
    TW_TRY(add(table, "/inline/focus", rt, [](const PostRequest&, Runtime& rt) -> RouteResult {
        inline_cancel::arm(rt);
        return focus_info(rt, false);
    }));
    TW_TRY(add(table, "/inline/dictation-focus", rt, [](const PostRequest&, Runtime& rt) -> RouteResult {
        inline_cancel::arm(rt);
        return focus_info(rt, true);
    }));
    TW_TRY(add(table, "/inline/focus-rich", rt, [](const PostRequest&, Runtime& rt) -> RouteResult {
        if (auto rich = focus_rich(rt)) return *rich;
        return focus_plain(rt);
    }));
    TW_TRY(add(table, "/inline/target-frame", rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        static const w::RecordSpec spec{"Req", {w::required("target_id", w::u64_t())}};
        auto j = routes_decode(r.body, spec);
        if (!j) return std::unexpected(j.error());
        return target_frame(rt, (*j)["target_id"].get<std::uint64_t>());
    }));
    TW_TRY(add(table, "/inline/focus-frame", rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        static const w::RecordSpec spec{"Req",
                                        {w::defaulted("pid", w::i32_t(), 0), w::defaulted("identity", w::bool_t(), false)}};
        auto j = routes_decode(r.body, spec);
        if (!j) return std::unexpected(j.error());
        const bool identity = (*j)["identity"].get<bool>();
        auto frame = focus_frame(rt, (*j)["pid"].get<std::int32_t>(), identity);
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
    TW_TRY(table.add_post_blocking("/inline-rewrite/similar-outputs", [](const PostRequest& r) -> RouteResult {
        static const w::RecordSpec spec{"Req",
                                        {w::required("query", w::string_t()), w::defaulted("app", w::string_t(), ""),
                                         w::defaulted("domain", w::string_t(), ""), w::defaulted("ring", w::bool_t(), false),
                                         w::optional_defaulted("limit", w::u64_t())}};
        auto j = routes_decode(r.body, spec);
        if (!j) return std::unexpected(j.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::size_t limit =
            (*j)["limit"].is_null() ? 3 : static_cast<std::size_t>(std::min<std::uint64_t>((*j)["limit"].get<std::uint64_t>(), 10));
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        auto found = r.ctx.db->read([&](db::Connection& c) {
            return recent_examples_context(c, (*j)["query"].get<std::string>(), limit, now,
                                           (*j)["app"].get<std::string>(), (*j)["domain"].get<std::string>(),
                                           (*j)["ring"].get<bool>());
        });
        if (!found) return std::unexpected(RouteError(found.error()));
        json out = json::array();
        for (const auto& o : *found) out.push_back(to_json(o));
        return out;
    }));
    TW_TRY(add(table, "/inline/expand-gmail-quote", rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        static const w::RecordSpec spec{"Req", {w::defaulted("expected_pid", w::i32_t(), 0)}};
        auto j = routes_decode(r.body, spec);
        if (!j) return std::unexpected(j.error());
        auto out = expand_gmail_quote(rt, (*j)["expected_pid"].get<std::int32_t>());
        if (!out) return std::unexpected(route_error(out.error()));
        return json{{"expanded", out->expanded},
                    {"pre_expand_text", out->pre_expand_text ? json(*out->pre_expand_text) : json(nullptr)}};
    }));
    TW_TRY(add(table, "/inline/recover-prompt", rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        static const w::RecordSpec spec{
            "Req", {w::defaulted("expected_pid", w::i32_t(), 0), w::defaulted("mode", w::string_t(), "")}};
        auto j = routes_decode(r.body, spec);
        if (!j) return std::unexpected(j.error());
        auto prompt = recover_prompt(rt, (*j)["expected_pid"].get<std::int32_t>(), (*j)["mode"].get<std::string>());
        if (!prompt) return std::unexpected(route_error(prompt.error()));
        return json{{"prompt", *prompt}};
    }));
    TW_TRY(add(table, "/inline/wake-gmail", rt, [](const PostRequest& r, Runtime& rt) -> RouteResult {
        static const w::RecordSpec spec{"Req", {w::defaulted("expected_pid", w::i32_t(), 0)}};
        auto j = routes_decode(r.body, spec);
        if (!j) return std::unexpected(j.error());
        if (auto ok = wake_gmail(rt, (*j)["expected_pid"].get<std::int32_t>()); !ok)
            return std::unexpected(route_error(ok.error()));
        return json{{"ok", true}, {"outcome", "probed_empty"}};
    }));
    return {};
}

}  // namespace tarnwick::inline_windows
