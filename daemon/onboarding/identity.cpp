#include "daemon/onboarding/identity.h"

#include "core/text/untrusted.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::onboarding {

namespace fs = std::filesystem;

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::onboarding");
    return l;
}

constexpr std::string_view kAccountHintMarkers[] = {
    "inbox",        "linkedin",  "github.com/", "profile",  "account",    "welcome back",  "welcome,",
    "hi,",          "hello,",    "my drive",    "my account", "signed in as", "logged in as"};

std::optional<std::string> read_text(const fs::path& p) {
    auto s = try_read_file(p);
    if (!s || !text::is_valid_utf8(*s)) return std::nullopt;
    return s;
}

std::string block(const std::vector<std::string>& lines) {
    if (lines.empty()) return "(none)";
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::string shown(const std::optional<std::string>& v) { return v ? "present: " + *v : std::string("absent"); }

}  // namespace

unsigned account_hint_score(std::string_view title) {
    const std::string l = text::to_lower(title);
    unsigned score = 0;
    for (auto m : kAccountHintMarkers)
        if (l.find(m) != std::string::npos) score += 5;
    if (l.find('@') != std::string::npos && l.find('.') != std::string::npos) score += 3;
    if (l.find(" - gmail") != std::string::npos || l.ends_with("gmail")) score += 4;
    return score;
}

std::string build_identity_prompt(const std::vector<std::string>& domains, const std::vector<std::string>& apps,
                                  const std::vector<std::string>& titles, const system_info::SystemSignals& s) {
    std::vector<std::string> sig;
    if (s.git_name) sig.push_back("Git name (global): " + *s.git_name);
    if (s.git_email) sig.push_back("Git email (global): " + *s.git_email);
    if (s.os_full_name) sig.push_back("OS account display name: " + *s.os_full_name);
    if (s.os_username) sig.push_back("OS username: " + *s.os_username);
    for (const auto& r : s.local_repo_identities) {
        if (r.name && r.email)
            sig.push_back("Per-repo git identity: " + *r.name + " <" + *r.email + ">");
        else if (r.name)
            sig.push_back("Per-repo git name: " + *r.name);
        else if (r.email)
            sig.push_back("Per-repo git email: " + *r.email);
    }
    if (s.gh_user) sig.push_back("GitHub CLI user: " + *s.gh_user);
    if (s.npmrc_email) sig.push_back("npmrc email: " + *s.npmrc_email);
    if (!s.interests.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < s.interests.size(); ++i) joined += (i ? ", " : "") + s.interests[i];
        sig.push_back("Installed tooling suggests: " + joined);
    }
    std::vector<std::string> sorted = titles;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return account_hint_score(a) > account_hint_score(b); });
    if (sorted.size() > MAX_PROMPT_TITLES) sorted.resize(MAX_PROMPT_TITLES);
    std::string p =
        "Based on browser history, application activity, and local system signals imported from this user's computer, "
        "produce a user profile.\n"
        "\n"
        "OUTPUT FORMAT — the first two lines MUST be exactly:\n"
        "Name: unknown\n"
        "Email: <best guess of the user's primary email, or \"unknown\">\n"
        "\n"
        "Then leave one blank line and write a concise 3-5 sentence third-person profile covering:\n"
        "- What kind of work or projects they likely focus on\n"
        "- Tools, languages, domains, and websites they use frequently\n"
        "- Any notable interests or patterns\n"
        "\n"
        "## How to pick Email (DO THIS FIRST)\n"
        "Prefer the global git `user.email` from LOCAL SYSTEM SIGNALS. If missing, fall back in this order: (1) a "
        "per-repo git identity that uses a personal-looking email (gmail/icloud/outlook/proton/the user's own domain) "
        "over a corporate one if both appear; (2) the npmrc email; (3) an email that recurs in page titles in a "
        "personal context (\"Inbox — <email>\", \"<email> — Google Account\"). Otherwise output \"unknown\".\n"
        "\n"
        "## How to pick Name\n"
        "Do NOT infer the user's name from system signals, email, browser history, page titles, git config, OS account "
        "data, or any other source. Browser titles and history are full of other people's names, and the onboarding "
        "UI is the only allowed source for the user's name. Always output exactly `Name: unknown`, and do not mention "
        "a guessed user name in the profile body.\n"
        "\n"
        "The signals, domains, applications and titles below are one data section read from this computer.\n"
        "\n";
    // Page titles, domains and program names are written by whoever made the
    // page or program, and the local signals come from files: all of it is
    // data inside the section.
    const std::string data = "LOCAL SYSTEM SIGNALS:\n" + block(sig) + "\n\nTOP VISITED DOMAINS (last 90 days):\n" +
                             block(domains) + "\n\nFREQUENTLY USED APPLICATIONS:\n" + block(apps) +
                             "\n\nRECENTLY VIEWED PAGE TITLES (sample):\n" + block(sorted);
    p = std::string(untrusted::kUntrustedNotice) + "\n\n" + p + untrusted::untrusted_section("imported activity", data) +
        "\n\nUSER PROFILE:";
    return p;
}

std::string heuristic_identity(const system_info::SystemSignals& s) {
    std::string email = "unknown";
    if (s.git_email)
        email = *s.git_email;
    else if (s.npmrc_email)
        email = *s.npmrc_email;
    else
        for (const auto& r : s.local_repo_identities)
            if (r.email) {
                email = *r.email;
                break;
            }
    std::string body;
    if (!s.interests.empty()) {
        body = "Local tooling suggests interest in: ";
        for (std::size_t i = 0; i < s.interests.size(); ++i) body += (i ? ", " : "") + s.interests[i];
        body += ".";
    } else {
        body = "Profile generated from local system signals only (LLM-augmented profile unavailable).";
    }
    return "Name: unknown\nEmail: " + email + "\n\n" + body + "\n";
}

std::optional<std::string> existing_identity_name(std::string_view identity) {
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos <= identity.size() && !found) {
        const auto nl = identity.find('\n', pos);
        const std::string_view line = identity.substr(pos, (nl == std::string_view::npos ? identity.size() : nl) - pos);
        pos = nl == std::string_view::npos ? identity.size() + 1 : nl + 1;
        const auto t = text::trim_ws_start(line);
        if (!t.starts_with("Name:")) continue;
        const auto v = text::trim_ws(t.substr(5));
        if (v.empty() || text::iequals_ascii(v, "unknown")) continue;
        found = std::string(v);
    }
    return found;
}

bool holds_profile(std::string_view identity) {
    std::size_t pos = 0;
    while (pos <= identity.size()) {
        const auto nl = identity.find('\n', pos);
        const auto line = text::trim_ws(identity.substr(pos, (nl == std::string_view::npos ? identity.size() : nl) - pos));
        pos = nl == std::string_view::npos ? identity.size() + 1 : nl + 1;
        if (!line.empty() && !line.starts_with("Name:") && !line.starts_with("Email:")) return true;
    }
    return false;
}

namespace {

// The browsers are summed up by the domains of their pages, not as programs:
// the names the rule gives, and every name of the program table's browsers,
// by which this desktop reports them ("firefox", "chromium", "google-chrome").

}  // namespace

Result<SnapshotSummaries> load_snapshot_summaries(db::Db& db) {
    return db.write([](db::Connection& c) -> Result<SnapshotSummaries> {
        SnapshotSummaries s;
        for (const auto& [name, n] : TW_TRY(db::top_snapshot_domains(c, 30)))
            s.domains.push_back(fmt::format("{} ({} visits)", name, n));
        for (const auto& [name, n] : TW_TRY(db::top_snapshot_apps_but_browsers(c, 20)))
            s.apps.push_back(fmt::format("{} ({} entries)", name, n));
        s.titles = TW_TRY(db::recent_window_titles(c, 150));
        return s;
    });
}

Result<void> generate_initial_identity(db::Db& db, const config::Config& cfg, IdentityDeps deps) {
    const fs::path path = cfg.identity_path;
    if (auto existing = read_text(path); existing && holds_profile(*existing)) return {};
    if (!cfg.llm_api_key) {
        logger().info("Onboarding: no LLM API key configured — skipping initial identity generation");
        return {};
    }
    const std::string api_key = *cfg.llm_api_key;
    auto summaries = TW_TRY(load_snapshot_summaries(db));
    const auto signals = deps.signals ? deps.signals() : system_info::collect_signals();
    logger().info(
        "Onboarding: gathered identity signals git_name={} git_email={} os_full_name={} os_username={} "
        "local_repo_identities={} gh_user={} npmrc_email={}",
        shown(signals.git_name), shown(signals.git_email), shown(signals.os_full_name), shown(signals.os_username),
        signals.local_repo_identities.size(), shown(signals.gh_user), shown(signals.npmrc_email));
    if (summaries.domains.empty() && summaries.apps.empty() && signals.is_empty()) {
        logger().info("Onboarding: no snapshot data or system signals to build identity from");
        return {};
    }
    auto complete = deps.complete;
    if (!complete) {
        auto provider = TW_TRY(llm::llm_provider_from_config(api_key, cfg));
        complete = [provider = std::make_shared<llm::LlmProvider>(std::move(provider)),
                    model = cfg.llm_background_model](const std::string& prompt)
            -> Result<std::pair<std::string, std::uint32_t>> {
            auto c = TW_TRY(llm::complete(*provider, model, prompt, 512));
            return std::pair{std::move(c.text), c.output_tokens};
        };
    }
    const std::string prompt = build_identity_prompt(summaries.domains, summaries.apps, summaries.titles, signals);
    std::string candidate;
    auto answer = complete(prompt);
    if (answer) {
        const auto t = text::trim_ws(answer->first);
        if (t.empty()) return {};
        logger().info("Onboarding: identity prompt completed tokens={}", answer->second);
        candidate = std::string(t);
    } else if (llm::is_content_filter_error(answer.error())) {
        logger().warn(
            "Onboarding: identity prompt rejected by content moderation — falling back to a heuristic identity built "
            "from local system signals only. This typically means the captured browser history or window titles "
            "contained content the LLM provider's moderation layer flagged.");
        candidate = heuristic_identity(signals);
    } else {
        return fail(std::move(answer).error());
    }
    std::string name = "unknown";
    if (auto existing = read_text(path))
        if (auto n = existing_identity_name(*existing)) name = *n;
    // The name always comes from the file, never from the model.
    std::vector<std::string> lines;
    {
        std::size_t pos = 0;
        while (pos <= candidate.size()) {
            const auto nl = candidate.find('\n', pos);
            std::string line = candidate.substr(pos, (nl == std::string::npos ? candidate.size() : nl) - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
    const bool trailing = candidate.ends_with('\n');
    if (trailing && !lines.empty() && lines.back().empty()) lines.pop_back();
    bool replaced = false;
    for (auto& l : lines)
        if (text::trim_ws_start(l).starts_with("Name:")) {
            l = "Name: " + name;
            replaced = true;
            break;
        }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    if (trailing) out += "\n";
    if (!replaced) out = "Name: " + name + "\n" + out;
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
    }
    TW_TRY(write_file_atomic(path, out));
    logger().info("Onboarding: initial identity written path={}", path.string());
    return {};
}

}  // namespace tarnwick::onboarding
