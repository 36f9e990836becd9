#include "gui/bug_report/send.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "gui/bug_report/report.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::bug_report {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kDescriptionChars = 4000;
constexpr std::size_t kOpeningMessageChars = 9500;
constexpr auto kCopyLifetime = std::chrono::seconds(604800);

// A report is written even where a recorded text holds bytes that are not
// UTF-8: they become U+FFFD rather than costing the user the report.
std::string report_text(const json& doc, int indent = -1) {
    return doc.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> saved_copy(const SendDeps& deps, const std::string& id, const json& doc) {
    auto dir = reports_dir(deps.sources.settings);
    if (!dir) return std::nullopt;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
        report_log().warn("bug_report: could not create {}: {}", dir->string(), ec.message());
        return std::nullopt;
    }
    prune_saved_reports(*dir);
    const fs::path file = *dir / (id + ".json");
    if (auto w = write_file_atomic(file, report_text(withheld_copy(doc), 2)); !w) {
        report_log().warn("bug_report: could not write {}: {}", file.string(), w.error().to_string());
        return std::nullopt;
    }
    return file.string();
}

std::optional<json> optional_value(const json& args, std::string_view key) {
    const json* v = args::lookup(args, key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

}  // namespace

Result<fs::path> reports_dir(const std::function<Result<config::Config>()>& settings) {
    const auto cfg = TW_TRY(settings());
    return fs::path(cfg.log_dir) / "bug-reports";
}

void prune_saved_reports(const fs::path& dir, std::size_t keep) {
    std::vector<std::pair<fs::file_time_type, fs::path>> copies;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".json") continue;
        std::error_code tec;
        const auto t = fs::last_write_time(p, tec);
        if (tec) continue;
        if (t < now && now - t > kCopyLifetime) {
            fs::remove(p, tec);
            continue;
        }
        copies.emplace_back(t, p);
    }
    if (copies.size() <= keep) return;
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + keep < copies.size(); ++i) {
        std::error_code rec;
        fs::remove(copies[i].second, rec);
    }
}

void upkeep_local_copies(const std::function<Result<config::Config>()>& settings) {
    auto dir = reports_dir(settings);
    if (!dir) return;
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return;
    prune_saved_reports(*dir, kKeptCopies);
    std::size_t rewritten = 0;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".json" || p.stem().empty()) continue;
        const auto text = try_read_file(p);
        if (!text) continue;
        const json doc = json::parse(*text, nullptr, false);
        if (doc.is_discarded()) continue;
        const json copy = withheld_copy(doc);
        if (copy == doc) continue;
        std::error_code tec;
        const auto modified = fs::last_write_time(p, tec);
        if (auto w = write_file_atomic(p, report_text(copy, 2)); !w) {
            report_log().warn("bug_report: could not rewrite {}: {}", p.string(), w.error().to_string());
            continue;
        }
        ++rewritten;
        // The copy keeps its age, so pruning still goes by when it was made.
        if (!tec) fs::last_write_time(p, modified, tec);
    }
    if (rewritten > 0)
        report_log().info("bug_report: withheld system prompts from older local copies rewritten={}", rewritten);
}

Parts split_parts(const std::string& text) {
    Parts out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (out.texts.size() == kMaxParts) {
            out.cut_short = true;
            break;
        }
        const std::size_t len = text::truncate_chars(std::string_view(text).substr(pos), kPartChars).size();
        out.texts.emplace_back(text, pos, len);
        pos += len;
    }
    return out;
}

Result<json> send(const SendDeps& deps, const SendRequest& req) {
    // 1. The previewed report, or a fresh one.
    std::string id;
    json doc;
    if (req.report_id && deps.last)
        if (auto held = deps.last->take(*req.report_id)) {
            id = *req.report_id;
            doc = std::move(*held);
        }
    if (id.empty()) {
        id = TW_TRY(new_report_id());
        doc = collect(deps.sources, id, {req.description, req.source, req.context});
    }
    // 2. The user's description as it stands now.
    if (req.description) {
        auto d = clip_text(redact::redact_text(report_redactor(), *req.description), kDescriptionChars);
        if (!d.empty()) doc["description"] = std::move(d);
    }
    // 3. The full text; 4. the withheld local copy.
    const std::string text = report_text(doc);
    const std::optional<std::string> saved_path = saved_copy(deps, id, doc);
    // 5. Who to answer.
    std::optional<std::string> email;
    if (auto r = doc.find("reporter"); r != doc.end() && r->is_object())
        if (auto e = r->find("email"); e != r->end() && e->is_string() && !e->get_ref<const std::string&>().empty())
            email = e->get<std::string>();
    // 6. Parts; 7. the opening message.
    const Parts parts = split_parts(text);
    const json summary = summarize_report(doc);
    support::ReportFacts facts;
    facts.report_id = id;
    facts.description = doc.contains("description") && doc["description"].is_string() ? doc["description"].get<std::string>() : "";
    facts.source = doc.contains("source") && doc["source"].is_string() ? doc["source"].get<std::string>() : "unknown";
    facts.summary = &summary;
    facts.bytes = text.size();
    facts.parts = parts.texts.size();
    facts.cut_short = parts.cut_short;
    facts.saved_path = saved_path;
    const std::string message = clip_text(support::compose_report_message(facts), kOpeningMessageChars);
    // 8. Deliver.
    report_log().info("bug_report: sending to the PostHog Support inbox report_id={} bytes={} parts={} saved={} has_email={}",
                    id, text.size(), parts.texts.size(), saved_path.has_value(), email.has_value());
    const support::Peer peer = deps.peer ? deps.peer() : support::Peer{};
    const auto outcome = support::send_report(peer, message, parts.texts, email);

    json reply{{"report_id", id}, {"saved_path", saved_path ? json(*saved_path) : json(nullptr)}, {"bytes", text.size()}};
    if (!outcome) {
        report_log().warn("bug_report: send failed: {} report_id={}", outcome.error(), id);
        reply["sent"] = false;
        reply["error"] = outcome.error();
        reply["messages"] = 0;
        reply["expected_messages"] = 1 + parts.texts.size();
        reply["ticket_id"] = nullptr;
        return reply;
    }
    if (outcome->delivered == outcome->expected)
        report_log().info("bug_report: delivered report_id={} ticket_id={} messages={}", id, outcome->ticket.ticket_id,
                        outcome->delivered);
    else
        report_log().warn("bug_report: delivered {}/{} messages: {} report_id={} ticket_id={}", outcome->delivered,
                        outcome->expected, debug_text(outcome->note.value_or("")), id, outcome->ticket.ticket_id);
    reply["sent"] = true;
    reply["error"] = outcome->note ? json(*outcome->note) : json(nullptr);
    reply["messages"] = outcome->delivered;
    reply["expected_messages"] = outcome->expected;
    reply["ticket_id"] = outcome->ticket.ticket_id;
    return reply;
}

void register_bug_report_commands(CommandTable& table, SendDeps deps) {
    auto d = std::make_shared<const SendDeps>(std::move(deps));
    register_command(table, "bug_report_collect", [d](const json& a, CommandContext& ctx) -> Result<json> {
        Request req;
        req.description = TW_TRY(args::opt_text(a, ctx, "description"));
        req.source = TW_TRY(args::opt_text(a, ctx, "source"));
        req.context = optional_value(a, "context");
        const std::string id = TW_TRY(new_report_id());
        json doc = collect(d->sources, id, req);
        json reply{{"report_id", id},
                   {"preview", report_text(withheld_copy(doc), 2)},
                   {"bytes", report_text(doc).size()},
                   {"summary", summarize_report(doc)}};
        if (d->last) d->last->replace(id, std::move(doc));
        return reply;
    });
    register_command(table, "bug_report_send", [d](const json& a, CommandContext& ctx) -> Result<json> {
        SendRequest req;
        req.report_id = TW_TRY(args::opt_text(a, ctx, "reportId"));
        req.description = TW_TRY(args::opt_text(a, ctx, "description"));
        req.source = TW_TRY(args::opt_text(a, ctx, "source"));
        req.context = optional_value(a, "context");
        return send(*d, req);
    });
}

}  // namespace tarnwick::gui::bug_report
