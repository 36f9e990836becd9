// The inline rewrite's own time beyond the model's, on 2 KB and 50 KB
// fields: assembling the prompt at its largest blocks (every style-note
// tier full, eight recent-activity rows with long excerpts, the chronicle,
// eight corrections with long originals, four earlier attempts), and the
// way from the model's answer to the text in the field (finishing steps,
// the delivery clean-up and the changed range, and the request to a local
// stand-in of the daemon).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/rewrite/activity.h"
#include "gui/rewrite/answer.h"
#include "gui/rewrite/delivery.h"
#include "gui/rewrite/prefetch.h"
#include "gui/rewrite/prompt.h"
#include "gui/rewrite/rounds.h"
#include "gui/rewrite/style.h"
#include "gui/rewrite/succession.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::gui;
using namespace tarnwick::gui::rewrite;

std::string words(std::size_t bytes, unsigned seed) {
    static const char* w[] = {"thanks", "for", "the", "update", "we", "will", "ship", "on", "Monday", "after",
                              "review", "and", "tests", "pass", "cheers", "Jane", "invoice", "2291", "total"};
    std::string s;
    unsigned x = seed;
    std::size_t n = 0;
    while (s.size() < bytes) {
        x = x * 1103515245u + 12345u;
        s += w[(x >> 16) % (sizeof w / sizeof *w)];
        s += (++n % 14 == 0) ? "\n" : " ";
    }
    return s;
}

client::FocusedField field_of(std::size_t bytes) {
    client::FocusedField f;
    f.app = "Firefox";
    f.url = "https://mail.example.com/compose";
    f.window_title = "Re: invoice 2291";
    f.role = "textarea";
    f.value = words(bytes, 1);
    f.local_context = words(8000, 2);
    f.compose_header = {{"To", "Bo Lind"}, {"Subject", "Invoice 2291"}};
    return f;
}

std::vector<StyleNote> notes(int n) {
    std::vector<StyleNote> out;
    for (int i = 0; i < n; ++i) {
        StyleNote s;
        s.note_id = i + 1;
        s.surface = i % 3 == 0 ? "all surfaces" : "mail.example.com";
        s.bullet = std::string("Keep replies short and plain, rule ") + std::to_string(i);
        s.updated_at = i;
        if (i % 5 == 0) s.spec = R"({"check":"no_emoji"})";
        out.push_back(s);
    }
    return out;
}

nlohmann::json activity_rows() {
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 12; ++i)
        rows.push_back({{"app", i % 2 ? "Chromium" : "Slack"},
                        {"window_title", "Window " + std::to_string(i)},
                        {"url", "https://site" + std::to_string(i) + ".example.com/page"},
                        {"content_excerpt", words(16000, 10 + i)},
                        {"last_seen_at", "2026-12-18T07:" + std::to_string(10 + i) + ":00Z"},
                        {"snapshot_id", "s-" + std::to_string(i)}});
    return rows;
}

void BM_PromptAssembly(benchmark::State& state) {
    const auto field = field_of(static_cast<std::size_t>(state.range(0)));
    FieldSlice slice;
    slice.slice_text = field.value;
    slice.kind = TargetKind::whole;
    const auto stated = notes(64), learned = notes(64), observed = notes(64);
    const auto rows = activity_rows();
    nlohmann::json chronicle = nlohmann::json::array({{{"level", "day"}, {"period_key", "2026-12-17"},
                                                       {"summary_text", words(6000, 3)}}});
    Workers workers("bench");
    tarnwick::testing::TempDir dir;
    Successions successions(dir.path(), workers, {}, std::chrono::hours(1));
    for (int i = 0; i < 8; ++i) {
        PersistedAttempt a;
        a.input = words(2500, 20 + i);
        a.output = words(1500, 30 + i);
        a.edit_instruction = "make it shorter, variant " + std::to_string(i);
        successions.record_attempt(field, a, std::nullopt);
    }
    std::vector<PersistedAttempt> prior;
    for (int i = 0; i < 4; ++i) {
        PersistedAttempt a;
        a.output = words(static_cast<std::size_t>(state.range(0)), 40 + i);
        prior.push_back(a);
    }
    const auto tools = rewrite_tools();
    const std::int64_t now = 1767225600;
    for (auto _ : state) {
        nlohmann::json metrics;
        const auto blocks = build_style_blocks(stated, learned, observed, field, metrics);
        const auto activity = render_recent_activity(rows, field, false);
        const auto chron = chronicle_from_reply(chronicle);
        const std::string system =
            build_system_prompt("Ana Berg, product manager", blocks.stated, blocks.learned, blocks.observed,
                                "Friday, 2026-12-18");
        AppendedBlocks appended;
        appended.chronicle = chron.section;
        appended.recent_activity = activity;
        const auto ctx = build_appended_context(appended, successions.corrections_block(field, std::nullopt, now));
        UserMessageInput in;
        in.field = &field;
        in.slice = &slice;
        in.typed_text = field.value;
        in.appended_context = ctx;
        in.facts.mail_body = true;
        const std::string opening = build_user_message(in) + current_time_note("09:41");
        auto messages = seed_messages(system, opening, prior, std::nullopt, field.value, field.value, slice.kind);
        llm::ChatRequest req;
        req.messages = std::move(messages);
        req.tools = tools;
        req.reasoning_effort = "none";
        benchmark::DoNotOptimize(request_snapshot(req, 0).dump().size());
    }
}
BENCHMARK(BM_PromptAssembly)->Arg(2 * 1024)->Arg(50 * 1024)->Unit(benchmark::kMillisecond);

// From the answer to the field, without the daemon: the finishing steps and
// the delivery clean-up with the changed range.
void finish_and_prepare(const client::FocusedField& field, const std::string& answer,
                        const std::vector<StyleNote>& applicable) {
    auto marked = split_answer_marker(answer);
    std::string cleaned = normalize_answer(marked.answer);
    std::string written = enforce_stated_specs(enforce_no_colon_rule(std::move(cleaned), applicable), applicable);
    RewriteTarget t;
    t.app = field.app;
    t.url = field.url;
    t.slice_text = field.value;
    t.caret_chars = field.value.size();
    t.kind = TargetKind::whole;
    t.output = std::move(written);
    DeliverySurface surface;
    const auto d = prepare_delivery(t, surface);
    benchmark::DoNotOptimize(keystroke_plan(t, fallback_mode(t)).backspaces + d.text.size());
}

std::string answer_for(const std::string& draft) {
    // The model changed a sentence in the middle and one near the end.
    std::string a = draft;
    a.replace(a.size() / 2, 20, "and the total is 4,180 EUR");
    a.replace(a.size() - 40, 10, "see you Monday");
    return "REWRITE\n" + a;
}

void BM_AnswerToFieldText(benchmark::State& state) {
    const auto field = field_of(static_cast<std::size_t>(state.range(0)));
    const auto applicable = applicable_style_notes(notes(64), field);
    const std::string answer = answer_for(field.value);
    for (auto _ : state) finish_and_prepare(field, answer, applicable);
}
BENCHMARK(BM_AnswerToFieldText)->Arg(2 * 1024)->Arg(50 * 1024)->Unit(benchmark::kMillisecond);

// The same, ending with the delivery request answered by a local stand-in
// of the daemon (its own time is that of a loopback HTTP exchange).
void BM_AnswerToFieldWithDaemon(benchmark::State& state) {
    const auto field = field_of(static_cast<std::size_t>(state.range(0)));
    const auto applicable = applicable_style_notes(notes(64), field);
    const std::string answer = answer_for(field.value);
    tarnwick::testing::FakeDaemon daemon("tok");
    daemon.on("/inline/deliver", tarnwick::testing::DaemonReply{200, R"({"method":"range_paste"})"});
    auto client = *client::build_client_with_token(daemon.port(), "tok");
    Workers workers("bench");
    DeliverySurface surface;
    for (auto _ : state) {
        auto marked = split_answer_marker(answer);
        RewriteTarget t;
        t.client = client;
        t.target_id = 1;
        t.app = field.app;
        t.url = field.url;
        t.slice_text = field.value;
        t.caret_chars = field.value.size();
        t.kind = TargetKind::whole;
        t.output = enforce_stated_specs(enforce_no_colon_rule(normalize_answer(marked.answer), applicable), applicable);
        auto r = finalize_and_deliver(t, surface, workers);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        daemon.clear_requests();
    }
}
BENCHMARK(BM_AnswerToFieldWithDaemon)->Arg(2 * 1024)->Arg(50 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
