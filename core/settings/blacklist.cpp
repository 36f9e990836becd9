#include "core/settings/blacklist.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/unicode.h"
#include "core/text/programs.h"

namespace tarnwick::blacklist {

bool GeneralBlacklist::is_builtin(const blacklist::BlacklistRule& rule) const {
    for (const auto& r : rules)
        if (r == rule) return true;
    return false;
}

std::optional<blacklist::BlacklistRule> parse_general_line(std::string_view line) {
    auto t = text::trim_ws(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    static constexpr std::pair<std::string_view, std::string_view> prefixes[] = {
        {"app", "app"}, {"url", "url_contains"}, {"path", "url_path"}, {"title", "title_contains"}};
    if (auto colon = t.find(':'); colon != std::string_view::npos) {
        auto head = t.substr(0, colon);
        for (auto [prefix, kind] : prefixes)
            if (head == prefix) return blacklist::BlacklistRule{std::string(kind), std::string(text::trim_ws(t.substr(colon + 1)))};
    }
    return blacklist::BlacklistRule{"domain", std::string(t)};
}

GeneralBlacklist build_general_blacklist(std::string_view text) {
    GeneralBlacklist g;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto rule = parse_general_line(line)) g.rules.push_back(std::move(*rule));
    }
    for (const auto& r : g.rules) {
        if (r.kind == "app") g.apps.insert(text::to_lower(r.pattern));
        else if (r.kind == "domain") g.domains.insert(text::to_lower(r.pattern));
        else g.other_rules.push_back(r);
    }
    return g;
}

GeneralBlacklist build_general_blacklist() {
    GeneralBlacklist g = build_general_blacklist(GENERAL_BLACKLIST_TEXT);
    // Password managers, keyrings and authenticators by every name they run
    // under here (seahorse, kwalletmanager5, org.gnome.World.Secrets, ...).
    auto add = [&](std::string_view name) {
        blacklist::BlacklistRule r{"app", std::string(name)};
        g.apps.insert(text::to_lower(name));
        if (!g.is_builtin(r)) g.rules.push_back(std::move(r));
    };
    for (const auto& p : text::programs())
        if ((p.kinds & static_cast<std::uint32_t>(text::ProgramKind::password_manager)) != 0) add(p.name);
    for (const auto& n : text::program_names_of_kind(text::ProgramKind::password_manager)) add(n);
    return g;
}

const GeneralBlacklist& general_blacklist() {
    static const GeneralBlacklist instance = build_general_blacklist();
    return instance;
}

std::string normalize_domain(std::string_view input) {
    std::string s = text::to_lower(text::trim_ws(input));
    std::string_view v = s;
    if (auto p = v.find("://"); p != std::string_view::npos) v = v.substr(p + 3);
    if (auto p = v.find_first_of("#/?"); p != std::string_view::npos) v = v.substr(0, p);
    if (auto p = v.rfind('@'); p != std::string_view::npos) v = v.substr(p + 1);
    if (auto p = v.find(':'); p != std::string_view::npos) v = v.substr(0, p);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (v.size() > 4 && v.starts_with("www.")) v.remove_prefix(4);
    return std::string(v);
}

std::optional<blacklist::BlacklistRule> normalize_blacklist_rule(const blacklist::BlacklistRule& rule) {
    blacklist::BlacklistRule out;
    out.kind = std::string(text::trim_ws(rule.kind));
    out.pattern = rule.kind == "domain" ? normalize_domain(rule.pattern) : std::string(text::trim_ws(rule.pattern));
    if (out.pattern.empty()) return std::nullopt;
    return out;
}

namespace {
// The default list shipped before the built-in rules existed; lists still at
// generation 0 lose these on load.
const blacklist::BlacklistRule LEGACY_DEFAULTS[] = {
    {"url_contains", "/checkout"}, {"url_contains", "/login"},        {"url_contains", "/oauth"},
    {"url_contains", "/signin"},   {"url_contains", "password"},      {"title_contains", "Incognito"},
    {"title_contains", "InPrivate"}, {"title_contains", "Private Browsing"}, {"domain", "stripe.com"},
};
}  // namespace

std::vector<blacklist::BlacklistRule> clean_user_rules(const std::vector<blacklist::BlacklistRule>& rules,
                                            std::uint32_t builtin_rules_version) {
    const auto& general = general_blacklist();
    std::vector<blacklist::BlacklistRule> out;
    for (const auto& raw : rules) {
        auto rule = normalize_blacklist_rule(raw);
        if (!rule || general.is_builtin(*rule)) continue;
        if (builtin_rules_version == 0 &&
            std::find(std::begin(LEGACY_DEFAULTS), std::end(LEGACY_DEFAULTS), *rule) != std::end(LEGACY_DEFAULTS))
            continue;
        out.push_back(std::move(*rule));
    }
    return out;
}

std::vector<blacklist::BlacklistRule> builtin_rules() { return general_blacklist().rules; }

std::optional<std::string> user_rules_beyond_bounds(const std::vector<blacklist::BlacklistRule>& submitted) {
    if (submitted.size() > kMaxUserRules)
        return "too many blacklist rules: " + std::to_string(submitted.size()) + ", at most " +
               std::to_string(kMaxUserRules);
    for (const auto& r : submitted)
        if (r.pattern.size() > kMaxRulePatternBytes || r.kind.size() > kMaxRulePatternBytes)
            return "blacklist rule too long: " + std::to_string(std::max(r.pattern.size(), r.kind.size())) +
                   " bytes, at most " + std::to_string(kMaxRulePatternBytes);
    return std::nullopt;
}

SplitRules split_user_rules(const std::vector<blacklist::BlacklistRule>& submitted) {
    const auto& general = general_blacklist();
    SplitRules out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& raw : submitted) {
        auto rule = normalize_blacklist_rule(raw);
        if (!rule) continue;
        if (general.is_builtin(*rule)) {
            if (std::find(out.already_builtin.begin(), out.already_builtin.end(), *rule) == out.already_builtin.end())
                out.already_builtin.push_back(std::move(*rule));
            continue;
        }
        if (!seen.emplace(rule->kind, text::to_lower(rule->pattern)).second) continue;
        out.kept.push_back(std::move(*rule));
    }
    return out;
}

}  // namespace tarnwick::blacklist
