#include "daemon/style/stated_words.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "daemon/db/db.h"

namespace tarnwick::style {
namespace {

constexpr std::array<std::string_view, 88> kProductWords = {
    "dashboard",   "dashboards",    "navigation",  "nav",        "endpoint",      "endpoints",     "api",
    "apis",        "deploy",        "deploys",     "deployment", "deployments",   "migration",     "migrations",
    "feature",     "features",      "pricing",     "database",   "databases",     "schema",        "backend",
    "frontend",    "server",        "servers",     "sidebar",    "menu",          "menus",         "button",
    "buttons",     "onboarding",    "roadmap",     "sprint",     "sprints",       "release",       "releases",
    "repo",        "repos",         "repository",  "codebase",   "gateway",       "daemon",        "settings",
    "config",      "configuration", "auth",        "login",      "signup",        "checkout",      "landing",
    "ui",          "ux",            "widget",      "widgets",    "architecture",  "infra",         "infrastructure",
    "kubernetes",  "docker",        "sqlite",      "postgres",   "cloudflare",    "azure",         "aws",
    "latency",     "cache",         "caching",     "telemetry",  "analytics",     "aquarium",      "textbar",
    "notch",       "tray",          "toolbar",     "tooltip",    "overlay",       "popup",         "modal",
    "dictation",   "transcription", "microphone",  "mic",        "clipboard",     "caret",         "cursor",
    "shortcut",    "shortcuts",     "hotkey",      "keybinding"};

constexpr std::array<std::string_view, 150> kStyleWords = {
    "write",          "writes",     "writing",    "written",    "reply",       "replies",     "respond",
    "responds",       "response",   "responses",  "answer",     "answers",     "message",     "messages",
    "messaging",      "email",      "emails",     "mail",       "mails",       "text",        "texts",
    "draft",          "drafts",     "outreach",   "pitch",      "intro",       "template",    "say",
    "says",           "saying",     "mention",    "mentions",   "describe",    "describing",  "tone",
    "voice",          "style",      "formal",     "formally",   "informal",    "casual",      "casually",
    "polite",         "politely",   "friendly",   "warm",       "blunt",       "direct",      "humor",
    "humour",         "joke",       "jokes",      "rhyme",      "rhymes",      "haiku",       "greeting",
    "greetings",      "greet",      "salutation", "sign-off",   "sign-offs",   "signoff",     "signoffs",
    "signature",      "emoji",      "emojis",     "emoticon",   "newline",     "newlines",    "linebreak",
    "linebreaks",     "whitespace", "paragraph",  "paragraphs", "sentence",    "sentences",   "bullet",
    "bullets",        "short",      "shorter",    "long",       "longer",      "length",      "terse",
    "concise",        "brief",      "verbose",    "wordy",      "word",        "words",       "wording",
    "phrase",         "phrases",    "phrasing",   "punctuation", "comma",      "commas",      "exclamation",
    "capitalize",     "capitalise", "capitalization", "lowercase", "uppercase", "dash",       "dashes",
    "hyphen",         "hyphens",    "grammar",    "spelling",   "language",    "translate",   "translated",
    "translation",    "swedish",    "english",    "french",     "german",      "spanish",     "italian",
    "norwegian",      "danish",     "finnish",    "dutch",      "portuguese",  "japanese",    "chinese",
    "korean",         "skriv",      "skriva",     "skriver",    "skrivet",     "formell",     "formellt",
    "informell",      "svenska",    "engelska",   "h\xC3\xA4lsning", "h\xC3\xA4lsa", "mening", "meningar",
    "kort",           "kortare",    "l\xC3\xA5ng", "l\xC3\xA4ngre", "stycke",   "spr\xC3\xA5k", "\xC3\xB6vers\xC3\xA4tt",
    "ordval",         "artig",      "v\xC3\xA4nlig"};

// A "voice" directly followed by one of these is voice input, not a
// writing voice.
constexpr std::array<std::string_view, 10> kVoiceInputNouns = {
    "note", "memo", "input", "notes", "memos", "typing", "dictation", "recording", "recordings", "transcription"};

constexpr std::array<std::string_view, 19> kCurrentMessagePhrases = {
    "the current text",
    "the current draft",
    "the current message",
    "the current email",
    "this text",
    "this draft",
    "this message",
    "this email",
    "den h\xC3\xA4r texten",
    "denna text",
    "det h\xC3\xA4r meddelandet",
    "detta meddelande",
    "det h\xC3\xA4r utkastet",
    "detta utkast",
    "nuvarande texten",
    "nuvarande text",
    "nuvarande utkastet",
    "det h\xC3\xA4r mejlet",
    "detta mejl"};

template <std::size_t N>
bool listed(std::string_view w, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = text::next_code_point(text, i);
        if (cp == U'-' || text::is_alphanumeric(cp)) {
            word.append(text.substr(start, i - start));
        } else if (!word.empty()) {
            out.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

bool is_style_rule(std::string_view text) {
    const auto words = split_words(text::to_lower(text));
    if (words.empty()) return true;
    const bool product_free =
        std::none_of(words.begin(), words.end(), [](const std::string& w) { return listed(w, kProductWords); });
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!listed(words[i], kStyleWords)) continue;
        if (words[i] == "voice" && i + 1 < words.size() && listed(words[i + 1], kVoiceInputNouns)) continue;
        return true;
    }
    return product_free;
}

bool mentions_current_message(std::string_view text) {
    const std::string lower = text::to_lower(text);
    return std::any_of(kCurrentMessagePhrases.begin(), kCurrentMessagePhrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

Result<bool> stated_origin_exists(db::Connection& c, std::string_view origin, std::string_view origin_id) {
    auto st = TW_TRY(
        c.cached("SELECT COUNT(*) FROM style_notes WHERE source = 'stated' AND origin = ?1 AND origin_id = ?2"));
    TW_TRY(st.bind_all(origin, origin_id));
    TW_TRY(st.step());
    return TW_TRY(st.int64(0)) > 0;
}

}  // namespace tarnwick::style
