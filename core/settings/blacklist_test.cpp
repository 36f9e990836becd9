#include "core/settings/blacklist.h"

#include <gtest/gtest.h>

namespace tarnwick::blacklist {
namespace {

using Rules = std::vector<blacklist::BlacklistRule>;

TEST(GeneralBlacklist, LineFormat) {
    struct Case {
        std::string line;
        std::optional<blacklist::BlacklistRule> rule;
    };
    const Case cases[] = {
        {"path: login", blacklist::BlacklistRule{"url_path", "login"}},
        {"app:Bitwarden", blacklist::BlacklistRule{"app", "Bitwarden"}},
        {"url: ://mychart. ", blacklist::BlacklistRule{"url_contains", "://mychart."}},
        {"title:Secret", blacklist::BlacklistRule{"title_contains", "Secret"}},
        {"App:Notes", blacklist::BlacklistRule{"domain", "App:Notes"}},
        {"url :x", blacklist::BlacklistRule{"domain", "url :x"}},
        {"  bank.example \r", blacklist::BlacklistRule{"domain", "bank.example"}},
        {"   # indented comment", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_general_line(c.line), c.rule) << c.line;

    auto g = build_general_blacklist("# head\r\napp:KeePassXC\r\nBank.Example\r\npath:login\r\n\r\nbank.example\r\n");
    EXPECT_EQ(g.rules.size(), 4u);
    EXPECT_EQ(g.apps.count("keepassxc"), 1u);
    EXPECT_EQ(g.domains.size(), 1u);  // equal entries collapse once lower-cased
    EXPECT_EQ(g.other_rules, (Rules{{"url_path", "login"}}));
}

TEST(GeneralBlacklist, CompiledListHoldsItsFixedRows) {
    const auto& g = general_blacklist();
    EXPECT_EQ(&g, &general_blacklist());
    EXPECT_TRUE(GENERAL_BLACKLIST_TEXT.starts_with(
        "# The general blacklist: sites and apps Tarnwick never captures, whatever\r\n"));
    for (const auto& r : Rules{{"app", "Bitwarden"}, {"url_path", "login"}, {"url_contains", "patientportal"},
                               {"app", "Quicken"}, {"domain", "accounts.google.com"}}) {
        EXPECT_TRUE(g.is_builtin(r)) << r.kind << ":" << r.pattern;
    }
    // No repeated rule, and domain rows are bare lower-case hosts.
    for (std::size_t i = 0; i < g.rules.size(); ++i) {
        for (std::size_t j = i + 1; j < g.rules.size(); ++j) ASSERT_NE(g.rules[i], g.rules[j]);
        if (g.rules[i].kind == "domain") {
            EXPECT_EQ(normalize_domain(g.rules[i].pattern), g.rules[i].pattern);
        }
    }
    EXPECT_EQ(builtin_rules(), g.rules);
}

// The password managers of this desktop, by the names they run under.
TEST(GeneralBlacklist, PasswordManagersOfThisDesktop) {
    const auto& g = general_blacklist();
    for (const char* app : {"seahorse", "kwalletmanager5", "kwalletmanager", "gnome-secrets", "keepassxc", "bitwarden",
                            "1password", "proton-pass", "org.gnome.seahorse.application"}) {
        SCOPED_TRACE(app);
        EXPECT_TRUE(g.apps.contains(app));
        EXPECT_TRUE(g.is_builtin({"app", app}));
    }
    for (const char* app : {"keychain access", "passwords", "gedit", "firefox"}) {
        SCOPED_TRACE(app);
        EXPECT_FALSE(g.apps.contains(app));
    }
}

TEST(UserRules, CleaningOnLoad) {
    const Rules rules = {
        {"url_contains", "/login"},              // old default
        {"app", "Quicken"},                       // built in
        {"app", "quicken"},                       // not byte-equal to the built-in row
        {"domain", "https://www.accounts.google.com:443/x"},  // built in once normalised
        {"domain", "  "},                         // blank
        {"window", "x"},                          // unknown kind survives
        {" title_contains ", " Diary "},          // trimmed
        {"window", "x"},                          // repeats are kept here
    };
    const Rules v0 = {{"app", "quicken"}, {"window", "x"}, {"title_contains", "Diary"}, {"window", "x"}};
    EXPECT_EQ(clean_user_rules(rules, 0), v0);
    Rules v1 = v0;
    v1.insert(v1.begin(), {"url_contains", "/login"});
    EXPECT_EQ(clean_user_rules(rules, 1), v1);
}

TEST(UserRules, IntakeSplitsBuiltInsAndDropsRepeats) {
    EXPECT_EQ(split_user_rules({}).kept, Rules{});
    auto split = split_user_rules({
        {"app", "Bitwarden"},
        {"domain", "Example.COM"},
        {"app", "Bitwarden"},
        {"domain", "http://example.com/path"},
        {"title_contains", "Diary"},
        {"title_contains", "DIARY"},
        {"domain", "https://www.accounts.google.com:443/"},
        {"url_contains", "   "},
    });
    EXPECT_EQ(split.kept, (Rules{{"domain", "example.com"}, {"title_contains", "Diary"}}));
    EXPECT_EQ(split.already_builtin, (Rules{{"app", "Bitwarden"}, {"domain", "accounts.google.com"}}));
}

}  // namespace
}  // namespace tarnwick::blacklist

namespace tarnwick::blacklist {
namespace {

TEST(UserRuleBounds, ListsBeyondTheBoundsAreRefusedWithTheirSize) {
    std::vector<BlacklistRule> at_cap(kMaxUserRules, BlacklistRule{"domain", "example.org"});
    EXPECT_FALSE(user_rules_beyond_bounds(at_cap));
    std::vector<BlacklistRule> over(50000, BlacklistRule{"domain", "example.org"});
    EXPECT_EQ(user_rules_beyond_bounds(over), "too many blacklist rules: 50000, at most 1000");
    struct Case {
        BlacklistRule rule;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {{"domain", std::string(kMaxRulePatternBytes, 'a')}, std::nullopt},
        {{"domain", std::string(kMaxRulePatternBytes + 1, 'a')}, "blacklist rule too long: 513 bytes, at most 512"},
        {{std::string(4096, 'k'), "x"}, "blacklist rule too long: 4096 bytes, at most 512"},
    };
    for (const auto& c : cases) EXPECT_EQ(user_rules_beyond_bounds({c.rule}), c.refusal) << c.rule.pattern.size();
}

}  // namespace
}  // namespace tarnwick::blacklist
