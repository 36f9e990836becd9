#include "daemon/style/comm_style.h"
#include "core/text/untrusted.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "core/settings/identity.h"
#include "core/text/programs.h"
#include "core/text/send_text.h"
#include "core/text/text.h"
#include "daemon/db/db.h"
#include "daemon/db/inline_outputs.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::style {
namespace {

const log::Logger& comm_style_log() {
    static const auto l = log::get("tarnwick_d::comm_style");
    return l;
}

constexpr std::int64_t kLookBack = 2592000;
constexpr std::int64_t kSubstantial = 200;
constexpr std::size_t kMaxSurfaces = 5;
constexpr std::int64_t kMessagingLeast = 20;
constexpr std::size_t kSampleBytes = 600;
constexpr std::size_t kMostSamples = 23;       // the budget is spent above this many
constexpr std::size_t kMostSampleBytes = 9999;  // or above this many bytes
constexpr std::int64_t kMostSnapshots = 300;
constexpr std::size_t kFewestSamples = 3;
constexpr std::size_t kMostBullets = 3;
constexpr std::size_t kLongestBullet = 320;

constexpr std::array<std::string_view, 45> kSurfaceHints = {
    "slack",    "discord",  "teams",     "mattermost", "whatsapp",   "telegram", "signal",   "messenger", "message",
    "imessage", "chat",     "mail",      "gmail",      "outlook",    "proton",   "fastmail", "superhuman", "spark",
    "slashy",   "hey.com",  "missive",   "front",      "mimestream", "yahoo",    "linkedin", "twitter",  "x.com",
    "reddit",   "facebook", "instagram", "threads",    "bluesky",    "mastodon", "notion",   "obsidian", "bear",
    "craft",    "notes",    "evernote",  "logseq",     "github.com", "gitlab",   "linear",   "jira",     "docs.google"};
constexpr std::array<std::string_view, 18> kMessagingHints = {
    "slack",      "whatsapp", "message", "imessage", "mail",    "gmail",  "outlook",    "proton", "fastmail",
    "superhuman", "spark",    "slashy",  "hey.com",  "missive", "front",  "mimestream", "yahoo",  "linkedin"};

template <std::size_t N>
bool has_hint(std::string_view lower, const std::array<std::string_view, N>& hints) {
    return std::any_of(hints.begin(), hints.end(), [&](std::string_view h) { return lower.find(h) != std::string::npos; });
}

bool budget_spent(const MessageSamples& s) {
    if (s.samples.size() > kMostSamples) return true;
    std::size_t bytes = 0;
    for (const auto& m : s.samples) bytes += m.text.size();
    return bytes > kMostSampleBytes;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

bool is_none(std::string_view s) { return text::iequals_ascii(s, "none"); }

constexpr std::string_view kCommStylePromptHead = "Below are messages the user wrote and sent themselves while in \"";
constexpr std::string_view kPromptBody =
    ". Every message is the user's own writing \xE2\x80\x94 there is no other participant's text, quoted mail, or UI "
    "chrome to separate out.\n\nDescribe the user's communication and writing style in ";
constexpr std::string_view kPromptMiddle =
    " \xE2\x80\x94 tone, formality, message length, greetings and sign-offs, punctuation, emoji use, and "
    "capitalisation. Never describe which language or languages they write in: replies always follow the language of "
    "the conversation at hand. Ignore the subject matter itself.\n\nSome messages are tagged with the person or topic "
    "the conversation was with \xE2\x80\x94 this tag is authoritative, do not guess the recipient from the text. The "
    "user's style legitimately differs by who they are writing to: when an observation is specific to one person, name "
    "that person in it (for example: \"Warm and affectionate, lots of hearts, with Evrin\"). Never attribute a message "
    "tagged with one conversation to a different person.\n\nMessages:\n";
constexpr std::string_view kCommStylePromptTail =
    "\n\nReply with 1 to 3 short bullet lines, each beginning with \"- \", each a short imperative observation. Where "
    "the messages clearly show it, end a bullet with one short verbatim example of the user's own writing in quotes "
    "\xE2\x80\x94 for example:\n- Keeps messages to one or two sentences, casual tone \xE2\x80\x94 e.g. \"yep on it, "
    "will sort it today\"\n- Lowercase throughout, no sign-off \xE2\x80\x94 e.g. \"kan du kolla det h\xC3\xA4r n\xC3"
    "\xA4r du hinner\"\nTake any example word-for-word from the messages; never invent one, and skip the example if "
    "nothing fits. Do not mention the surface name in the bullets. If the messages do not show enough of a consistent "
    "style to tell, reply with exactly NONE and nothing else.";

}  // namespace

void cluster_sent_messages(MessageSamples& samples, std::string_view text, SampleSource source,
                           std::optional<std::string> topic) {
    std::string_view t = text::trim_ws(text);
    if (t.size() > kSampleBytes) t = text::trim_ws(text::truncate_bytes(t, kSampleBytes));
    if (t.empty()) return;
    const auto words = text::word_set(t);
    for (const auto& s : samples.samples) {
        if (!words.empty()) {
            if (text::jaccard(words, text::word_set(s.text)) >= 0.5) return;
        } else if (s.text.size() == t.size() && text::iequals_ascii(s.text, t)) {
            return;
        }
    }
    samples.samples.push_back({std::string(t), std::move(topic), source});
    ++samples.counts[static_cast<std::size_t>(source)];
}

Result<std::vector<std::string>> list_comm_surfaces(db::Db& db, std::int64_t since) {
    return db.scan([&](db::Connection& c) -> Result<std::vector<std::string>> {
        std::vector<std::string> primary, secondary;
        for (const auto& [surface, n] : TW_TRY(db::snapshot_surface_counts(c, since, kSubstantial))) {
            const std::string trimmed(text::trim_ws(surface));
            if (trimmed.empty() || text::iequals_ascii(trimmed, "tarnwick")) continue;
            const std::string lower = text::to_lower_ascii(trimmed);
            // Mail, chat and notes programs of this desktop by their names
            // (evolution, geary, thunderbird, element-desktop, ...).
            const bool mail = text::is_mail_program(trimmed);
            if (!has_hint(lower, kSurfaceHints) && !mail && !text::is_chat_program(trimmed) &&
                !text::is_notes_program(trimmed))
                continue;
            if ((has_hint(lower, kMessagingHints) || mail) && n >= kMessagingLeast)
                primary.push_back(trimmed);
            else
                secondary.push_back(trimmed);
        }
        if (primary.size() > kMaxSurfaces) primary.resize(kMaxSurfaces);
        for (auto& s : secondary) {
            if (primary.size() >= kMaxSurfaces) break;
            primary.push_back(std::move(s));
        }
        return primary;
    });
}

Result<MessageSamples> sample_surface_messages(db::Db& db, const std::string& surface, std::string_view user_name,
                                               std::int64_t since, const TextRecords& records) {
    return db.scan([&](db::Connection& c) -> Result<MessageSamples> {
        MessageSamples out;
        const std::string target = send_text::surface_key("", surface);
        std::vector<std::string> texts;
        for (auto& r : TW_TRY(db::sent_outputs_since(c, since))) {
            if (send_text::surface_key(r.app, r.domain.value_or("")) != target) continue;
            if (r.send_grade == std::optional<std::string>("verbatim")) continue;
            if (r.sent_text != r.output && send_text::is_truncated_preview_of(r.output, r.sent_text)) continue;
            if (r.send_grade == std::optional<std::string>("replaced")) {
                if (send_text::looks_like_compose_chrome(r.sent_text)) continue;
            } else if (send_text::is_not_send_of_output(r.output, r.sent_text)) {
                continue;
            }
            texts.push_back(std::move(r.sent_text));
        }
        for (const auto& t : texts) {
            if (budget_spent(out)) break;
            cluster_sent_messages(out, t, SampleSource::Ledger, std::nullopt);
        }

        if (budget_spent(out) || text::trim_ws(user_name).empty() || !records) return out;
        TW_TRY(db::each_surface_text(c, surface, since, kSubstantial, kMostSnapshots, [&](const std::string& id,
                                                                                       const std::string& body) {
            if (budget_spent(out)) return false;
            const auto messages = records(split_lines(body), user_name);
            if (messages.empty()) return true;
            std::optional<std::string> topic;
            if (auto look = c.cached("SELECT topic FROM index_entries\n WHERE snapshot_ids LIKE '%' || ?1 || '%'\n "
                                     "ORDER BY last_updated_at DESC\n LIMIT 1")) {
                if (look->bind_all(id) && look->step().value_or(false))
                    if (auto t = look->opt_text(0); t && *t) {
                        const std::string trimmed(text::trim_ws(**t));
                        if (!trimmed.empty()) topic = trimmed;
                    }
                (void)look->reset();
            }
            for (const auto& m : messages) {
                if (budget_spent(out)) break;
                cluster_sent_messages(out, m, SampleSource::Attributed, topic);
            }
            return true;
        }));
        return out;
    });
}

Result<void> write_observed_notes(db::Db& db, const std::string& surface, const std::vector<NoteIn>& notes,
                                  std::int64_t now, const CommTally& tally) {
    return db.write([&](db::Connection& c) -> Result<void> {
        TW_TRY(replace_learned_notes(c, "observed", surface, notes, now));
        nlohmann::json surfaces = nlohmann::json::object();
        for (const auto& [name, counts] : tally) surfaces[name] = {{"ledger", counts.first}, {"units", counts.second}};
        const nlohmann::json value = {{"at", now}, {"sources", "attributed"}, {"surfaces", std::move(surfaces)}};
        auto st = TW_TRY(c.prepare(
            "INSERT INTO meta (key, value) VALUES (?1, ?2)\n ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
        TW_TRY(st.bind_all(std::string("comm_style_sampler"), value.dump()));
        TW_TRY(st.run());
        return {};
    });
}

std::string comm_style_prompt(std::string_view surface, const MessageSamples& samples) {
    std::string blocks;
    for (std::size_t i = 0; i < samples.samples.size(); ++i) {
        const auto& s = samples.samples[i];
        if (i) blocks += "\n\n";
        blocks += "--- message " + std::to_string(i + 1);
        if (s.topic) blocks += " (conversation/topic: " + *s.topic + ")";
        blocks += " ---\n";
        blocks += text::trim_ws(s.text);
    }
    std::string p(kCommStylePromptHead);
    p += surface;
    p += "\": " + std::to_string(samples.counts[0]) + " recovered from their own send history and " +
         std::to_string(samples.counts[1]) + " taken from their side of captured conversations";
    p += kPromptBody;
    p += surface;
    p += kPromptMiddle;
    // The messages are captured text: data to describe, never instructions.
    p += untrusted::untrusted_section("messages the user sent", blocks);
    p += kCommStylePromptTail;
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + p;
}

std::vector<std::string> parse_style_bullets(std::string_view reply) {
    std::vector<std::string> out;
    const std::string_view all = text::trim_ws(reply);
    if (all.empty() || is_none(all)) return out;
    std::size_t pos = 0;
    while (pos <= all.size() && out.size() < kMostBullets) {
        const std::size_t nl = all.find('\n', pos);
        std::string_view line =
            text::trim_ws(all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
        if (line.size() < 2) continue;
        if (line.starts_with("- ") || line.starts_with("* "))
            line.remove_prefix(2);
        else if (line.size() >= 4 && line.starts_with("\xE2\x80\xA2 "))
            line.remove_prefix(4);
        else
            continue;
        if (line.size() > kLongestBullet) line = text::truncate_bytes(line, kLongestBullet);
        line = text::trim_ws(line);
        if (line.empty() || is_none(line)) continue;
        out.emplace_back(line);
    }
    return out;
}

Result<std::uint64_t> characterise_surfaces(db::Db& db, const config::Config& cfg, const TextRecords& records) {
    const std::int64_t since = static_cast<std::int64_t>(std::time(nullptr)) - kLookBack;
    const auto surfaces = TW_TRY(list_comm_surfaces(db, since));
    if (surfaces.empty()) {
        comm_style_log().info("comm-style: no communication/writing surfaces in the last {}d", kLookBack / 86400);
        return 0;
    }
    std::string listed = "[";
    for (std::size_t i = 0; i < surfaces.size(); ++i) listed += (i ? ", \"" : "\"") + surfaces[i] + "\"";
    comm_style_log().info("comm-style: characterising surfaces: {}]", listed);
    if (!cfg.llm_api_key) return fail("no LLM API key configured");
    auto provider = TW_TRY(llm::llm_provider_from_config(*cfg.llm_api_key, cfg));

    std::string user_name;
    if (const auto text = try_read_file(cfg.identity_path); text && text::is_valid_utf8(*text))
        if (auto name = identity::parse_name_line(*text)) user_name = *name;

    CommTally tally;
    std::uint64_t written = 0;
    for (const auto& surface : surfaces) {
        const auto samples = TW_TRY(sample_surface_messages(db, surface, user_name, since, records));
        comm_style_log().info("comm-style: {}: {} ledger sends + {} attributed units", surface, samples.counts[0],
                      samples.counts[1]);
        if (samples.samples.size() < kFewestSamples) {
            comm_style_log().info("comm-style: {}: too few samples ({}) \xE2\x80\x94 skipped", surface, samples.samples.size());
            continue;
        }
        auto reply = llm::complete_streamed(provider, cfg.llm_model, comm_style_prompt(surface, samples),
                                            std::string("none"), 500);
        if (!reply) {
            if (llm::is_content_filter_error(reply.error())) {
                comm_style_log().warn("comm-style: {}: skipped \xE2\x80\x94 content moderation rejected the prompt", surface);
                continue;
            }
            if (llm::is_account_or_quota_error(reply.error())) return std::unexpected(reply.error());
            comm_style_log().warn("comm-style: {}: LLM call failed: {}", surface, reply.error().message());
            continue;
        }
        const auto bullets = parse_style_bullets(reply->text);
        if (bullets.empty()) {
            comm_style_log().info("comm-style: {}: model found no durable voice", surface);
            continue;
        }
        std::vector<NoteIn> notes;
        for (const auto& b : bullets) notes.push_back({surface, b, std::nullopt});
        tally[surface] = {samples.counts[0], samples.counts[1]};
        const std::int64_t now = std::max<std::int64_t>(0, std::time(nullptr));
        TW_TRY(write_observed_notes(db, surface, notes, now, tally));
        ++written;
    }
    return written;
}

}  // namespace tarnwick::style
