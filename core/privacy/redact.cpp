#include "core/privacy/redact.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tarnwick::redact {

namespace {

// Access-key formats of known issuers: (issuer, pattern).
const KeyPattern kVendorKeyPatterns[] = {
    {"JWT", R"re(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}(?:\.[A-Za-z0-9_-]+)?)re"},
    {"AWS access key", R"re((?:AKIA|ASIA|ABIA|ACCA)[0-9A-Z]{16}(?-u:\b))re"},
    {"AWS Bedrock", R"re(ABSK[A-Za-z0-9+/]{60,}={0,2})re"},
    {"GitHub", R"re(gh[pousr]_[A-Za-z0-9]{16,})re"},
    {"GitHub fine-grained", R"re(github_pat_[A-Za-z0-9_]{20,})re"},
    {"GitLab", R"re(gl(?:pat|dt|ptt|rt|soat|cbt|imt|ft|oas|ffct|agent)-[A-Za-z0-9_-]{16,})re"},
    {"Slack", R"re(xox[baprse]-[A-Za-z0-9-]{10,})re"},
    {"Slack app", R"re(xapp-[0-9]-[A-Za-z0-9-]{20,})re"},
    {"Google API", R"re(AIza[0-9A-Za-z_-]{20,})re"},
    {"Google OAuth access", R"re(ya29\.[A-Za-z0-9_-]{20,})re"},
    {"Google OAuth client secret", R"re(GOCSPX-[A-Za-z0-9_-]{24,})re"},
    {"Google OAuth refresh", R"re(1//0[A-Za-z0-9_-]{40,})re"},
    {"Stripe/Clerk/WorkOS", R"re([sr]k_(?:live|test)_[A-Za-z0-9]{16,})re"},
    {"Stripe webhook", R"re(whsec_[A-Za-z0-9]{16,})re"},
    {"ElevenLabs", R"re(sk_[a-f0-9]{32,}(?-u:\b))re"},
    {"Groq", R"re(gsk_[A-Za-z0-9]{40,})re"},
    {"xAI", R"re(xai-[A-Za-z0-9]{40,})re"},
    {"Replicate", R"re(r8_[A-Za-z0-9]{30,})re"},
    {"Perplexity", R"re(pplx-[A-Za-z0-9]{40,})re"},
    {"Hugging Face", R"re(hf_[A-Za-z0-9]{30,})re"},
    {"Hugging Face org", R"re(api_org_[A-Za-z0-9]{30,})re"},
    {"Tavily", R"re(tvly-(?:dev-|prod-)?[A-Za-z0-9]{20,})re"},
    {"Firecrawl", R"re(fc-[a-f0-9]{32}(?-u:\b))re"},
    {"LangSmith", R"re(lsv2_(?:pt|sk)_[a-f0-9]{32}_[a-f0-9]{10})re"},
    {"Pinecone", R"re(pcsk_[A-Za-z0-9_]{40,})re"},
    {"Cerebras", R"re(csk-[A-Za-z0-9]{40,})re"},
    {"Together", R"re(tgp_v1_[A-Za-z0-9_-]{30,})re"},
    {"Jina", R"re(jina_[A-Za-z0-9_-]{40,})re"},
    {"E2B", R"re(e2b_[a-f0-9]{40})re"},
    {"Browserbase", R"re(bb_live_[A-Za-z0-9_-]{20,})re"},
    {"PostHog personal", R"re(phx_[A-Za-z0-9]{30,})re"},
    {"Sentry", R"re(sntry[us]_[A-Za-z0-9+/=_-]{40,})re"},
    {"Linear", R"re(lin_(?:api|oauth)_[A-Za-z0-9]{32,})re"},
    {"Notion", R"re(ntn_[A-Za-z0-9]{40,})re"},
    {"Supabase", R"re(sbp_(?:oauth_)?[a-f0-9]{40})re"},
    {"Supabase secret", R"re(sb_secret_[A-Za-z0-9_-]{20,})re"},
    {"Doppler", R"re(dp\.(?:st|ct|sa|scim|audit|pt)\.[A-Za-z0-9_.-]{30,})re"},
    {"Netlify", R"re(nfp_[A-Za-z0-9]{36,})re"},
    {"Fly.io", R"re(fo1_[A-Za-z0-9_-]{40,})re"},
    {"Fly.io macaroon", R"re(fm[12][ar]?_[A-Za-z0-9+/=_-]{60,})re"},
    {"Heroku", R"re(HRKU-[A-Za-z0-9_-]{30,})re"},
    {"Render", R"re(rnd_[A-Za-z0-9]{30,})re"},
    {"DigitalOcean", R"re(do[opr]_v1_[a-f0-9]{40,})re"},
    {"HashiCorp Vault", R"re(hv[sbr]\.[A-Za-z0-9_-]{24,})re"},
    {"Tailscale", R"re(tskey-[a-z]+-[A-Za-z0-9-]{20,})re"},
    {"Cloudflare tunnel", R"re(eyJhIjoi[A-Za-z0-9+/=]{50,})re"},
    {"Cloudflare Origin CA", R"re(v1\.0-[a-f0-9]{24}-[a-f0-9]{140,})re"},
    {"Atlassian", R"re(AT(?:ATT|BB|CTT)[A-Za-z0-9_=.-]{30,})re"},
    {"npm", R"re(npm_[A-Za-z0-9]{30,})re"},
    {"PyPI", R"re(pypi-[A-Za-z0-9_-]{30,})re"},
    {"RubyGems", R"re(rubygems_[a-f0-9]{48}(?-u:\b))re"},
    {"Docker Hub", R"re(dckr_(?:pat|oat)_[A-Za-z0-9_-]{20,})re"},
    {"JFrog", R"re(AKCp[A-Za-z0-9]{60,})re"},
    {"JFrog reference", R"re(cmVmdGtu[A-Za-z0-9]{40,})re"},
    {"Sourcegraph", R"re(sgp_(?:[a-f0-9]{16}_|local_)?[a-f0-9]{40})re"},
    {"Buildkite", R"re(bkua_[a-f0-9]{40})re"},
    {"CircleCI", R"re(CCIPAT_[A-Za-z0-9]{20,}_[a-f0-9]{40})re"},
    {"SonarQube", R"re(sq[pau]_[a-f0-9]{40})re"},
    {"Postman", R"re(PMAK-[a-f0-9]{24}-[a-f0-9]{34})re"},
    {"Pulumi", R"re(pul-[a-f0-9]{40})re"},
    {"Prefect", R"re(pnu_[A-Za-z0-9]{36})re"},
    {"Databricks", R"re(dapi[a-f0-9]{32}(?:-[0-9])?(?-u:\b))re"},
    {"Neon", R"re(napi_[A-Za-z0-9]{40,})re"},
    {"PlanetScale", R"re(pscale_(?:tkn|oauth|pw)_[A-Za-z0-9_.-]{30,})re"},
    {"New Relic", R"re(NR(?:AK|AA|II|IQ|JS)-[A-Za-z0-9]{20,})re"},
    {"Grafana Cloud", R"re(glc_[A-Za-z0-9+/=]{32,})re"},
    {"Grafana service account", R"re(glsa_[A-Za-z0-9]{32}_[a-f0-9]{8})re"},
    {"Contentful", R"re(CFPAT-[A-Za-z0-9_-]{40,})re"},
    {"ReadMe", R"re(rdme_[a-z0-9]{70})re"},
    {"Figma", R"re(figd_[A-Za-z0-9_-]{40,})re"},
    {"Airtable", R"re(pat[A-Za-z0-9]{14}\.[a-f0-9]{64})re"},
    {"Asana", R"re([12]/[0-9]{10,20}(?:/[0-9]{10,20})?:[a-f0-9]{32}(?-u:\b))re"},
    {"HubSpot", R"re(pat-(?:na|eu)[0-9]-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})re"},
    {"Typeform", R"re(tfp_[A-Za-z0-9_.=-]{40,})re"},
    {"Frame.io", R"re(fio-u-[A-Za-z0-9_=-]{60,})re"},
    {"Dropbox", R"re(sl\.(?:u\.)?[A-Za-z0-9_-]{100,})re"},
    {"Mapbox secret", R"re(sk\.eyJ[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,})re"},
    {"Twitter/X bearer", R"re(A{20,}[A-Za-z0-9%]{30,})re"},
    {"Twilio", R"re(SK[0-9a-f]{32}(?-u:\b))re"},
    {"SendGrid", R"re(SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,})re"},
    {"Mailgun", R"re(key-[a-f0-9]{32}(?-u:\b))re"},
    {"Brevo", R"re(x(?:keysib|smtpsib)-[a-f0-9]{64}-[A-Za-z0-9]{16})re"},
    {"Shopify", R"re(shp(?:at|ss|ca|pa)_[a-f0-9]{32})re"},
    {"Square", R"re(sq0(?:atp|csp)-[A-Za-z0-9_-]{22,})re"},
    {"Braintree", R"re(access_token\$(?:production|sandbox)\$[a-z0-9]{16}\$[a-f0-9]{32})re"},
    {"Plaid", R"re(access-(?:sandbox|development|production)-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})re"},
    {"Paddle", R"re(pdl_(?:live|sdbx)_[A-Za-z0-9_]{30,})re"},
    {"Razorpay", R"re(rzp_(?:live|test)_[A-Za-z0-9]{14,})re"},
    {"Klaviyo", R"re(pk_[a-f0-9]{34}(?-u:\b))re"},
    {"ClickUp", R"re(pk_[0-9]+_[A-Z0-9]{32}(?-u:\b))re"},
    {"Shippo", R"re(shippo_(?:live|test)_[a-f0-9]{40})re"},
    {"Duffel", R"re(duffel_(?:test|live)_[A-Za-z0-9_-]{40,})re"},
    {"EasyPost", R"re(EZ[AT]K[A-Za-z0-9]{40,})re"},
    {"Flutterwave", R"re(FLWSECK(?:_TEST)?-[a-f0-9]{32}-X)re"},
    {"Stytch", R"re(secret-(?:live|test)-[A-Za-z0-9_=-]{30,})re"},
    {"1Password service account", R"re(ops_eyJ[A-Za-z0-9+/=_-]{50,})re"},
    {"1Password secret key", R"re(A3-[A-Z0-9]{6}-[A-Z0-9]{6}-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5})re"},
    {"age", R"re(AGE-SECRET-KEY-1[0-9A-Z]{58})re"},
    {"base64 PEM", R"re(LS0tLS1CRUdJTi[A-Za-z0-9+/=]{20,})re"},
};

const KeyPattern kProviderKeyPatterns[] = {
    {"OpenAI/Anthropic/OpenRouter/DeepSeek", R"re(sk-(?:ant-|proj-)?[A-Za-z0-9_-]{16,})re"},
    {"Voyage", R"re(pa-[A-Za-z0-9_]{40,})re"},
    {"Fireworks", R"re(fw_[A-Za-z0-9]{20,})re"},
    {"Brave Search", R"re(BSA[A-Za-z0-9_-]{24,})re"},
    {"Notion legacy", R"re(secret_[A-Za-z0-9]{43}(?-u:\b))re"},
    {"Statsig", R"re(secret-[A-Za-z0-9]{40,})re"},
    {"Resend", R"re(re_[A-Za-z0-9]{8,}_[A-Za-z0-9]{20,})re"},
    {"Meta/Square access token", R"re(EAA[A-Za-z0-9_-]{60,})re"},
    {"Instagram", R"re(IGQ[A-Za-z0-9_-]{80,})re"},
    {"crates.io", R"re(cio[A-Za-z0-9]{32}(?-u:\b))re"},
    {"Alibaba Cloud", R"re(LTAI[A-Za-z0-9]{12,20}(?-u:\b))re"},
};

const char* const kExtraKeyShapes[] = {
    R"re([A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=-]{60,})re",
    R"re([0-9]{8,10}:AA[A-Za-z0-9_-]{33}(?-u:\b))re",
    R"re([a-f0-9]{32}-us[0-9]{1,2}(?-u:\b))re",
    R"re([A-Za-z0-9_~.]{3}[0-9]Q~[A-Za-z0-9_~.-]{31,34})re",
    R"re([MNO][A-Za-z0-9_-]{23,27}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,40}(?-u:\b))re",
};

// A word boundary that counts only ASCII letters, digits and "_" as word
// characters, whatever the case-folding in force around it.
constexpr std::string_view kAsciiBoundary =
    "(?-i:(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_])))";

constexpr std::string_view kNoWordBefore = "(?-i:(?<![A-Za-z0-9_]))";

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when every match of `rest` begins with an ASCII word character: it
// starts with such a literal, or with a non-negated class made only of word
// characters and ranges between them.
bool starts_with_word_char(std::string_view rest) {
    if (rest.empty()) return false;
    if (is_word_byte(rest[0])) return true;
    if (rest.starts_with("(?:")) {
        // A group: every top-level alternative must start with a word character.
        int depth = 0;
        size_t alt_start = 3;
        for (size_t i = 3; i < rest.size(); ++i) {
            char c = rest[i];
            if (c == '\\') {
                ++i;
            } else if (c == '[') {
                size_t close = rest.find(']', i + 2);
                if (close == std::string_view::npos) return false;
                i = close;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && depth > 0) {
                --depth;
            } else if ((c == '|' || c == ')') && depth == 0) {
                if (!starts_with_word_char(rest.substr(alt_start, i - alt_start))) return false;
                if (c == ')') {
                    // A group that may be skipped does not fix the first character.
                    char q = i + 1 < rest.size() ? rest[i + 1] : '\0';
                    return q != '?' && q != '*' && q != '{';
                }
                alt_start = i + 1;
            }
        }
        return false;
    }
    if (rest[0] != '[' || rest.size() < 3 || rest[1] == '^') return false;
    size_t close = rest.find(']', 1);
    if (close == std::string_view::npos || close == 1) return false;
    for (size_t i = 1; i < close; ++i) {
        char c = rest[i];
        if (c == '-' && i > 1 && i + 1 < close) continue;  // a range between two word characters
        if (!is_word_byte(c)) return false;
    }
    return true;
}

// Rule patterns are constants; one that does not compile is a build fault.
Regex must_compile_engine(const std::string& engine, std::string_view pattern, std::string_view what) {
    auto r = Regex::compile(engine, RegexOptions{.match_limit = 50'000'000, .depth_limit = 100'000});
    if (!r) {
        std::fprintf(stderr, "%.*s%.*s: %s\n", int(what.size()), what.data(), int(pattern.size()), pattern.data(),
                     r.error().message().c_str());
        std::abort();
    }
    return std::move(*r);
}

Regex must_compile(std::string_view pattern, std::string_view what) {
    return must_compile_engine(to_engine_pattern(pattern), pattern, what);
}

bool is_ascii_punct(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view named(const Regex& re, const RegexMatch& m, std::string_view text, std::string_view name) {
    auto idx = re.group_index(name);
    return idx ? m.group(text, *idx) : std::string_view{};
}

bool secret_value_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = named(re, m, text, "val");
    if (v.size() < 6) return false;
    bool letter = false, digit_or_punct = false;
    for (unsigned char c : v) {
        letter |= is_ascii_alpha(c);
        digit_or_punct |= is_ascii_digit(c) || is_ascii_punct(c);
    }
    return letter && digit_or_punct;
}

bool bearer_value_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    auto label = re.group_index("label");
    if (label && m.groups[*label].matched()) return true;
    for (unsigned char c : named(re, m, text, "val"))
        if (is_ascii_digit(c) || c == '+' || c == '.' || c == '/' || c == '=') return true;
    return false;
}

bool header_value_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    bool digit = false, letter = false;
    for (unsigned char c : named(re, m, text, "val")) {
        digit |= is_ascii_digit(c);
        letter |= is_ascii_alpha(c);
    }
    return digit && letter;
}

bool digit_check(const Regex&, const RegexMatch& m, std::string_view text) {
    for (unsigned char c : m.group(text)) if (is_ascii_digit(c)) return true;
    return false;
}

bool luhn(std::string_view digits) {
    int sum = 0;
    bool dbl = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int d = *it - '0';
        if (dbl) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        dbl = !dbl;
    }
    return sum % 10 == 0;
}

// ---- checks and prefilters of the rules for secrets written in other ways

// A value after a spoken or translated password label: at least one ASCII
// digit or punctuation character, so "pass the salt" and "password reset"
// stay while "pass hunter2" does not.
bool spoken_secret_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = named(re, m, text, "val");
    // "Password strength: strong", "pass rate: 93.5%": a word followed by a
    // colon names what comes next, it is not the secret; nor is a question
    // or a sentence's last word ("Passwort vergessen?").
    if (v.ends_with(':')) return false;
    for (size_t i = m.end(); i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ':'); ++i)
        if (text[i] == ':') return false;
    while (!v.empty() && (v.back() == '?' || v.back() == '.' || v.back() == ',' || v.back() == ';')) v.remove_suffix(1);
    if (v.size() < 4) return false;
    bool mark = false, alnum = false;
    for (unsigned char c : v) {
        mark |= is_ascii_digit(c) || is_ascii_punct(c);
        alnum |= is_ascii_digit(c) || is_ascii_alpha(c) || c >= 0x80;
    }
    return mark && alnum;
}

// The password of an "address:password" or "address / password" pair. After
// a colon the value must not look like what follows an address in a
// command line (a port, a path, a repository).
bool email_pair_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = named(re, m, text, "val");
    std::string_view sep = named(re, m, text, "sep");
    if (v.empty()) return false;
    if (auto at = v.find('@'); at != std::string_view::npos && v.find('.', at) != std::string_view::npos)
        return false;  // a second address, not a password
    if (sep == ":") {
        if (v[0] == '/' || v[0] == '~' || v.find('/') != std::string_view::npos) return false;
        if (v.ends_with(".git")) return false;
        bool all_digits = true;
        for (unsigned char c : v) all_digits &= is_ascii_digit(c);
        if (all_digits) return false;
    }
    return true;
}

// A value the later label rules mask: four bytes or more, with a letter or
// digit of any script (a row of stars or dots hides nothing).
bool has_value_text(std::string_view v) {
    if (v.size() < 4) return false;
    for (unsigned char c : v)
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c >= 0x80) return true;
    return false;
}

// A label that is also an everyday word ("Boarding pass: Gate 12", the
// Italian "parola: ciao"): its value needs the marks of a secret whatever
// stands between them.
bool everyday_label(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view l = named(re, m, text, "label");
    return text::iequals_ascii(l, "pass") || text::iequals_ascii(l, "parola");
}

// After a label with a colon, an equals sign or a particle of its language
// ("password: sunshine", "パスワード：abc") any value is the secret, letters
// only or not; after a label and blanks alone it needs the marks of one, as
// for the spoken labels ("password reset" stays).
bool later_label_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = named(re, m, text, "val");
    if (!has_value_text(v)) return false;
    auto sep = re.group_index("sep");
    if (sep && m.groups[*sep].matched() && !everyday_label(re, m, text)) return true;
    return spoken_secret_check(re, m, text);
}

// A label on one line and its value alone on the next: with a colon after
// the label any value; without one the label stands alone on its line and
// the value has the marks of a secret.
bool next_line_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = named(re, m, text, "val");
    if (!has_value_text(v)) return false;
    auto sep = re.group_index("sep");
    if (sep && m.groups[*sep].matched() && !everyday_label(re, m, text)) return true;
    // Before the label on its line at most a few words that qualify it
    // ("Temporary password", "Your one-time password"), no sentence.
    size_t before = 0;
    for (size_t i = m.start(); i > 0; --i, ++before) {
        const auto c = static_cast<unsigned char>(text[i - 1]);
        if (c == '\n') break;
        if (before >= 40 || !(c == ' ' || c == '\t' || c == '-' || is_ascii_alpha(c) || c >= 0x80)) return false;
    }
    return spoken_secret_check(re, m, text);
}

// After a label of the language and command-line rules: any value after a
// colon, except after a label that is also an everyday word ("Palabra
// clave: marketing"); after blanks or a connecting word only a value with
// the marks of a secret ("Lozinka je prekratka" stays).
bool language_label_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = named(re, m, text, "val");
    if (!has_value_text(v)) return false;
    auto sep = re.group_index("sep");
    std::string_view label = named(re, m, text, "label");
    const bool everyday = text::iequals_ascii(label, "clave") || everyday_label(re, m, text);
    if (sep && m.groups[*sep].matched() && !everyday) return true;
    // The first word of the value carries the marks.
    const auto word_end = v.find_first_of(" \t");
    std::string_view first = v.substr(0, word_end);
    bool mark = false;
    for (unsigned char c : first) mark |= is_ascii_digit(c) || is_ascii_punct(c);
    return mark && spoken_secret_check(re, m, text);
}

// A command-line or environment value: not another option, not a
// reference to a variable.
bool command_value_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = named(re, m, text, "val");
    return v.size() >= 4 && v[0] != '-' && v[0] != '$' && v[0] != '%';
}

// Codes of several groups: each group holds a digit.
bool code_list_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = named(re, m, text, "val");
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && !is_ascii_alpha(static_cast<unsigned char>(v[i])) && !is_ascii_digit(static_cast<unsigned char>(v[i]))) ++i;
        if (i >= v.size()) break;
        bool digit = false;
        while (i < v.size() && v[i] != ' ' && v[i] != '\t' && v[i] != ',' && v[i] != ';' && v[i] != '\n' && v[i] != '\r') digit |= is_ascii_digit(static_cast<unsigned char>(v[i++]));
        if (!digit) return false;
    }
    return true;
}

// A passphrase: words with blanks between them, not only what an earlier
// rule has masked already.
bool phrase_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view v = text::trim_ws(named(re, m, text, "val"));
    if (v.find_first_of(" \t") == std::string_view::npos) return false;
    return v != "[redacted]";
}

// A quoted value of several words whose closing quote belongs to its
// opening one.
bool quoted_phrase_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    std::string_view q = named(re, m, text, "q"), end = named(re, m, text, "end");
    const bool paired = (q == "\"" && end == "\"") || (q == "'" && end == "'") ||
                        ((q == "\u201c" || q == "\u201e") && (end == "\u201d" || end == "\u201c")) ||
                        (q == "\u00ab" && end == "\u00bb") || (q == "\u300c" && end == "\u300d");
    return paired && phrase_check(re, m, text);
}

// An access key drawn at random from the base-64 alphabet has capitals,
// small letters and digits; a hash in hexadecimal or a word never has all three.
bool random_key_check(const Regex&, const RegexMatch& m, std::string_view text) {
    bool upper = false, lower = false, digit = false;
    for (unsigned char c : m.group(text)) {
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
        digit |= is_ascii_digit(c);
    }
    return upper && lower && digit;
}


// IBAN check digits: the country and check digits moved to the end, letters
// as 10..35, the number modulo 97 is 1.
bool iban_digits_hold(std::string_view v);

bool iban_check(const Regex&, const RegexMatch& m, std::string_view text) { return iban_digits_hold(m.group(text)); }

// The capital-letter form, blanks between groups allowed: a reference number
// of the same shape whose check digits do not hold is not an IBAN.
bool iban_spaced_check(const Regex&, const RegexMatch& m, std::string_view text) {
    std::string v;
    for (char c : m.group(text)) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;  // digits of another script: no check digits to test
        if (c != ' ') v += c;
    }
    return iban_digits_hold(v);
}

bool iban_digits_hold(std::string_view v) {
    if (v.size() < 15 || v.size() > 34) return false;
    int rem = 0;
    for (size_t k = 0; k < v.size(); ++k) {
        char c = v[(k + 4) % v.size()];
        if (c >= 'a' && c <= 'z') c = char(c - 32);
        if (is_ascii_digit(static_cast<unsigned char>(c))) {
            rem = (rem * 10 + (c - '0')) % 97;
        } else if (c >= 'A' && c <= 'Z') {
            rem = (rem * 100 + (c - 'A' + 10)) % 97;
        } else {
            return false;
        }
    }
    return rem == 1;
}

// The '@' at `at` is followed by a host name with a dot and at least one
// letter after it.
bool email_shape_at(std::string_view t, size_t at) {
    bool dot = false;
    for (size_t i = at + 1; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '.') {
            dot = true;
        } else if (is_ascii_alpha(c)) {
            if (dot) return true;
        } else if (!is_ascii_digit(c) && c != '-') {
            break;
        }
    }
    return false;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Signs of a text that the rules cannot match without: literals (found
// without regard to ASCII case) and shapes. One pass over a text gives all of
// them; a rule runs only where the signs it needs are there. Every sign is
// a necessary condition of a match (a superset is always safe: a rule that
// runs and finds nothing changes nothing).
enum Sign : std::uint64_t {
    kPass = 1ull << 0,         // "pass"
    kPwd = 1ull << 1,          // "pwd"
    kSecret = 1ull << 2,       // "secret"
    kToken = 1ull << 3,        // "token"
    kKey = 1ull << 4,          // "key"
    kCredential = 1ull << 5,   // "credential"
    kBearer = 1ull << 6,       // "bearer"
    kBasic = 1ull << 7,        // "basic"
    kAuthorization = 1ull << 8,
    kNgrok = 1ull << 9,
    kHook = 1ull << 10,        // every webhook address of the webhook rule holds "hook"
    kScheme = 1ull << 11,      // "://"
    kCvv = 1ull << 12,         // "cvv" or "cvc"
    kBegin = 1ull << 13,       // "-----begin "
    kPutty = 1ull << 14,       // "putty-user-key-file-"
    kSshpass = 1ull << 15,
    kClosingTag = 1ull << 16,  // "</"
    kMysql = 1ull << 17,       // "mysql" or "mariadb"
    kDashP = 1ull << 18,       // "-p"
    kDashPQuote = 1ull << 19,  // "-p'" or "-p\""
    kFlagWord = 1ull << 20,    // "-" then a keyword of a secret flag
    kAssign = 1ull << 21,      // "=" or ":"
    kEmail = 1ull << 22,       // an "@" then a host name with a dot and a letter after it
    kPasswordWord = 1ull << 23,  // a piece of a password keyword ("pass", "pw", "wort", "senord", ...)
    kSsnLabel = 1ull << 24,    // "ssn" or "social"
    kLettersDigits = 1ull << 25,  // two letters then two digits (an IBAN's start)
    kDottedDigits = 1ull << 26,   // four digits, a dot, a digit (a dotted card number)
    kCardRun = 1ull << 27,     // 13 digits in a row, single blanks or hyphens between them allowed
    kSsnShape = 1ull << 28,    // three digits, "-", two digits, "-"
    kKeyRun = 1ull << 29,      // kKeyRunMin or more characters of key text in a row (see in_key_text)
    kRun40 = 1ull << 30,       // exactly 40 characters of the base-64 alphabet in a row
    kOtherDigit = 1ull << 31,  // a character that may be a decimal digit of another script
    kFold = 1ull << 32,        // a character beyond ASCII that caseless rules match as an ASCII letter
    kOtherPassword = 1ull << 33,  // a piece of a password label of the later rules ("heslo", "jelsz", "п", ...)
    kCodeParam = 1ull << 34,   // "code=" or "otp=" (a one-time code in an address)
    kPhrase = 1ull << 35,      // "phrase" or "frase"
    kQuote = 1ull << 36,       // a quotation mark a quoted value may open with
    kLineBreak = 1ull << 37,   // "\n" or "\r"
    kEverySign = (1ull << 38) - 1,
    // The literal signs, all of which a character that folds to an ASCII
    // letter (the Kelvin sign, the long s) can stand in for in a caseless rule.
    kLiteralSigns = (1ull << 25) - 1,
    // Literal signs of the later rules, which a folding character stands in
    // for just the same.
    kMoreLiteralSigns = kOtherPassword | kCodeParam | kPhrase,
};

// Every access-key format of the key rules is at least this long, and made
// only of key text, so each of their matches lies inside one run of it.
constexpr size_t kKeyRunMin = 12;

// The characters the access-key patterns are made of.
bool in_key_text(unsigned char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '.' || c == '/' || c == ':' ||
           c == '+' || c == '=' || c == '%' || c == '~' || c == '$';
}

// The literal signs: each literal is written in small letters.
struct SignLiteral {
    std::string_view text;
    std::uint64_t sign;
};
constexpr SignLiteral kSignLiterals[] = {
    {"pass", kPass | kPasswordWord},
    {"pwd", kPwd},
    {"secret", kSecret},
    {"token", kToken},
    {"key", kKey},
    {"credential", kCredential},
    {"bearer", kBearer},
    {"basic", kBasic},
    {"authorization", kAuthorization},
    {"ngrok", kNgrok},
    {"hook", kHook},
    {"://", kScheme},
    {"cvv", kCvv},
    {"cvc", kCvv},
    {"-----begin ", kBegin},
    {"putty-user-key-file-", kPutty},
    {"sshpass", kSshpass},
    {"</", kClosingTag},
    {"mysql", kMysql},
    {"mariadb", kMysql},
    {"-p", kDashP},
    {"-p'", kDashPQuote},
    {"-p\"", kDashPQuote},
    {"-pass", kFlagWord},
    {"-pwd", kFlagWord},
    {"-secret", kFlagWord},
    {"-token", kFlagWord},
    {"-api", kFlagWord},
    {"-access", kFlagWord},
    {"-private", kFlagWord},
    {"-auth", kFlagWord},
    {"-client", kFlagWord},
    {"-bearer", kFlagWord},
    // The pieces of the spoken and translated password labels.
    {"pw", kPasswordWord},
    {"wort", kPasswordWord},
    {"senord", kPasswordWord},
    {"mot de", kPasswordWord},
    {"contrase", kPasswordWord},
    {"wachtw", kPasswordWord},
    {"adgangs", kPasswordWord},
    {"salasana", kPasswordWord},
    {"senha", kPasswordWord},
    {"has\xc5\x82", kPasswordWord},
    {"has\xc5\x81", kPasswordWord},  // the capital: the label rule ignores case
    {"ssn", kSsnLabel},
    {"social", kSsnLabel},
    // The password labels only the later rules know: Czech, Turkish,
    // Hungarian (ASCII pieces, any case), the first letter of the Russian
    // and of the Turkish word in either case (every case of the rest is
    // then covered), and the Japanese, Chinese and Korean words.
    {"heslo", kOtherPassword},
    {"sifre", kOtherPassword},
    {"parola", kOtherPassword},
    {"jelsz", kOtherPassword},
    {"\xd0\xbf", kOtherPassword},  // п
    {"\xd0\x9f", kOtherPassword},  // П
    {"\xc5\x9f", kOtherPassword},  // ş
    {"\xc5\x9e", kOtherPassword},  // Ş
    {"\xe3\x83\x91\xe3\x82\xb9", kOtherPassword},  // パス
    {"\xe5\xaf\x86\xe7", kOtherPassword},  // 密码, 密碼
    {"\xe5\x8f\xa3\xe4\xbb\xa4", kOtherPassword},  // 口令
    {"\xeb\xb9\x84\xeb\xb0\x80", kOtherPassword},  // 비밀
    {"\xec\x95\x94\xed\x98\xb8", kOtherPassword},  // 암호
    {"code=", kCodeParam},
    {"otp=", kCodeParam},
    {"phrase", kPhrase},
    {"frase", kPhrase},
};

// Literals by their first byte (in small letters).
struct LiteralIndex {
    std::array<std::uint8_t, 256> first{};  // 1 + index of the first literal with that byte; 0 for none
    std::array<std::uint8_t, std::size(kSignLiterals)> next{};  // 1 + index of the next one; 0 at the end
    std::array<std::uint64_t, 256> signs{};  // the signs of the literals with that first byte
};

// Byte classes of the scan.
enum ByteClass : std::uint8_t {
    kKeyText = 1,  // in_key_text
    kBase64 = 2,   // [A-Za-z0-9/+]
    kDigit = 4,
};

// Where a word of a fixed set may begin, with one table test per byte: bit
// h(a, b, c) is set for the first three bytes a, b, c of each word (for a
// word of two bytes, with every third byte). Bytes are compared as x | 0x20,
// which takes each ASCII capital to its small letter (and some other bytes
// onto each other): the test misses no word, ASCII case aside, and what it
// lets through is checked word by word.
class Openings {
public:
    void add(std::string_view w) {
        if (w.size() >= 3) {
            set(w[0], w[1], w[2]);
            return;
        }
        for (int c = 0; c < 256; ++c) set(w[0], w[1], static_cast<char>(c));
    }

    // Calls f(i) for each offset i of `t` where a word may begin.
    template <class F>
    void each(std::string_view t, F&& f) const {
        const size_t n = t.size();
        size_t i = 0;
        for (; i + 4 <= n; ++i)
            if (hit(t.data() + i)) f(i);
        for (; i + 1 < n; ++i) {
            char pad[4] = {};
            std::memcpy(pad, t.data() + i, n - i);
            if (hit(pad)) f(i);
        }
    }

private:
    static constexpr std::uint32_t kFirstThree =
        std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
    // `at` points at four readable bytes, of which the first three count.
    static unsigned hash(const char* at) {
        std::uint32_t x;
        std::memcpy(&x, at, 4);
        return (((x | 0x20202020u) & kFirstThree) * 0x9E3779B1u) >> 16;
    }
    bool hit(const char* at) const {
        const unsigned h = hash(at);
        return (bits_[h / 64] >> (h % 64)) & 1;
    }
    void set(char a, char b, char c) {
        const char four[4] = {a, b, c, 0};
        const unsigned h = hash(four);
        bits_[h / 64] |= 1ull << (h % 64);
    }
    std::array<std::uint64_t, 1024> bits_{};
};

struct ScanTables {
    LiteralIndex literals;
    Openings openings;  // of the literals
    std::array<std::uint8_t, 256> cls{};
    std::array<std::uint8_t, 256> lower{};  // ascii_lower of every byte
};

const ScanTables& scan_tables() {
    static const ScanTables t = [] {
        ScanTables x;
        auto& idx = x.literals;
        for (size_t k = std::size(kSignLiterals); k-- > 0;) {
            const auto text = kSignLiterals[k].text;
            const auto b = static_cast<unsigned char>(text[0]);
            idx.next[k] = idx.first[b];
            idx.first[b] = static_cast<std::uint8_t>(k + 1);
            idx.signs[b] |= kSignLiterals[k].sign;
            x.openings.add(text);
        }
        for (int c = 0; c < 256; ++c) {
            const auto b = static_cast<unsigned char>(c);
            std::uint8_t k = 0;
            if (in_key_text(b)) k |= kKeyText;
            if (is_ascii_alpha(b) || is_ascii_digit(b) || b == '/' || b == '+') k |= kBase64;
            if (is_ascii_digit(b)) k |= kDigit;
            x.cls[b] = k;
            x.lower[b] = static_cast<unsigned char>(ascii_lower(static_cast<char>(b)));
        }
        return x;
    }();
    return t;
}

// Lead bytes of the UTF-8 forms of every decimal digit outside ASCII (they
// lie in U+0660..U+07FF, U+0800..U+1FFF, U+A000..U+AFFF, U+F000..U+FFFF and
// above U+FFFF): the number rules' "\d" matches them too.
bool may_lead_other_digit(unsigned char b) {
    return b == 0xD9 || b == 0xDB || b == 0xDF || b == 0xE0 || b == 0xE1 || b == 0xEA || b == 0xEF || b >= 0xF0;
}

std::uint64_t load8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

// True when one of the eight bytes of `x` is an ASCII digit: a byte of
// x ^ '0'..'0' is below 10 exactly for a digit, and "some byte below 10" is
// the usual borrow test (exact for whether one exists).
bool has_digit8(std::uint64_t x) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const std::uint64_t y = x ^ (kOnes * '0');
    return ((y - kOnes * 10) & ~y & kHigh) != 0;
}

// A run of key text at least kKeyRunMin long: [start, end), and whether it
// holds an ASCII digit.
struct KeyRun {
    size_t start = 0, end = 0;
    bool digit = false;
};

// The runs of key text at least kKeyRunMin long, in order. Bytes up to the
// blank and bytes beyond ASCII are never key text, and they are found eight
// at a time; only a stretch between two of them that is long enough is
// looked at byte by byte.
std::vector<KeyRun> key_runs(std::string_view t) {
    const auto& cls = scan_tables().cls;
    std::vector<KeyRun> out;
    auto runs_in = [&](size_t a, size_t b) {
        if (b - a < kKeyRunMin) return;
        size_t start = a;
        bool digit = false;
        for (size_t i = a; i <= b; ++i) {
            if (i < b) {
                const auto c = cls[static_cast<unsigned char>(t[i])];
                if (c & kKeyText) {
                    digit |= (c & kDigit) != 0;
                    continue;
                }
            }
            if (i - start >= kKeyRunMin) out.push_back({start, i, digit});
            start = i + 1;
            digit = false;
        }
    };
    const size_t n = t.size();
    size_t from = 0;  // where the current stretch began
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t x = load8(t.data() + i);
            // Per byte: the top bit of (x & 0x7F) + 0x5F is set from 0x21 on (no carry between bytes).
            const std::uint64_t m = (~((x & kLow7) + 0x5F5F5F5F5F5F5F5Full) | x) & kHigh;
            if (!m) continue;
            // Stretches between two such bytes of one block are too short:
            // only the first closes a stretch, only the last opens one.
            const size_t first = i + static_cast<size_t>(std::countr_zero(m) / 8);
            if (first - from >= kKeyRunMin) runs_in(from, first);
            from = i + static_cast<size_t>((63 - std::countl_zero(m)) / 8) + 1;
        }
    }
    for (; i < n; ++i) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (b <= 0x20 || b >= 0x80) {
            runs_in(from, i);
            from = i + 1;
        }
    }
    runs_in(from, n);
    return out;
}

// The signs of a text and its long runs of key text.
struct TextScan {
    std::uint64_t signs = 0;
    std::vector<KeyRun> runs;
};

// The signs of `t`: a few passes that each skip what cannot hold their
// signs. Masking replaces spans by bracketed markers next to kept text, so a
// later stage of a text's redaction holds no sign that the text and the
// markers (Redactor's marker signs) did not hold.
TextScan scan_text(std::string_view t) {
    const auto& tables = scan_tables();
    const auto& idx = tables.literals;
    TextScan scan;
    std::uint64_t found = 0;
    const size_t n = t.size();

    // Literals, ASCII case aside.
    tables.openings.each(t, [&](size_t i) {
        const auto lower = tables.lower[static_cast<unsigned char>(t[i])];
        if ((found & idx.signs[lower]) == idx.signs[lower]) return;
        for (unsigned k = idx.first[lower]; k; k = idx.next[k - 1]) {
            const auto& lit = kSignLiterals[k - 1];
            if ((found & lit.sign) == lit.sign || i + lit.text.size() > n) continue;
            size_t j = 1;
            while (j < lit.text.size() && ascii_lower(t[i + j]) == lit.text[j]) ++j;
            if (j == lit.text.size()) found |= lit.sign;
        }
    });

    if (std::memchr(t.data(), '=', n) || std::memchr(t.data(), ':', n)) found |= kAssign;
    // Only the password-label rules want these, and only where a label is.
    if (found & (kPasswordWord | kOtherPassword)) {
        if (std::memchr(t.data(), '\n', n) || std::memchr(t.data(), '\r', n)) found |= kLineBreak;
        if (std::memchr(t.data(), '"', n) || std::memchr(t.data(), '\'', n) || t.find("\u201c") != std::string_view::npos ||
            t.find("\u201e") != std::string_view::npos || t.find("\u00ab") != std::string_view::npos ||
            t.find("\u300c") != std::string_view::npos)
            found |= kQuote;
    }
    for (size_t at = t.find('@'); at != std::string_view::npos; at = t.find('@', at + 1)) {
        if (email_shape_at(t, at)) {
            found |= kEmail;
            break;
        }
    }

    // Bytes beyond ASCII: digits of other scripts, and U+017F (long s) and
    // U+212A (Kelvin sign), which match "s" and "k" in caseless rules.
    bool fold = false;
    for (size_t i = 0; i < n;) {
        if (i + 8 <= n && !(load8(t.data() + i) & 0x8080808080808080ull)) {
            i += 8;
            continue;
        }
        const auto b = static_cast<unsigned char>(t[i]);
        if (b >= 0x80) {
            if (may_lead_other_digit(b)) found |= kOtherDigit;
            if ((b == 0xC5 && i + 1 < n && static_cast<unsigned char>(t[i + 1]) == 0xBF) ||
                (b == 0xE2 && i + 2 < n && static_cast<unsigned char>(t[i + 1]) == 0x84 &&
                 static_cast<unsigned char>(t[i + 2]) == 0xAA))
                fold = true;
            if (fold && (found & kOtherDigit)) break;
        }
        ++i;
    }

    // Shapes of numbers. digit_run counts the digits right before a byte;
    // card_digits the digits of a number whose digits stand at most one
    // blank or hyphen apart. Eight bytes without a digit end both counts
    // and hold none of these shapes, so they are skipped whole.
    size_t digit_run = 0, card_digits = 0;
    auto numbers = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const auto b = static_cast<unsigned char>(t[i]);
            if (is_ascii_digit(b)) {
                if (digit_run == 1 && i >= 3 && is_ascii_alpha(static_cast<unsigned char>(t[i - 2])) &&
                    is_ascii_alpha(static_cast<unsigned char>(t[i - 3])))
                    found |= kLettersDigits;
                ++digit_run;
                if (++card_digits == 13) found |= kCardRun;
                continue;
            }
            if ((b != ' ' && b != '-') || digit_run == 0) card_digits = 0;
            if (b == '-' && digit_run >= 3 && i + 3 < n && is_ascii_digit(static_cast<unsigned char>(t[i + 1])) &&
                is_ascii_digit(static_cast<unsigned char>(t[i + 2])) && t[i + 3] == '-')
                found |= kSsnShape;
            if (b == '.' && digit_run >= 4 && i + 1 < n && is_ascii_digit(static_cast<unsigned char>(t[i + 1])))
                found |= kDottedDigits;
            digit_run = 0;
        }
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (!has_digit8(load8(t.data() + i))) {
            digit_run = card_digits = 0;
            continue;
        }
        numbers(i, i + 8);
    }
    numbers(i, n);

    // Runs of key text; among them, a run of exactly 40 characters of the
    // base-64 alphabet (such a run lies inside a run of key text).
    scan.runs = key_runs(t);
    if (!scan.runs.empty()) found |= kKeyRun;
    for (const auto& run : scan.runs) {
        if (run.end - run.start < 40) continue;
        size_t b64 = 0;
        for (size_t k = run.start; k <= run.end && !(found & kRun40); ++k) {
            if (k < run.end && (tables.cls[static_cast<unsigned char>(t[k])] & kBase64)) {
                ++b64;
                continue;
            }
            if (b64 == 40) found |= kRun40;
            b64 = 0;
        }
        if (found & kRun40) break;
    }

    if (fold) found |= kLiteralSigns | kMoreLiteralSigns | kQuote | kLineBreak | kFold;
    scan.signs = found;
    return scan;
}

std::uint64_t scan_signs(std::string_view t) { return scan_text(t).signs; }

// Expands "${name}" from the match's groups; every other character is literal.
std::string expand(const Regex& re, const RegexMatch& m, std::string_view text, std::string_view tmpl) {
    if (tmpl.find('$') == std::string_view::npos) return std::string(tmpl);
    std::string out;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            size_t close = tmpl.find('}', i + 2);
            if (close != std::string_view::npos) {
                out.append(named(re, m, text, tmpl.substr(i + 2, close - i - 2)));
                i = close;
                continue;
            }
        }
        out += tmpl[i];
    }
    return out;
}

// The text rules in order of application.
struct RuleSpec {
    const char* pattern;
    const char* replacement;
    RuleCheck check;
    // Signs (any one of them) the rule cannot match without; 0 for none.
    std::uint64_t needs = 0;
    // A second set of signs, one of which must be there too; 0 for none.
    std::uint64_t also = 0;
    // The stretches the rule's matches lie in, and the signs that make it
    // search the whole text after all (see RedactionRule).
    AnchorWindows windows = nullptr;
    std::uint64_t windows_miss = 0;
    // The places the rule's matches begin at, and the signs that make it
    // search the whole text after all (see RedactionRule).
    MatchStarts starts = nullptr;
    std::uint64_t starts_miss = 0;
};

bool is_alnum_byte(char c) {
    return is_ascii_alpha(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c));
}

// Stretches closer than this are searched as one: each search has a fixed
// cost, and text between stretches holds no match start, so searching it too
// changes no result.
constexpr size_t kWindowGap = 16;

// Stretches in order of their starts, each widened to whole characters at
// its end, merged where they overlap or lie less than kWindowGap apart.
std::vector<std::pair<size_t, size_t>> merged(std::vector<std::pair<size_t, size_t>> w, std::string_view t) {
    if (!std::is_sorted(w.begin(), w.end())) std::sort(w.begin(), w.end());
    std::vector<std::pair<size_t, size_t>> out;
    for (auto [a, b] : w) {
        b = std::min(b, t.size());
        while (b < t.size() && (static_cast<unsigned char>(t[b]) & 0xC0) == 0x80) ++b;
        if (!out.empty() && a <= out.back().second + kWindowGap)
            out.back().second = std::max(out.back().second, b);
        else
            out.emplace_back(a, b);
    }
    return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where the rule for a password in a URL's user information can match: a
// match holds "://", the scheme's characters right before it, then up to the
// next ':' the user, then up to the next '@' the password. Each stretch runs
// from the start of the scheme's characters to the character that ends the
// password (any stop of the pattern's "[^\s...]" runs lies no later: they
// also stop at spaces beyond ASCII, where the match then fails).
std::vector<std::pair<size_t, size_t>> url_userinfo_windows(std::string_view t) {
    std::vector<std::pair<size_t, size_t>> w;
    auto scheme_byte = [](char c) { return is_alnum_byte(c) || c == '+' || c == '.' || c == '-'; };
    for (size_t s = t.find("://"); s != std::string_view::npos; s = t.find("://", s + 1)) {
        size_t a = s;
        while (a > 0 && scheme_byte(t[a - 1])) --a;
        size_t e = s + 3;
        while (e < t.size() && !is_ascii_space(t[e]) && t[e] != ':' && t[e] != '/' && t[e] != '@') ++e;
        if (e < t.size() && t[e] == ':') {
            ++e;
            while (e < t.size() && !is_ascii_space(t[e]) && t[e] != '@' && t[e] != '/' && t[e] != '[') ++e;
        }
        w.emplace_back(a, e + 1);
    }
    return merged(std::move(w), t);
}

// Where the address-and-password rule can match: around each '@', from the
// start of the address's local part (characters of "[A-Za-z0-9._%+-]") over
// the host name (which ends where its characters end: no separator is one of
// them), every separator character and the value after them, to the first
// character that ends a value.
std::vector<std::pair<size_t, size_t>> email_pair_windows(std::string_view t) {
    std::vector<std::pair<size_t, size_t>> w;
    auto local_byte = [](char c) { return is_alnum_byte(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; };
    auto host_byte = [](char c) { return is_alnum_byte(c) || c == '.' || c == '-'; };
    auto ends_value = [](char c) {
        return is_ascii_space(c) || c == '"' || c == '\'' || c == '`' || c == '[' || c == ']' || c == '{' ||
               c == '}' || c == '(' || c == ')' || c == '<' || c == '>' || c == ',' || c == ';';
    };
    for (size_t at = t.find('@'); at != std::string_view::npos; at = t.find('@', at + 1)) {
        size_t a = at;
        while (a > 0 && local_byte(t[a - 1])) --a;
        size_t e = at + 1;
        while (e < t.size() && host_byte(t[e])) ++e;
        while (e < t.size() && (t[e] == ' ' || t[e] == '\t' || t[e] == '/' || t[e] == '|' || t[e] == ':')) ++e;
        while (e < t.size() && !ends_value(t[e])) ++e;
        w.emplace_back(a, e + 1);
    }
    return merged(std::move(w), t);
}

// Where the social-security-number rule can match when every digit of the
// text is an ASCII one: "ddd-dd-dddd" is fixed in length, so each match is
// the eleven characters around a hyphen with three digits before it and two
// digits and a hyphen after it.
std::vector<std::pair<size_t, size_t>> ssn_shape_windows(std::string_view t) {
    std::vector<std::pair<size_t, size_t>> w;
    auto digit = [&](size_t i) { return i < t.size() && is_ascii_digit(static_cast<unsigned char>(t[i])); };
    for (size_t h = t.find('-'); h != std::string_view::npos; h = t.find('-', h + 1))
        if (h >= 3 && digit(h - 3) && digit(h - 2) && digit(h - 1) && digit(h + 1) && digit(h + 2) &&
            h + 3 < t.size() && t[h + 3] == '-')
            w.emplace_back(h - 3, h + 8);
    return merged(std::move(w), t);
}

// The labels some rules begin at, by the rule they serve. Each is written
// in small letters and found ASCII case aside; a byte beyond ASCII must
// match exactly, so each case of such a letter is listed.
enum LabelGroup : std::uint8_t {
    // The spoken and translated password labels (the look-behind before
    // them reads no further back); those that only extend another ("passwd",
    // "pwd", "lösenordet", "contraseña", ...) begin with it.
    kSpokenLabel,
    // The Bearer or Basic rule: its optional header label, or the scheme.
    kBearerLabel,
    kAuthorizationLabel,
    // The webhook rule: the host names of the services ("hooks.slack.com",
    // "discord.com", ".webhook.office.com", "hooks.zapier.com", "hook.<region>.make.com").
    kWebhookLabel,
    // The MySQL and MariaDB client rule: the client's name.
    kMysqlLabel,
    kCardCodeLabel,
    // The labelled social-security-number rule.
    kSsnNumberLabel,
    // The later password-label rules: the spoken labels and those of more
    // languages. Bytes beyond ASCII are compared exactly, so each case of
    // such a letter is listed; the Russian and Turkish words are found by
    // their first letter alone, which finds them in every case.
    kSecretLabel,
    kLabelGroups,
};

struct LabelWord {
    std::string_view word;
    LabelGroup group;
};

constexpr LabelWord kLabelWords[] = {
    {"pass", kSpokenLabel},
    {"pw", kSpokenLabel},
    {"kennwort", kSpokenLabel},
    {"l\xc3\xb6senord", kSpokenLabel},
    {"l\xc3\x96senord", kSpokenLabel},
    {"mot", kSpokenLabel},
    {"contrase", kSpokenLabel},
    {"wachtwoord", kSpokenLabel},
    {"adgangskode", kSpokenLabel},
    {"salasana", kSpokenLabel},
    {"senha", kSpokenLabel},
    {"has\xc5\x82", kSpokenLabel},
    {"has\xc5\x81", kSpokenLabel},
    {"authorization", kBearerLabel},
    {"bearer", kBearerLabel},
    {"basic", kBearerLabel},
    {"proxy-authorization", kAuthorizationLabel},
    {"authorization", kAuthorizationLabel},
    {"hook", kWebhookLabel},
    {"discord", kWebhookLabel},
    {".webhook", kWebhookLabel},
    {"mysql", kMysqlLabel},
    {"mariadb", kMysqlLabel},
    {"cvv", kCardCodeLabel},
    {"cvc", kCardCodeLabel},
    {"ssn", kSsnNumberLabel},
    {"social", kSsnNumberLabel},
    {"pass", kSecretLabel},
    {"pw", kSecretLabel},
    {"kennwort", kSecretLabel},
    {"l\xc3\xb6senord", kSecretLabel},
    {"l\xc3\x96senord", kSecretLabel},
    {"mot", kSecretLabel},
    {"contrase", kSecretLabel},
    {"wachtwoord", kSecretLabel},
    {"adgangskode", kSecretLabel},
    {"salasana", kSecretLabel},
    {"senha", kSecretLabel},
    {"has\xc5\x82", kSecretLabel},
    {"has\xc5\x81", kSecretLabel},
    {"heslo", kSecretLabel},
    {"sifre", kSecretLabel},
    {"parola", kSecretLabel},
    {"jelsz", kSecretLabel},
    {"\xd0\xbf", kSecretLabel},  // п
    {"\xd0\x9f", kSecretLabel},  // П
    {"\xc5\x9f", kSecretLabel},  // ş
    {"\xc5\x9e", kSecretLabel},  // Ş
    {"\xe3\x83\x91\xe3\x82\xb9", kSecretLabel},  // パス
    {"\xe5\xaf\x86\xe7", kSecretLabel},  // 密码, 密碼
    {"\xe5\x8f\xa3\xe4\xbb\xa4", kSecretLabel},  // 口令
    {"\xeb\xb9\x84\xeb\xb0\x80", kSecretLabel},  // 비밀
    {"\xec\x95\x94\xed\x98\xb8", kSecretLabel},  // 암호
};

using LabelPlaces = std::array<std::vector<size_t>, kLabelGroups>;

constexpr size_t kLongestLabel = [] {
    size_t n = 0;
    for (const auto& w : kLabelWords) n = std::max(n, w.word.size());
    return n;
}();

// Where each group's labels begin in `t` at or after `from`, in order, found
// in one pass; a label may run past `to` but begins before it.
LabelPlaces label_places(std::string_view t, size_t from = 0, size_t to = std::string_view::npos) {
    struct Index {
        Openings openings;
        // The labels by their first byte: 1 + index of the first, then of the next.
        std::array<std::uint8_t, 256> first{};
        std::array<std::uint8_t, std::size(kLabelWords)> next{};
    };
    static const Index idx = [] {
        Index x;
        for (size_t k = std::size(kLabelWords); k-- > 0;) {
            x.openings.add(kLabelWords[k].word);
            const auto b = static_cast<unsigned char>(kLabelWords[k].word[0]);
            x.next[k] = x.first[b];
            x.first[b] = static_cast<std::uint8_t>(k + 1);
        }
        return x;
    }();
    const auto& lower = scan_tables().lower;
    LabelPlaces out;
    to = std::min(to, t.size());
    if (from >= to) return out;
    // Bytes from `from` up to the end of the longest label that begins before `to`.
    const std::string_view part = t.substr(from, to - from + kLongestLabel - 1);
    idx.openings.each(part, [&](size_t i) {
        if (i >= to - from) return;
        unsigned given = 0;  // the groups that have this place already
        for (unsigned k = idx.first[lower[static_cast<unsigned char>(part[i])]]; k; k = idx.next[k - 1]) {
            const auto& w = kLabelWords[k - 1];
            if ((given >> w.group) & 1 || i + w.word.size() > part.size()) continue;
            size_t j = 1;
            while (j < w.word.size() &&
                   lower[static_cast<unsigned char>(part[i + j])] == static_cast<unsigned char>(w.word[j]))
                ++j;
            if (j < w.word.size()) continue;
            out[w.group].push_back(from + i);
            given |= 1u << w.group;
        }
    });
    return out;
}

template <LabelGroup G>
std::vector<size_t> label_starts(std::string_view t) {
    return std::move(label_places(t)[G]);
}

// The group whose label_starts `f` is, or kLabelGroups: a redaction finds
// the places of every group in one pass and keeps them until its text changes.
LabelGroup label_group_of(MatchStarts f) {
    static constexpr MatchStarts kEach[] = {&label_starts<kSpokenLabel>,  &label_starts<kBearerLabel>,
                                            &label_starts<kAuthorizationLabel>, &label_starts<kWebhookLabel>,
                                            &label_starts<kMysqlLabel>, &label_starts<kCardCodeLabel>,
                                            &label_starts<kSsnNumberLabel>, &label_starts<kSecretLabel>};
    static_assert(std::size(kEach) == kLabelGroups);
    for (size_t g = 0; g < std::size(kEach); ++g)
        if (kEach[g] == f) return static_cast<LabelGroup>(g);
    return kLabelGroups;
}

// Where the labelled social-security-number rule can match when every
// letter and digit of the text is an ASCII one: from each "ssn" or "social"
// (any case, at `labels`) over the characters its label can hold ("social
// security number is: " and the like) to the at most eleven digits, blanks
// and hyphens of the number.
std::vector<std::pair<size_t, size_t>> ssn_label_windows_at(std::string_view t, const std::vector<size_t>& labels) {
    std::vector<std::pair<size_t, size_t>> w;
    auto label_byte = [](char c) {
        return is_ascii_alpha(static_cast<unsigned char>(c)) || c == '.' || c == '#' || c == ':' || c == '=' ||
               c == ' ' || c == '\t';
    };
    size_t e = 0;  // where the stretch of label characters last looked at ends
    for (size_t i : labels) {
        // A label inside that stretch ends where it ends.
        if (i >= e) {
            e = i;
            while (e < t.size() && label_byte(t[e])) ++e;
        }
        w.emplace_back(i, e + 11);
    }
    return merged(std::move(w), t);
}

std::vector<std::pair<size_t, size_t>> ssn_label_windows(std::string_view t) {
    return ssn_label_windows_at(t, label_places(t)[kSsnNumberLabel]);
}

// Where either IBAN rule can begin: two ASCII letters and two ASCII digits
// with no ASCII letter, digit or "_" before them. (The capital-letter rule's
// "\d" also takes digits of other scripts: it searches the whole text when
// the text may hold one.)
std::vector<size_t> iban_starts(std::string_view t) {
    std::vector<size_t> out;
    const size_t n = t.size();
    for (size_t i = 2; i + 1 < n; ++i) {
        if (i + 8 <= n && !has_digit8(load8(t.data() + i))) {
            i += 7;
            continue;
        }
        if (!is_ascii_digit(static_cast<unsigned char>(t[i]))) continue;
        if (is_ascii_digit(static_cast<unsigned char>(t[i + 1])) && is_ascii_alpha(static_cast<unsigned char>(t[i - 1])) &&
            is_ascii_alpha(static_cast<unsigned char>(t[i - 2])) && (i == 2 || !is_word_byte(t[i - 3])))
            out.push_back(i - 2);
    }
    return out;
}

const RuleSpec kLabelRules[] = {
    {R"re((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?:.*?-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|(?:[ \t]*\r?\n[A-Za-z][A-Za-z0-9-]*:[^\r\n]*)*[ \t\r\n]*[A-Za-z0-9+/=]{20,}(?:[ \t]*\r?\n[ \t]*[A-Za-z0-9+/=]+(?=[ \t]*(?:\r?\n|\z))|[ \t]+[A-Za-z0-9+/=]{20,})*))re",
     "[redacted private key]", nullptr, kBegin},
    {R"re((?i)(?P<head>(?-u:\b)(?:[a-z0-9]+[_.-])*(?:passw(?:or)?d|pwd|passphrase|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|auth[_-]?key|account[_-]?key|shared[_-]?access[_-]?key|client[_-]?secret|credentials?)s?(?:[_.-][a-z0-9]+)*["']?[ \t]*[=:][ \t]*["']?)(?P<val>[^\s"'`\[\]{}()<>,;]{6,}))re",
     "${head}[redacted]", secret_value_check, kPass | kPwd | kSecret | kToken | kKey | kCredential, kAssign},
    {R"re((?i)(?P<head>(?:^|[\s])--?(?:passw(?:or)?d|pwd|passphrase|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|auth[_-]?token|auth[_-]?key|client[_-]?secret|bearer)(?:[ \t]+|[ \t]*=[ \t]*)["']?)(?P<val>[^\s"'`\[\]{}()<>,;]{8,}))re",
     "${head}[redacted]", secret_value_check, kFlagWord},
    {R"re((?i)(?P<head>(?-u:\b)(?P<label>authorization[ \t]*:[ \t]*)?(?:bearer|basic)[ \t]+)(?P<val>[A-Za-z0-9._~+/=-]{20,}))re",
     "${head}[redacted]", bearer_value_check, kBearer | kBasic, 0, nullptr, 0, label_starts<kBearerLabel>, kFold},
    {R"re((?i)(?P<head>(?-u:\b)(?:proxy-)?authorization["']?[ \t]*[:=][ \t]*["']?(?:[a-z][a-z0-9_-]*[ \t]+)?)(?P<val>[A-Za-z0-9._~+/=:-]{16,}))re",
     "${head}[redacted]", header_value_check, kAuthorization, 0, nullptr, 0, label_starts<kAuthorizationLabel>, kFold},
    {R"re((?P<head>(?-u:\b)ngrok(?:[ \t]+config)?[ \t]+(?:add-)?authtoken[ \t]+["']?)[A-Za-z0-9_]{30,})re",
     "${head}[redacted]", nullptr, kNgrok},
    {R"re((?P<head>(?:hooks\.slack\.com/(?:services|workflows|triggers)|discord(?:app)?\.com/api/webhooks/[0-9]+|\.webhook\.office\.com/webhookb2|hooks\.zapier\.com/hooks/catch/[0-9]+|hook\.[a-z0-9]+\.make\.com)/)[A-Za-z0-9_@/-]{6,})re",
     "${head}[redacted]", nullptr, kHook, 0, nullptr, 0, label_starts<kWebhookLabel>},
    {R"re((?P<head>(?-u:\b)[a-zA-Z][a-zA-Z0-9+.-]*://[^\s:/@]*:)[^\s@/\[]+@)re", "${head}[redacted]@", nullptr, kScheme, 0, url_userinfo_windows},
};

// Where an AWS access key id begins: "AKIA", "ASIA", "ABIA" or "ACCA" with
// no letter or digit before it.
std::vector<size_t> aws_id_starts(std::string_view t) {
    std::vector<size_t> out;
    for (size_t i = t.find('A'); i != std::string_view::npos && i + 4 <= t.size(); i = t.find('A', i + 1)) {
        const std::string_view four = t.substr(i, 4);
        if (four != "AKIA" && four != "ASIA" && four != "ABIA" && four != "ACCA") continue;
        if (i > 0 && (is_ascii_alpha(static_cast<unsigned char>(t[i - 1])) || is_ascii_digit(static_cast<unsigned char>(t[i - 1]))))
            continue;
        out.push_back(i);
    }
    return out;
}

// The secret beside its key id has both cases, as a random key has; a
// 40-letter word in one case is not one.
bool paired_secret_check(const Regex& re, const RegexMatch& m, std::string_view text) {
    bool upper = false, lower = false;
    for (unsigned char c : named(re, m, text, "val")) {
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
    }
    return upper && lower;
}

// True when the line of `text` around [at, end) holds an AWS key id
// outside that span.
bool line_holds_aws_id(std::string_view text, size_t at, size_t end) {
    const size_t nl = text.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t line_start = (nl == std::string_view::npos || nl >= at) ? 0 : nl + 1;
    size_t line_end = text.find('\n', end);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    for (size_t i : aws_id_starts(line)) {
        const size_t id_at = line_start + i;
        if (id_at + 20 > line_end) continue;
        bool shape = true;
        for (size_t k = id_at + 4; k < id_at + 20 && shape; ++k)
            shape = is_ascii_digit(static_cast<unsigned char>(text[k])) || (text[k] >= 'A' && text[k] <= 'Z');
        if (!shape) continue;
        if (id_at + 20 < line_end && is_alnum_byte(text[id_at + 20])) continue;
        if (id_at + 20 <= at || id_at >= end) return true;
    }
    return false;
}

// A secret access key anywhere on its key id's line, in whatever words,
// quotes or arrows lie between them: both cases, as a random key has.
bool same_line_secret_check(const Regex&, const RegexMatch& m, std::string_view text) {
    bool upper = false, lower = false;
    for (unsigned char c : m.group(text)) {
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
    }
    return upper && lower && line_holds_aws_id(text, m.start(), m.end());
}

// An AWS key id and its secret access key written side by side on one line
// ("AKIA... wJalr...", "AKIA...,wJalr...", "AKIA.../wJalr..."): the secret is
// masked with the id, even one without digits or followed by "=", which the
// bare-key rule leaves; so is a secret further along the id's line or before
// it ("AKIA... - wJalr...", "\"AKIA...\", \"wJalr...\""). Runs before the
// vendor rule masks the id.
const RuleSpec kPairedKeyRules[] = {
    {R"re((?P<head>(?:AKIA|ASIA|ABIA|ACCA)[0-9A-Z]{16}(?:[ \t]*[,;:|/=][ \t]*|[ \t]+))(?P<val>[A-Za-z0-9/+]{40})(?![A-Za-z0-9/+]))re",
     "${head}[redacted secret]", paired_secret_check, kKeyRun, 0, nullptr, 0, aws_id_starts},
    {R"re((?<![A-Za-z0-9/+=])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=]))re", "[redacted secret]", same_line_secret_check,
     kRun40},
};

// An Okta API token after its scheme word, with or without the
// "Authorization:" header name before it ("SSWS 00QCjAl4MlV-WPXM-...").
const RuleSpec kSchemeTokenRules[] = {
    {R"re((?P<head>(?<![A-Za-z0-9_-])(?i:ssws)[ \t]+)(?P<val>[A-Za-z0-9_-]{20,}))re", "${head}[redacted]", nullptr,
     kKeyRun},
};

// Password labels of more languages (Spanish, European Portuguese,
// Catalan, Galician, Basque, Slovene, Croatian and Serbian, Romanian,
// Latvian, Estonian, Lithuanian, Bulgarian, Greek, Arabic, Persian, Hebrew,
// Vietnamese, Indonesian and Malay, Hindi, Bengali, Thai, Icelandic,
// Albanian, Swahili) and of a network's key. Atomic, as the later labels.
#define TW_MORE_LABELS                                                                                              \
    "(?>clave|parola|palavra[ \\t-]passe|contrasenya|contrasinal|pasahitza|geslo|lozink[aeu]|лозинк[аеу]|parol[ăe]|" \
    "parool|slapta[žz]od(?:is|į|žio)|парол[аеи]|κωδικ(?:ός|ό|ού)[ \\t]+πρόσβασης|συνθηματικ[όή]|"                 \
    "كلمة[ \\t]+(?:المرور|السر)|رمز[ \\t]+(?:عبور|المرور)|סיסמ[הא]|m[ậa]t[ \\t]+kh[ẩa]u|kata[ \\t]+(?:sandi|laluan)|" \
    "पासवर्ड|পাসওয়ার্ড|รหัสผ่าน|lykilor[ðd]|fjal[ëe]kalim(?:i)?|nenosiri|"                                          \
    "(?:wi-?fi|wlan|wpa2?|wireless|network)[ \\t-]*(?:key|schlüssel|clave))"
// Every password label: those of the later rules and the ones above.
#define TW_ALL_LABELS                                                                                             \
    "(?>password|passwd|passphrase|passcode|passwort|kennwort|lösenord(?:et)?|mot[ \\t]+de[ \\t]+passe|contraseña|" \
    "contrasena|wachtwoord|passord(?:et)?|adgangskode(?:n)?|salasana|senha|hasło|pwd|heslo|"                     \
    "(?:şifre|şİfre|sifre)(?:niz|m|n)?|jelsz(?:ó|ava[md]?)|пароль|парол[аеи]|パスワード|密[码碼]|口令|비밀번호|암호|" \
    "clave|palavra[ \\t-]passe|contrasenya|contrasinal|pasahitza|geslo|lozink[aeu]|лозинк[аеу]|parol[ăe]|"      \
    "parool|slapta[žz]od(?:is|į|žio)|κωδικ(?:ός|ό|ού)[ \\t]+πρόσβασης|συνθηματικ[όή]|"                          \
    "كلمة[ \\t]+(?:المرور|السر)|رمز[ \\t]+(?:عبور|المرور)|סיסמ[הא]|m[ậa]t[ \\t]+kh[ẩa]u|kata[ \\t]+(?:sandi|laluan)|" \
    "पासवर्ड|পাসওয়ার্ড|รหัสผ่าน|lykilor[ðd]|fjal[ëe]kalim(?:i)?|nenosiri|"                                          \
    "(?:wi-?fi|wlan|wpa2?|wireless|network)[ \\t-]*(?:key|schlüssel|clave))"
#define TW_MORE_CONNECTORS "(?:is|was|es|est|este|é|è|je|jest|є|είναι|là|adalah|ialah|ist|är|er|on)"
#define TW_MORE_VALUE "[^\\s\"'`\\[\\]{}()<>,;，。、；：」』“”]"
// A value of several words, to the end of its line (a word that ends in a
// colon begins another field).
#define TW_WORDS_VALUE "(?P<val>" TW_MORE_VALUE "{2,}(?:[ \\t]+(?![^\\s]*[:=：])" TW_MORE_VALUE "+)*)"
// What may stand between a label and its colon: a preposition and a few
// words ("Password for the guest Wi-Fi:", "Пароль від Wi-Fi:"), or the name
// of the network ("Kata sandi wifi:").
#define TW_BETWEEN                                                                                                \
    "(?:[ \\t]+(?:for|of|to|on|at|für|fürs|zum|zur|vom|des|du|de|del|della|di|da|do|dos|das|per|pour|para|voor|"  \
    "van|för|til|på|na|za|dla|pro|для|від|до|от|з|к|на|του|της|wi-?fi|wlan|router|network|netzwerk|red|réseau|"     \
    "rede|mạng)(?:[ \\t]+[^\\s:=：\\[]{1,30}){0,3})"

// Labels and command lines the rules after these do not know, applied
// before them so that they see the text as written: the password labels of
// more languages, with words between label and colon and values of several
// words; command-line and environment secrets; signed addresses; PINs,
// one-time codes, recovery phrases and backup codes.
const RuleSpec kLanguageAndCommandRules[] = {
    // "Password for the guest Wi-Fi: Guest2024net", "Пароль від Wi-Fi: ...".
    {"(?i)(?P<head>(?<![A-Za-z0-9<:/])(?P<label>" TW_ALL_LABELS ")" TW_BETWEEN "[ \\t]*(?P<sep>[:=：])[ \\t]*[\"'“«]?)"
     TW_WORDS_VALUE,
     "${head}[redacted]", language_label_check},
    // "Clave: Pino2024!", "Lozinka je Split2024q", "Mật khẩu: ...", values of
    // several words after a colon.
    {"(?i)(?P<head>(?<![A-Za-z0-9<:/])(?P<label>" TW_MORE_LABELS ")(?:[ \\t]+" TW_MORE_CONNECTORS
     ")?(?:[ \\t]*(?P<sep>[:=：])[ \\t]*|[ \\t]+)[\"'“«]?)" TW_WORDS_VALUE,
     "${head}[redacted]", language_label_check},
    // curl -u user:password, wget --user, and the like.
    {"(?P<head>(?<![A-Za-z0-9_])(?:curl|wget|xh|https?|lftp|ftp)(?![A-Za-z0-9_])[^\\r\\n]*?[ \\t](?:-u|--user|--proxy-user|-U)(?:[ \\t]+|=)?[\"']?[^\\s:\"'\\[]*:)"
     "(?P<val>[^\\s\"'\\[]+)",
     "${head}[redacted]", command_value_check},
    // docker login -p password, podman, helm, az and the like.
    {"(?P<head>(?<![A-Za-z0-9_])(?:docker|podman|nerdctl|buildah|skopeo|helm|oras|crane|az|cf|oc)(?![A-Za-z0-9_])[^\\r\\n]*?[ \\t](?:-p|--password)(?:[ \\t]+|=))"
     "(?P<val>[^\\s'\"\\[]+)",
     "${head}[redacted]", command_value_check},
    // --db-password value, --admin-token=value: an option whose name ends in
    // a secret's name.
    {"(?i)(?P<head>(?:^|[\\s])--?[a-z0-9]+(?:[-_][a-z0-9]+)*[-_](?:password|passwd|pass|pwd|secret|token|api-?key)(?:[ \\t]+|[ \\t]*=[ \\t]*)[\"']?)"
     "(?P<val>[^\\s\"'`\\[\\]{}()<>,;]{4,})",
     "${head}[redacted]", command_value_check},
    // PGPASSWORD=value, GITHUBTOKEN=value: a variable whose name ends in a
    // secret's name without a separator (with one, the key-and-value rule
    // has it).
    {"(?P<head>(?<![A-Za-z0-9_])[A-Z][A-Z0-9]+(?:PASSWORD|PASSWD|SECRET|TOKEN)[ \\t]*=[ \\t]*[\"']?)(?P<val>[^\\s\"'`\\[\\]{}()<>,;]+)",
     "${head}[redacted]", command_value_check},
    // smbclient -U user%password.
    {"(?P<head>(?<![A-Za-z0-9_])(?:smbclient|rpcclient|smbmap|smbget|mount\\.cifs)(?![A-Za-z0-9_])[^\\r\\n]*?(?:-U|--user)[ \\t=]*[\"']?[^\\s%\"'\\[]+%)"
     "(?P<val>[^\\s\"'\\[]+)",
     "${head}[redacted]", command_value_check},
    // redis-cli -a password.
    {"(?P<head>(?<![A-Za-z0-9_])redis-cli(?![A-Za-z0-9_])[^\\r\\n]*?[ \\t](?:-a|--pass)[ \\t]+)(?P<val>[^\\s'\"\\[]+)",
     "${head}[redacted]", command_value_check},
    // The signature and credentials of a signed address (Azure SAS, S3 and
    // Cloud Storage, CloudFront) and secret parameters of any address.
    {"(?i)(?P<head>[?&;](?:sig|signature|x-amz-signature|x-amz-security-token|x-amz-credential|x-goog-signature|"
     "x-goog-credential|access_token|refresh_token|id_token|token|api_key|apikey|client_secret|secret|password|"
     "passwd|pwd|jwt|session_?id|sid)=)(?P<val>[^\\s&#\"'<>\\[\\]]{4,})",
     "${head}[redacted]", nullptr},
    // "PIN: 7294", "Your card PIN is 8812", "PUK 12345678".
    {"(?i)(?P<head>(?<![A-Za-z0-9_])(?:pin|puk|pin[ -]?code|pin[ -]?kod|pin[ -]?nummer|passcode)(?:[ \\t]+(?:is|ist|est|es|är|er))?[ \\t]*[:=#]?[ \\t]*)"
     "\\d{4,8}(?![0-9])",
     "${head}[redacted]", nullptr},
    // "Your verification code is 482913", "Security code: 551204".
    {"(?i)(?P<head>(?<![A-Za-z0-9_])(?:(?:verification|security|confirmation|login|sign-?in|one-?time|access|authentication|auth|"
     "2fa|mfa|otp|sms)[ \\t]+code|otp|one-?time[ \\t]+pass(?:word|code)|bestätigungscode|verifizierungscode|sicherheitscode|"
     "code[ \\t]+de[ \\t]+(?:vérification|verificación|confirmación|sécurité))(?:[ \\t]+(?:is|ist|est|es|är|er))?[ \\t]*[:=#]?[ \\t]*)"
     "(?:\\d{4,8}|\\d{3}[ -]\\d{3})(?![0-9])",
     "${head}[redacted]", nullptr},
    // "Recovery phrase: abandon ability ...": twelve to twenty-four words.
    {"(?i)(?P<head>(?<![A-Za-z0-9_])(?:(?:secret[ \\t]+)?recovery[ \\t]+(?:phrase|words)|seed[ \\t]+(?:phrase|words)|"
     "mnemonic(?:[ \\t]+phrase)?|wallet[ \\t]+words|backup[ \\t]+phrase)[ \\t]*[:=][ \\t]*)"
     "(?-i:[a-z]{3,8})(?:[ \\t]+(?-i:[a-z]{3,8})){11,23}(?![A-Za-z])",
     "${head}[redacted]", nullptr},
    // "Backup codes: 4821-9932 1120-5543 ...", on its line or the next.
    {"(?i)(?P<head>(?<![A-Za-z0-9_])(?:backup|recovery|emergency|scratch)[ \\t]+codes?[ \\t]*[:=]?[ \\t]*(?:\\r?\\n[ \\t]*)?)"
     "(?P<val>(?=[A-Za-z]{0,4}[0-9])[A-Za-z0-9]{4,5}[ -]?[A-Za-z0-9]{3,5}(?:[ \\t,;]*(?:\\r?\\n[ \\t]*)?(?=[A-Za-z]{0,4}[0-9])[A-Za-z0-9]{4,5}[ -]?[A-Za-z0-9]{3,5})*)(?![A-Za-z0-9])",
     "${head}[redacted]", code_list_check},
};

// The rest of a value of several words after a password label and its
// colon, where a rule before took only its first word ("Wi-Fi password:
// purple monkey dishwasher").
const RuleSpec kWholeValueRules[] = {
    {"(?i)(?P<head>(?<![A-Za-z0-9<:/])" TW_ALL_LABELS "[^\\r\\n:=：]{0,40}?[ \\t]*[:：][ \\t]*[\"'“«]?\\[redacted\\])"
     "(?:[ \\t]+(?![^\\s]*[:=：])[^\\s\\[]+)+",
     "${head}", nullptr},
};

#undef TW_MORE_LABELS
#undef TW_ALL_LABELS
#undef TW_MORE_CONNECTORS
#undef TW_MORE_VALUE
#undef TW_WORDS_VALUE
#undef TW_BETWEEN

// Secrets written in ways the label rules above do not know, applied after
// them: key files, markup, command lines, spoken and translated labels and
// address-and-password pairs. Each keeps its label and masks the value.
const RuleSpec kMoreLabelRules[] = {
    // A PuTTY key file: the header line and every "Name: value" or base-64
    // line after it, up to and including the MAC line.
    {R"re(PuTTY-User-Key-File-[0-9]+:[^\r\n]*(?:\r?\n(?!Private-(?:MAC|Hash):)(?:[A-Za-z][A-Za-z0-9-]*:[^\r\n]*|[A-Za-z0-9+/=]+))*+(?:\r?\nPrivate-(?:MAC|Hash):[^\r\n]*)?)re",
     "[redacted private key]", nullptr, kPutty},
    // <password>...</password> and the like, with or without a namespace.
    {R"re((?i)(?P<head><(?:[a-z0-9_.-]+:)?(?:[a-z0-9]+[_.-])*(?:passw(?:or)?d|pwd|passphrase|secret|token|api[_-]?key|apikey|private[_-]?key|client[_-]?secret|credentials?)(?:[ \t][^<>]*)?>[ \t\r\n]*)(?P<val>[^<\[\s][^<]*?)(?=[ \t\r\n]*</))re",
     "${head}[redacted]", nullptr, kClosingTag, kPass | kPwd | kSecret | kToken | kKey | kCredential},
    // sshpass -p <password>, quoted or bare, after any other options.
    {R"re((?P<head>(?<![A-Za-z0-9_])sshpass(?:[ \t]+-[A-Za-oq-z][^\s]*)*[ \t]+-p[ \t]*)(?:'[^'\[\r\n][^'\r\n]*'|"[^"\[\r\n][^"\r\n]*"|[^\s'"\[]+))re",
     "${head}[redacted]", nullptr, kSshpass},
    // -p'secret' / -p"secret" (a password glued to its flag, quoted).
    {R"re((?P<head>(?:^|[\s])-p)(?:'[^'\[\r\n][^'\r\n]*'|"[^"\[\r\n][^"\r\n]*"))re", "${head}[redacted]", nullptr,
     kDashPQuote},
    // mysql -psecret: the MySQL and MariaDB clients take the password glued to -p.
    {R"re((?P<head>(?<![A-Za-z0-9_])(?:mysql(?:dump|admin|import|show|check|sh)?|mariadb(?:-dump|-admin)?)(?![A-Za-z0-9_])[^\r\n]*?[ \t]-p)(?P<val>[^\s'"\[]+))re",
     "${head}[redacted]", nullptr, kMysql, kDashP, nullptr, 0, label_starts<kMysqlLabel>},
    // "password hunter2", "pass X", "PW: X", "my password is X", and the
    // labels of other languages, with or without a colon.
    {R"re((?i)(?P<head>(?<![A-Za-z0-9_<:/])(?:password|passwd|passphrase|passcode|passwort|kennwort|lösenord(?:et)?|mot[ \t]+de[ \t]+passe|contraseña|contrasena|wachtwoord|passord(?:et)?|adgangskode(?:n)?|salasana|senha|hasło|pwd|pass|pw)(?:[ \t]+(?:is|was|är|var|ist|war|est|es|er|on))?(?:[ \t]*[:=][ \t]*|[ \t]+)["']?)(?P<val>[^\s"'`\[\]{}()<>,;]{4,}))re",
     "${head}[redacted]", spoken_secret_check, kPasswordWord, 0, nullptr, 0, label_starts<kSpokenLabel>, kFold},
    // name@example.org:password, name@example.org / password (and |, tab).
    {R"re((?P<head>(?<![A-Za-z0-9._%+/:-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}(?P<sep>[ \t]*[/|][ \t]*|:|\t+))(?P<val>[^\s"'`\[\]{}()<>,;]+))re",
     "${head}[redacted]", email_pair_check, kEmail, 0, email_pair_windows},
};

// An AWS secret access key standing alone (or right after its key id, which
// the vendor rule has masked by then): 40 characters of the base-64 alphabet.
const RuleSpec kBareKeyRules[] = {
    {R"re((?<![A-Za-z0-9/+=])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=]))re", "[redacted secret]", random_key_check,
     kRun40},
};

const RuleSpec kNumberRules[] = {
    {R"re((?-u:\b)\d{3}-\d{2}-\d{4}(?-u:\b))re", "[redacted ssn]", nullptr, kSsnShape | kOtherDigit, 0,
     ssn_shape_windows, kOtherDigit},
    {R"re((?-u:\b)[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]){11,30}(?-u:\b))re", "[redacted iban]", iban_spaced_check, kLettersDigits | kOtherDigit,
     0, nullptr, 0, iban_starts, kOtherDigit},
    {R"re((?i)(?-u:\b)(?P<kw>cvv2?|cvc2?)(?-u:\b)[^0-9\n]{0,8}\d{3,4}(?-u:\b))re", "${kw} [redacted]", nullptr, kCvv, 0, nullptr, 0,
     label_starts<kCardCodeLabel>, kFold},
};

// Numbers the rules above miss: an IBAN in small or mixed letters without
// blanks (its check digits must hold), and a social security number written
// without hyphens after its label.
const RuleSpec kMoreNumberRules[] = {
    {R"re((?<![A-Za-z0-9_])[A-Za-z]{2}[0-9]{2}[A-Za-z0-9]{11,30}(?![A-Za-z0-9_]))re", "[redacted iban]", iban_check,
     kLettersDigits, 0, nullptr, 0, iban_starts},
    {R"re((?i)(?P<head>(?<![A-Za-z0-9_])(?:ssn|social[ \t]+security(?:[ \t]+(?:number|no\.?|nr\.?|#))?)(?:[ \t]+is)?[ \t]*[:#=]?[ \t]*)\d{3}[ -]?\d{2}[ -]?\d{4}(?![0-9]))re",
     "${head}[redacted ssn]", nullptr, kSsnLabel, 0, ssn_label_windows, kFold | kOtherDigit},
};

// Password labels of the later rules: the spoken ones and those of Czech,
// Turkish, Hungarian, Russian, Japanese, Chinese and Korean. The connecting
// words of a label ("password is", "password è", "heslo je") and the
// particles of the languages written without blanks ("パスワードは",
// "비밀번호는", "密码是").
// Atomic: a label is never tried again shorter ("password" as "pass"),
// since a letter after it would fail in every case.
#define TW_LATER_LABELS                                                                                           \
    "(?>password|passwd|passphrase|passcode|passwort|kennwort|lösenord(?:et)?|mot[ \\t]+de[ \\t]+passe|contraseña|" \
    "contrasena|wachtwoord|passord(?:et)?|adgangskode(?:n)?|salasana|senha|hasło|pwd|pass|pw|heslo|" \
    "(?:şifre|şİfre|sifre)(?:niz|m|n)?|parola[ \\t]+d['’]ordine|parola|jelsz(?:ó|ava[md]?)|пароль|パスワード|密[码碼]|口令|비밀번호|암호)"
#define TW_LATER_CONNECTORS "(?:is|was|är|var|ist|war|est|es|er|on|è|é|je|jest)"
#define TW_LATER_PARTICLES "(?:は|는|은|是|为|為)"
#define TW_LATER_VALUE "[^\\s\"'`\\[\\]{}()<>,;，。、；：」』“”]"

// Secrets the rules above let through, applied after all of them so that
// what those mask stays as they mask it: a letters-only value after a
// password label with a colon, the labels of more languages, a passphrase
// of several words, a quoted value with blanks, a value on the line after
// its label, and a one-time code in an address.
const RuleSpec kLaterLabelRules[] = {
    // "passphrase: correct horse battery staple" (to the end of its line).
    {"(?i)(?P<head>(?<![A-Za-z0-9<:/])(?:pass[ \\t-]?phrase|passfrase)s?[\"']?(?:[ \\t]+(?:is|was))?[ \\t]*[:=][ \\t]*[\"']?)"
     "(?P<val>[^\\r\\n\"]{4,200}?)(?=[\"']?[ \\t]*(?:\\r?\\n|\\z))",
     "${head}[redacted]", phrase_check, kPhrase, kPass, nullptr, 0, label_starts<kSecretLabel>, kFold},
    // password: "correct horse battery staple"
    {"(?i)(?P<head>(?<![A-Za-z0-9<:/])" TW_LATER_LABELS "[\"']?(?:[ \\t]+" TW_LATER_CONNECTORS
     ")?(?:[ \\t]*[:=：][ \\t]*|[ \\t]+))(?P<q>[\"'“„«「])(?P<val>(?<=\")[^\"\\r\\n]{3,200}|(?<=')[^'\\r\\n]{3,200}|"
     "(?<=[“„])[^”“\\r\\n]{3,200}|(?<=«)[^»\\r\\n]{3,200}|(?<=「)[^」\\r\\n]{3,200})(?P<end>[\"'”“»」])",
     "${head}${q}[redacted]${end}", quoted_phrase_check, kPasswordWord | kOtherPassword, kQuote, nullptr, 0,
     label_starts<kSecretLabel>, kFold},
    // "password: sunshine", "La password è Tramonto42", "heslo je Kočka2024",
    // "Şifre: güneş", "пароль: солнце", "パスワード：sakura", "密码：abc", "jelszó: nap",
    // "비밀번호: abc".
    {"(?i)(?P<head>(?<![A-Za-z0-9<:/])(?P<label>" TW_LATER_LABELS ")[\"']?(?:[ \\t]+" TW_LATER_CONNECTORS
     ")?(?:(?P<sep>[ \\t]*[:=：]|[ \\t]*" TW_LATER_PARTICLES "[ \\t]*[:：]?)[ \\t]*|[ \\t]+)[\"'“「『]?)(?P<val>" TW_LATER_VALUE
     "{4,})",
     "${head}[redacted]", later_label_check, kPasswordWord | kOtherPassword, 0, nullptr, 0,
     label_starts<kSecretLabel>, kFold},
    // "Password:" then the value alone on the next line.
    {"(?i)(?P<head>(?<![A-Za-z0-9<:/])(?P<label>" TW_LATER_LABELS ")[\"']?(?:[ \\t]+" TW_LATER_CONNECTORS ")?(?P<sep>[ \\t]*[:=：])?[ \\t]*\\r?\\n[ \\t]*)(?P<val>"
     TW_LATER_VALUE "{4,})(?=[ \\t]*(?:\\r?\\n|\\z))",
     "${head}[redacted]", next_line_check, kPasswordWord | kOtherPassword, kLineBreak, nullptr, 0,
     label_starts<kSecretLabel>, kFold},
    // A one-time code in an address: "?reset_code=...", "&otp=...".
    {"(?i)(?P<head>[?&;](?:(?:reset|verification|verify|confirm|confirmation|activation|recovery|login|signin|sign_in|"
     "magic|auth|authorization|security|mfa|2fa|otp|one_?time|invite|email|sms)[_-]?code|t?otp)=)(?P<val>[^\\s&#\"'<>\\[\\]]{4,})",
     "${head}[redacted]", nullptr, kCodeParam, kAssign},
};

#undef TW_LATER_LABELS
#undef TW_LATER_CONNECTORS
#undef TW_LATER_PARTICLES
#undef TW_LATER_VALUE

// Card numbers written in dotted groups (4111.1111.1111.1111, Amex 4-6-5).
constexpr const char* kCardDotted =
    R"re((?<![0-9])(?<![0-9]\.)(?:\d{4}(?:\.\d{4}){3}(?:\.\d{1,3})?|\d{4}\.\d{6}\.\d{4,5})(?![0-9])(?!\.[0-9]))re";

constexpr const char* kCardCandidates = R"re((?-u:\b)\d(?:[ -]?\d){12,18}(?-u:\b))re";
constexpr const char* kUrlQueryKeys =
    R"re((?i)^(?:access[_-]?token|refresh[_-]?token|id[_-]?token|token|api[_-]?key|apikey|x[_-]api[_-]key|key|client[_-]?secret|secret|password|passwd|pwd|auth|authorization|sig|signature|jwt|session[_-]?id|session|sid|code|(?:reset|verification|verify|confirm|confirmation|activation|recovery|login|signin|sign_in|magic|auth|authorization|security|mfa|2fa|otp|one_?time|invite|email|sms)[_-]?code|t?otp)$)re";

// The engine form of word_bounded_alternation. When every row starts with a
// word character, the shared boundary is hoisted in front of the group; the
// meaning is the same (alternatives keep their order) but the engine can then
// jump to candidate first characters instead of trying all rows everywhere.
std::string engine_alternation(const KeyPattern* rows, size_t count) {
    bool all_word = true;
    for (size_t i = 0; i < count && all_word; ++i) all_word = starts_with_word_char(rows[i].pattern);
    if (!all_word) return to_engine_pattern(word_bounded_alternation(rows, count));
    std::string out(kNoWordBefore);
    out += "(?:";
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '|';
        out += to_engine_pattern(rows[i].pattern);
    }
    out += ')';
    return out;
}

// The six provider patterns in engine form (see provider_key_set).
std::vector<std::string> provider_key_set_engine() {
    std::vector<std::string> out;
    out.push_back(engine_alternation(kProviderKeyPatterns, std::size(kProviderKeyPatterns)));
    for (const char* p : kExtraKeyShapes) out.push_back(to_engine_pattern(std::string("(?-u:\\b)") + p));
    return out;
}

struct KeyShapes {
    Regex vendor;
    std::vector<Regex> provider;
};

const KeyShapes& key_shapes() {
    static const KeyShapes shapes = [] {
        KeyShapes s;
        const auto vendor = word_bounded_alternation(kVendorKeyPatterns, std::size(kVendorKeyPatterns));
        s.vendor = must_compile_engine(engine_alternation(kVendorKeyPatterns, std::size(kVendorKeyPatterns)), vendor,
                                       "key shape regex is valid: ");
        const auto plain = provider_key_set();
        const auto engine = provider_key_set_engine();
        for (size_t i = 0; i < plain.size(); ++i)
            s.provider.push_back(must_compile_engine(engine[i], plain[i], "key shape regex is valid: "));
        return s;
    }();
    return shapes;
}

bool is_chain_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// End of the chain of "[a-z0-9]+[_.-]" segments that starts at `p` (ASCII
// letters in either case). Never longer than the engine's own chain, so no
// possible match start is skipped.
size_t chain_end(std::string_view text, size_t p) {
    size_t i = p;
    for (;;) {
        size_t j = i;
        while (j < text.size() && is_chain_word(text[j])) ++j;
        if (j == i || j >= text.size() || (text[j] != '_' && text[j] != '.' && text[j] != '-')) return i;
        i = j + 1;
    }
}

// Leftmost match of a rule whose head is "boundary, then a chain of segments,
// then a keyword". A plain search retries from every segment start of a long
// chain and so costs quadratic time on texts like "a_b.a_b.a_b...". But when
// no match begins at a chain's first segment, none begins at any later
// segment of that chain either (a match from a later segment extends to one
// from the first), so after a failed anchored attempt the search jumps past
// the chain.
std::optional<RegexMatch> search_chain_rule(const Regex& anchored, std::string_view text, size_t from) {
    size_t p = from;
    while (p < text.size()) {
        const bool boundary_here = is_word_byte(text[p]) && (p == 0 || !is_word_byte(text[p - 1]));
        if (!boundary_here) {
            ++p;
            continue;
        }
        if (auto m = anchored.match_at_valid_utf8(text, p)) return m;
        size_t end = chain_end(text, p);
        p = end > p ? end : p + 1;
    }
    return std::nullopt;
}

// The keywords of the key-and-value rule hold one of these (case aside).
constexpr std::string_view kLabelKeywords[] = {"pass", "pwd", "secret", "token", "key", "credential"};

bool is_name_byte(char c) { return is_word_byte(c) || c == '.' || c == '-'; }

// Where a keyword of the key-and-value rule may stand, in order. A match's
// head holds, from its keyword on, name characters only (the rest of the
// keyword, an "s", name segments) up to where they end, since what follows
// (a quote, blanks, '=' or ':') is none of them; then an optional quote,
// blanks and the '=' or ':' it cannot do without. So each '=' and ':' is
// followed back over blanks and one quote to the stretch of name characters
// before it, and the places are where one of kLabelKeywords begins (ASCII
// case aside) inside such a stretch.
std::vector<size_t> label_keyword_places(std::string_view text) {
    std::vector<size_t> out;
    size_t done = 0;  // stretches end at increasing offsets; never look at one twice
    // The next '=' and the next ':', each found with memchr.
    auto next_of = [&](char c, size_t from) {
        const void* hit = from < text.size() ? std::memchr(text.data() + from, c, text.size() - from) : nullptr;
        return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    };
    size_t eq = next_of('=', 0), colon = next_of(':', 0);
    for (size_t q = std::min(eq, colon); q < text.size(); q = std::min(eq, colon)) {
        if (q == eq) eq = next_of('=', q + 1);
        else colon = next_of(':', q + 1);
        size_t e = q;
        while (e > 0 && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
        if (e > 0 && (text[e - 1] == '"' || text[e - 1] == '\'')) --e;
        size_t start = e;
        while (start > done && is_name_byte(text[start - 1])) --start;
        for (size_t i = start; i + 3 <= e; ++i) {
            const char c = ascii_lower(text[i]);
            if (c != 'p' && c != 's' && c != 't' && c != 'k' && c != 'c') continue;
            for (auto k : kLabelKeywords) {
                if (k[0] != c || i + k.size() > e) continue;
                size_t j = 1;
                while (j < k.size() && ascii_lower(text[i + j]) == k[j]) ++j;
                if (j == k.size()) {
                    out.push_back(i);
                    break;
                }
            }
        }
        done = std::max(done, e);
    }
    return out;
}

// As search_chain_rule, trying only the places that can begin a match: a
// match's name chain and keyword are made of name characters ([A-Za-z0-9_.-])
// and hold a keyword piece, so it starts in the stretch of name characters
// that ends at some piece. Stretches without one are never tried.
std::optional<RegexMatch> search_chain_rule_near(const Regex& anchored, std::string_view text, size_t from,
                                                 const std::vector<size_t>& places) {
    size_t p = from;
    for (auto it = std::lower_bound(places.begin(), places.end(), from); it != places.end(); ++it) {
        const size_t k = *it;
        size_t start = k;
        while (start > p && is_name_byte(text[start - 1])) --start;
        p = std::max(p, start);
        while (p <= k) {
            const bool boundary_here = is_word_byte(text[p]) && (p == 0 || !is_word_byte(text[p - 1]));
            if (!boundary_here) {
                ++p;
                continue;
            }
            if (auto m = anchored.match_at_valid_utf8(text, p)) return m;
            size_t end = chain_end(text, p);
            p = end > p ? end : p + 1;
        }
    }
    return std::nullopt;
}

std::optional<RegexMatch> find_from(const RedactionRule& rule, std::string_view text, size_t from) {
    // Every BEGIN line would scan lazily to the end of the text looking for an
    // END line, which costs quadratic time on texts with many BEGIN lines and
    // no END. Where no END line follows, that branch cannot match; leave it out.
    if (rule.without_end && text.find("-----END ", from) == std::string_view::npos)
        return rule.without_end->search_valid_utf8(text, from);
    return rule.anchored ? search_chain_rule(*rule.anchored, text, from) : rule.pattern.search_valid_utf8(text, from);
}

// Leftmost match of a rule whose matches lie inside runs of key text, at or
// after `from`: the pattern runs over each run (and the one character after
// it, which its closing look-ahead reads) instead of over the whole text.
std::optional<RegexMatch> find_in_runs(const RedactionRule& rule, std::string_view text, size_t from,
                                       const std::vector<KeyRun>& runs) {
    auto it = std::lower_bound(runs.begin(), runs.end(), from,
                               [](const KeyRun& run, size_t pos) { return run.end <= pos; });
    for (; it != runs.end(); ++it) {
        // Every match in a run without a digit would fail the check: such
        // a run changes nothing, and no match crosses into the next one.
        if (rule.runs_need_digit && !it->digit) continue;
        size_t end = it->end;
        if (end < text.size()) {
            // Whole characters only: the engine refuses a cut UTF-8 sequence.
            ++end;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        }
        if (auto m = rule.pattern.search_valid_utf8(text.substr(0, end), std::max(from, it->start))) return m;
    }
    return std::nullopt;
}

// Leftmost match at or after `from` of a rule whose matches lie inside the
// given stretches. The pattern runs over the text up to one character past
// each stretch (its closing look-ahead reads that one), from the stretch's
// start or `from`. A match that reaches the cut could owe itself to the cut
// (a run stopped short, an end-of-text test): the whole text decides then.
std::optional<RegexMatch> find_in_windows(const RedactionRule& rule, std::string_view text, size_t from,
                                          const std::vector<std::pair<size_t, size_t>>& windows) {
    auto it = std::lower_bound(windows.begin(), windows.end(), from,
                               [](const std::pair<size_t, size_t>& w, size_t pos) { return w.second <= pos; });
    for (; it != windows.end(); ++it) {
        const size_t end = it->second, start = std::max(from, it->first);
        size_t cut = end;
        if (cut < text.size()) {
            ++cut;
            while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        }
        auto m = rule.pattern.search_valid_utf8(text.substr(0, cut), start);
        // One that starts past the stretch is no match of it; a later stretch holds the real ones.
        if (!m || m->start() >= end) continue;
        if (m->end() >= cut && cut < text.size()) return rule.pattern.search_valid_utf8(text, start);
        return m;
    }
    return std::nullopt;
}

// Leftmost match at or after `from` of a rule whose matches begin only at
// the given places: the first place from which the anchored pattern matches.
// A search from `from` tries each start in turn and takes the first that
// matches, with the same alternatives, so the result is the same.
std::optional<RegexMatch> find_at_starts(const RedactionRule& rule, std::string_view text, size_t from,
                                         const std::vector<size_t>& starts) {
    for (auto it = std::lower_bound(starts.begin(), starts.end(), from); it != starts.end(); ++it)
        if (auto m = rule.at_starts->match_at_valid_utf8(text, *it)) return m;
    return std::nullopt;
}

// The signs a rule's replacement may bring into a text: those of its
// template with each inserted group left out. The groups are text of the
// match, copied where the match began; a marker begins and ends with a
// bracket (after a group, at most a blank before it), which no sign reaches
// across.
std::uint64_t marker_signs_of(std::string_view replacement) {
    std::string m(replacement);
    for (size_t open = m.find("${"); open != std::string::npos; open = m.find("${")) {
        size_t close = m.find('}', open);
        m.replace(open, close == std::string::npos ? m.size() - open : close + 1 - open, " ");
    }
    return scan_signs(m);
}

// What one redaction knows about the current stage of its text.
struct Stage {
    std::uint64_t signs = kEverySign;
    bool sieve = false;
    // Runs of key text of the current text, found when first needed.
    std::optional<std::vector<KeyRun>> runs;
    // The places of the labels of the current text, found when first needed.
    std::optional<LabelPlaces> labels;
};

// A label rule whose keyword places narrow its search (the key-and-value
// rule); a character that folds to an ASCII letter in caseless matching
// (the Kelvin sign, the long s) could spell a keyword the places miss.
bool searches_near_keywords(const RedactionRule& rule, const Stage& stage) {
    return stage.sieve && rule.anchored && !(stage.signs & kFold);
}

// A masked span: [old_start, old_end) of a text became [new_start, new_end) of the next.
struct Edit {
    size_t old_start, old_end, new_start, new_end;
};

// The label places of the text that `edits` (in order) made of a text with
// the places `before`. A label that ends before an edit's span or begins
// after it is where it was, moved by what the edits before it changed in
// length; around and in each replacement the new text is searched again,
// from the longest label's length before it.
LabelPlaces labels_after(const LabelPlaces& before, const std::vector<Edit>& edits, std::string_view after) {
    std::vector<std::pair<size_t, size_t>> again;
    for (const auto& e : edits) {
        const size_t a = e.new_start >= kLongestLabel - 1 ? e.new_start - (kLongestLabel - 1) : 0;
        if (!again.empty() && a <= again.back().second)
            again.back().second = std::max(again.back().second, e.new_end);
        else
            again.emplace_back(a, e.new_end);
    }
    LabelPlaces out;
    for (size_t g = 0; g < kLabelGroups; ++g) {
        size_t k = 0;  // edits that end at or before the place
        for (size_t p : before[g]) {
            while (k < edits.size() && edits[k].old_end <= p) ++k;
            if (k < edits.size() && p + kLongestLabel > edits[k].old_start) continue;
            out[g].push_back(k ? p - edits[k - 1].old_end + edits[k - 1].new_end : p);
        }
    }
    for (auto [a, b] : again) {
        auto found = label_places(after, a, b);
        for (size_t g = 0; g < kLabelGroups; ++g) {
            if (found[g].empty()) continue;
            auto& v = out[g];
            // Nothing kept lies in [a, b): the places found there go in as one block.
            v.insert(std::upper_bound(v.begin(), v.end(), found[g].front()), found[g].begin(), found[g].end());
        }
    }
    return out;
}

// Rewrites `text` match by match; returns false (and leaves `out` alone)
// when the rule matches nowhere, so a rule that does not apply costs no copy.
bool apply_rule(const RedactionRule& rule, std::string_view text, std::string& out, Stage& stage) {
    if (stage.sieve) {
        if (rule.needs && !(rule.needs & stage.signs)) return false;
        if (rule.also && !(rule.also & stage.signs)) return false;
    }
    const bool by_runs = stage.sieve && rule.in_key_runs;
    if (by_runs && !stage.runs) stage.runs = key_runs(text);
    std::vector<size_t> places;
    const bool near_keywords = searches_near_keywords(rule, stage);
    if (near_keywords) places = label_keyword_places(text);
    const bool by_windows = stage.sieve && rule.windows && !(rule.windows_miss & stage.signs);
    std::vector<std::pair<size_t, size_t>> windows;
    if (by_windows && rule.windows == &ssn_label_windows) {
        if (!stage.labels) stage.labels = label_places(text);
        windows = ssn_label_windows_at(text, (*stage.labels)[kSsnNumberLabel]);
        if (windows.empty()) return false;
    } else if (by_windows) {
        windows = rule.windows(text);
        if (windows.empty()) return false;
    }
    const bool by_starts = stage.sieve && rule.starts && !(rule.starts_miss & stage.signs);
    std::vector<size_t> own_starts;
    const std::vector<size_t>* starts = &own_starts;
    if (by_starts) {
        if (const auto g = label_group_of(rule.starts); g < kLabelGroups) {
            if (!stage.labels) stage.labels = label_places(text);
            starts = &(*stage.labels)[g];
        } else {
            own_starts = rule.starts(text);
        }
        if (starts->empty()) return false;
    }
    auto next_match = [&](size_t from) {
        if (by_starts) return find_at_starts(rule, text, from, *starts);
        if (by_runs) return find_in_runs(rule, text, from, *stage.runs);
        if (by_windows) return find_in_windows(rule, text, from, windows);
        if (near_keywords) return search_chain_rule_near(*rule.anchored, text, from, places);
        return find_from(rule, text, from);
    };
    if (near_keywords && places.empty()) return false;
    auto first = next_match(0);
    if (!first) return false;
    // Text is copied only from the first match that is masked on: a rule
    // whose matches all fail their check leaves the text as it is.
    // The new text is written straight into `out` (whose buffer a redaction
    // reuses from stage to stage), from the first match that is masked on.
    std::string& result = out;
    size_t last = 0;  // what of `text` is in `result` (or needs no copy yet)
    bool changed = false;
    std::vector<Edit> edits;
    for (auto m = std::move(first); m; ) {
        if (!rule.check || rule.check(rule.pattern, *m, text)) {
            if (!changed) {
                result.clear();
                result.reserve(text.size());
            }
            result.append(text.substr(last, m->start() - last));
            const size_t at = result.size();
            result += expand(rule.pattern, *m, text, rule.replacement);
            if (stage.labels) edits.push_back({m->start(), m->end(), at, result.size()});
            last = m->end();
            changed = true;
        }
        size_t next = m->end();
        if (m->end() == m->start()) {
            // Past one whole character: the next search must start on one.
            if (next >= text.size()) break;
            do ++next;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80);
        }
        m = next_match(next);
    }
    if (!changed) return false;
    result.append(text.substr(last));
    stage.runs.reset();
    if (stage.labels) stage.labels = labels_after(*stage.labels, edits, out);
    stage.signs |= marker_signs_of(rule.replacement);
    return true;
}

}  // namespace

std::string to_engine_pattern(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 64);
    constexpr std::string_view kBoundary = "(?-u:\\b)";
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.substr(i, kBoundary.size()) == kBoundary) {
            i += kBoundary.size();
            // Before something that must start with a word character the
            // boundary only says "no word character before"; written that way
            // the engine can still skip ahead to candidate first characters,
            // which makes the long key alternation two orders of magnitude faster.
            out += starts_with_word_char(pattern.substr(i)) ? kNoWordBefore : kAsciiBoundary;
        } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            out += pattern.substr(i, 2);
            i += 2;
        } else if (pattern[i] == '$' && i + 1 == pattern.size()) {
            // "$" means the very end of the text, never "before a final newline".
            out += "\\z";
            ++i;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::string word_bounded_alternation(const KeyPattern* rows, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '|';
        out += "(?-u:\\b)";
        out += rows[i].pattern;
    }
    return out;
}

std::vector<std::string> provider_key_set() {
    std::vector<std::string> out;
    out.push_back(word_bounded_alternation(kProviderKeyPatterns, std::size(kProviderKeyPatterns)));
    for (const char* p : kExtraKeyShapes) out.push_back(std::string("(?-u:\\b)") + p);
    return out;
}

Redactor Redactor::disabled() {
    Redactor r;
    r.card_candidates_ = must_compile(kCardCandidates, "card candidate regex is valid: ");
    r.url_query_keys_ = must_compile(kUrlQueryKeys, "url query key regex is valid: ");
    r.card_dotted_ = must_compile(kCardDotted, "dotted card regex is valid: ");
    r.enabled_ = false;
    return r;
}

const std::shared_ptr<const Redactor>& Redactor::shared(bool enabled) {
    // Never freed: log lines written while the process exits still mask.
    if (enabled) {
        static const auto* on = new std::shared_ptr<const Redactor>(std::make_shared<const Redactor>(create(true)));
        return *on;
    }
    static const auto* off = new std::shared_ptr<const Redactor>(std::make_shared<const Redactor>(disabled()));
    return *off;
}

Redactor Redactor::create(bool enabled) {
    Redactor r = disabled();
    if (!enabled) return r;
    auto add = [&](const RuleSpec& s) {
        RedactionRule rule{must_compile(s.pattern, "redact rule "), s.replacement, s.check};
        rule.needs = s.needs;
        rule.also = s.also;
        rule.windows = s.windows;
        rule.windows_miss = s.windows_miss;
        rule.starts = s.starts;
        rule.starts_miss = s.starts_miss;
        if (s.starts) {
            auto a = Regex::compile(to_engine_pattern(s.pattern),
                                    RegexOptions{.anchored = true, .match_limit = 50'000'000, .depth_limit = 100'000});
            if (!a) {
                std::fprintf(stderr, "redact rule %s: %s\n", s.pattern, a.error().message().c_str());
                std::abort();
            }
            rule.at_starts = std::move(*a);
        }
        r.rules_.push_back(std::move(rule));
    };
    for (const auto& s : kLabelRules) add(s);
    {
        auto w = Regex::compile(
            to_engine_pattern(R"re((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?:[ \t]*\r?\n[A-Za-z][A-Za-z0-9-]*:[^\r\n]*)*[ \t\r\n]*[A-Za-z0-9+/=]{20,}(?:[ \t]*\r?\n[ \t]*[A-Za-z0-9+/=]+(?=[ \t]*(?:\r?\n|\z))|[ \t]+[A-Za-z0-9+/=]{20,})*)re"),
            RegexOptions{.match_limit = 50'000'000, .depth_limit = 100'000});
        if (!w) std::abort();
        r.rules_[0].without_end = std::move(*w);
    }
    // The key-and-value rule: its head begins with a chain of name segments.
    {
        auto a = Regex::compile(to_engine_pattern(kLabelRules[1].pattern),
                                RegexOptions{.anchored = true, .match_limit = 50'000'000, .depth_limit = 100'000});
        if (!a) {
            std::fprintf(stderr, "redact rule %s: %s\n", kLabelRules[1].pattern, a.error().message().c_str());
            std::abort();
        }
        r.rules_[1].anchored = std::move(*a);
    }
    for (const auto& s : kLanguageAndCommandRules) add(s);
    for (const auto& s : kMoreLabelRules) add(s);
    for (const auto& s : kPairedKeyRules) add(s);
    for (const auto& s : kSchemeTokenRules) add(s);
    const auto vendor = word_bounded_alternation(kVendorKeyPatterns, std::size(kVendorKeyPatterns));
    r.rules_.push_back(RedactionRule{
        must_compile_engine(engine_alternation(kVendorKeyPatterns, std::size(kVendorKeyPatterns)), vendor, "redact rule "),
        "[redacted secret]", nullptr, kKeyRun, 0, true});
    const auto plain = provider_key_set();
    const auto engine = provider_key_set_engine();
    for (size_t i = 0; i < plain.size(); ++i)
        r.rules_.push_back(RedactionRule{must_compile_engine(engine[i], plain[i], "redact rule "), "[redacted secret]",
                                         digit_check, kKeyRun, 0, true});
    for (size_t i = r.rules_.size() - plain.size(); i < r.rules_.size(); ++i) r.rules_[i].runs_need_digit = true;
    for (const auto& s : kBareKeyRules) add(s);
    r.rules_.back().in_key_runs = true;
    r.rules_.back().runs_need_digit = true;  // random_key_check wants a digit
    for (const auto& s : kNumberRules) add(s);
    for (const auto& s : kMoreNumberRules) add(s);
    for (const auto& s : kLaterLabelRules) add(s);
    for (const auto& s : kWholeValueRules) add(s);
    r.enabled_ = true;
    return r;
}

namespace {

// Writes `text` with every candidate of `candidates` whose 13 to 19 digits
// pass the Luhn test replaced by "[redacted card]" into `out`; true when any
// was (`out` is left alone otherwise).
bool mask_cards(const Regex& candidates, std::string_view text, std::string& out,
                const std::vector<RegexMatch>* found = nullptr) {
    std::vector<RegexMatch> searched;
    if (!found) searched = candidates.find_all(text);
    const auto& cards = found ? *found : searched;
    if (cards.empty()) return false;
    std::string& result = out;  // written from the first card on
    size_t last = 0;
    bool changed = false;
    for (const auto& m : cards) {
        std::string digits;
        for (char c : m.group(text))
            if (c >= '0' && c <= '9') digits += c;
        if (digits.size() < 13 || digits.size() > 19 || !luhn(digits)) continue;
        if (!changed) {
            result.clear();
            result.reserve(text.size());
        }
        result.append(text.substr(last, m.start() - last));
        result += "[redacted card]";
        last = m.end();
        changed = true;
    }
    if (changed) result.append(text.substr(last));
    return changed;
}

// The card candidates compiled anchored.
const Regex& card_candidates_at() {
    static const Regex r = [] {
        auto a = Regex::compile(to_engine_pattern(kCardCandidates),
                                RegexOptions{.anchored = true, .match_limit = 50'000'000, .depth_limit = 100'000});
        if (!a) std::abort();
        return std::move(*a);
    }();
    return r;
}

// The card candidates of `text` (left to right, apart) when every digit of
// the text is an ASCII one: the pattern is tried, anchored, only at a digit
// with no ASCII letter, digit or "_" before it and at least twelve more
// digits after it, each at most one blank or hyphen after the one before,
// as every match begins so. The matches are those of a search of the whole text.
std::vector<RegexMatch> card_candidates_at_starts(std::string_view t) {
    std::vector<RegexMatch> out;
    const size_t n = t.size();
    auto digit = [&](size_t i) { return i < n && is_ascii_digit(static_cast<unsigned char>(t[i])); };
    // The digit after the one at `j` in its chain, or n.
    auto next_digit = [&](size_t j) {
        size_t k = j + 1;
        if (k < n && (t[k] == ' ' || t[k] == '-') && digit(k + 1)) ++k;
        return digit(k) ? k : n;
    };
    for (size_t i = 0; i < n;) {
        if (i + 8 <= n && !has_digit8(load8(t.data() + i))) {
            i += 8;
            continue;
        }
        if (!digit(i) || (i > 0 && is_word_byte(t[i - 1]))) {
            ++i;
            continue;
        }
        size_t j = i, more = 0;
        while (more < 12 && (j = next_digit(j)) < n) ++more;
        if (more == 12) {
            if (auto m = card_candidates_at().match_at_valid_utf8(t, i)) {
                i = m->end();
                out.push_back(std::move(*m));
                continue;
            }
        }
        ++i;
    }
    return out;
}

}  // namespace

namespace {

std::string redact_stages(const Redactor& r, std::string_view input, bool sieve) {
    if (!r.enabled()) return std::string(input);
    // The engine matches nothing in a text that is not UTF-8, which would
    // let every secret in it through: the broken bytes become U+FFFD first.
    // The text is copied only once a stage changes it.
    std::string owned;
    bool is_owned = false;
    if (!text::is_valid_utf8(input)) {
        owned = text::from_utf8_lossy(input);
        is_owned = true;
    }
    auto current = [&] { return is_owned ? std::string_view(owned) : input; };
    std::string next;
    auto take_next = [&] {
        owned.swap(next);
        is_owned = true;
    };
    Stage stage;
    stage.sieve = sieve;
    if (sieve) {
        auto scan = scan_text(current());
        stage.signs = scan.signs;
        stage.runs = std::move(scan.runs);
    }
    // Card numbers first, so the number rules never see a card's digits.
    bool masked = false;
    if (!sieve || (stage.signs & (kCardRun | kOtherDigit))) {
        // "\d" also takes the digits of other scripts, which card_starts does not look for.
        std::optional<std::vector<RegexMatch>> found;
        if (sieve && !(stage.signs & kOtherDigit)) found = card_candidates_at_starts(current());
        if (mask_cards(r.card_candidates(), current(), next, found ? &*found : nullptr)) {
            take_next();
            masked = true;
        }
    }
    if ((!sieve || (stage.signs & (kDottedDigits | kOtherDigit))) && mask_cards(r.card_dotted(), current(), next)) {
        take_next();
        masked = true;
    }
    if (masked) {
        stage.signs |= scan_signs("[redacted card]");
        stage.runs.reset();
        stage.labels.reset();
    }
    for (const auto& rule : r.rules())
        if (apply_rule(rule, current(), next, stage)) take_next();
    return is_owned ? std::move(owned) : std::string(input);
}

}  // namespace

std::string redact_text(const Redactor& r, std::string_view text) { return redact_stages(r, text, true); }

std::string redact_text_unsieved(const Redactor& r, std::string_view text) { return redact_stages(r, text, false); }

std::string redact_head(const Redactor& r, std::string_view text, std::size_t max_chars, bool cards_only) {
    const std::size_t wide = max_chars > SIZE_MAX - kCutMarginChars ? SIZE_MAX : max_chars + kCutMarginChars;
    const std::string_view span = text::truncate_chars(text, wide);
    const std::string masked = cards_only ? redact_cards(r, span) : redact_text(r, span);
    return std::string(text::truncate_chars(masked, max_chars));
}

std::string redact_cards(const Redactor& r, std::string_view text) {
    std::string out(text);
    if (out.find_first_of("0123456789") == std::string::npos) return out;
    std::string masked;
    if (mask_cards(r.card_candidates(), out, masked)) out.swap(masked);
    if ((scan_signs(out) & (kDottedDigits | kOtherDigit)) && mask_cards(r.card_dotted(), out, masked)) out.swap(masked);
    return out;
}

std::string redact_url(const Redactor& r, std::string_view url) {
    if (!r.enabled()) return std::string(url);
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::string text(url);

    // User information: "scheme://user:password@host".
    size_t auth_start = scheme + 3;
    size_t auth_end = text.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = text.size();
    std::string_view authority = std::string_view(text).substr(auth_start, auth_end - auth_start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
            std::string_view password = userinfo.substr(colon + 1);
            if (!password.empty() && password != "[redacted]") {
                text = text.substr(0, auth_start + colon + 1) + "[redacted]" + text.substr(auth_start + at);
            }
        }
    }

    // A card number in the path or the query (a payment page's address)
    // is masked whatever the parameter's name.
    if (text.find_first_of("0123456789", auth_start) != std::string::npos) {
        std::string masked;
        if (mask_cards(r.card_candidates(), text, masked)) text.swap(masked);
        if ((scan_signs(text) & (kDottedDigits | kOtherDigit)) && mask_cards(r.card_dotted(), text, masked))
            text.swap(masked);
    }

    size_t q = text.find('?');
    if (q == std::string::npos) return text;
    size_t hash = text.find('#', q + 1);
    std::string_view query =
        std::string_view(text).substr(q + 1, (hash == std::string::npos ? text.size() : hash) - q - 1);
    std::vector<std::string> pieces;
    bool changed = false;
    size_t pos = 0;
    for (;;) {
        size_t amp = query.find('&', pos);
        std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        std::string kept(piece);
        if (size_t eq = piece.find('='); eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
            bool sensitive = !value.empty() && value != "[redacted]" && r.url_query_keys().is_match(key);
            if (sensitive) {
                std::string lower;
                for (char c : key) lower += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
                if ((lower == "session" || lower == "code" || lower == "key" || lower == "sid") && value.size() < 16)
                    sensitive = false;
            }
            if (sensitive) {
                kept = std::string(key) + "=[redacted]";
                changed = true;
            }
        }
        pieces.push_back(std::move(kept));
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    if (!changed) return text;
    std::string out = text.substr(0, q + 1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += '&';
        out += pieces[i];
    }
    if (hash != std::string::npos) out += text.substr(hash);
    return out;
}

bool redact_json(const Redactor& r, nlohmann::json& value) {
    if (!r.enabled()) return false;
    bool changed = false;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        std::string red = redact_text(r, s);
        if (red != s) {
            value = std::move(red);
            changed = true;
        }
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) changed |= redact_json(r, item);
    }
    return changed;
}

bool contains_key_shape(std::string_view text) {
    const auto& shapes = key_shapes();
    if (shapes.vendor.is_match(text)) return true;
    for (const auto& p : shapes.provider)
        for (const auto& m : p.find_all(text))
            if (digit_check(p, m, text)) return true;
    return false;
}

}  // namespace tarnwick::redact
