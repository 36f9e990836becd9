#include "daemon/kg/entities.h"

#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::kg {

namespace {

const std::unordered_set<std::string>& common_words() {
    static const std::unordered_set<std::string> set = {
    "the", "a", "an", "and", "or", "but", "nor", "so", "yet", "for", "of", "to", "in", "on", "at", "by",
    "with", "from", "as", "into", "onto", "upon", "about", "over", "under", "through", "between", "among",
    "i", "me", "my", "mine", "myself", "we", "us", "our", "ours", "ourselves", "you", "your", "yours",
    "yourself", "yourselves", "he", "him", "his", "himself", "she", "her", "hers", "herself", "it", "its",
    "itself", "they", "them", "their", "theirs", "themselves", "this", "that", "these", "those", "who",
    "whom", "whose", "which", "what", "there", "here", "where", "when", "why", "how", "is", "are", "was",
    "were", "be", "been", "being", "am", "have", "has", "had", "having", "do", "does", "did", "doing",
    "will", "would", "shall", "should", "can", "could", "may", "might", "must", "get", "got", "getting",
    "gets", "go", "goes", "going", "went", "gone", "see", "saw", "seen", "look", "looked", "looking", "say",
    "said", "says", "saying", "tell", "told", "asked", "asks", "make", "made", "makes", "making", "take",
    "took", "takes", "taken", "taking", "let", "put", "set", "use", "used", "using", "try", "tried", "tries",
    "want", "wanted", "need", "needed", "like", "likes", "liked", "think", "thought", "know", "knew",
    "known", "knows", "come", "came", "comes", "coming", "give", "gave", "gives", "given", "all", "any",
    "some", "each", "every", "few", "many", "much", "more", "most", "less", "least", "no", "none", "not",
    "only", "also", "too", "very", "just", "than", "then", "such", "same", "other", "another", "own", "both",
    "either", "neither", "now", "today", "tomorrow", "yesterday", "soon", "later", "before", "after",
    "while", "until", "since", "always", "never", "ever", "again", "monday", "tuesday", "wednesday",
    "thursday", "friday", "saturday", "sunday", "january", "february", "march", "april", "june", "july",
    "august", "september", "october", "november", "december", "pm", "file", "edit", "view", "help", "tools",
    "window", "settings", "options", "preferences", "menu", "home", "back", "forward", "next", "previous",
    "search", "save", "open", "close", "new", "exit", "quit", "undo", "redo", "cut", "copy", "paste",
    "delete", "select", "find", "replace", "ok", "cancel", "yes", "submit", "apply", "reset", "clear",
    "browse", "upload", "download", "share", "print", "export", "import", "login", "logout", "signin",
    "signout", "signup", "register", "inbox", "outbox", "drafts", "sent", "spam", "trash", "archive",
    "untitled", "loading", "done", "ready", "app", "apps", "page", "pages", "tab", "tabs", "item", "items",
    "button", "link", "list", "form", "field", "input", "output", "result", "error", "warning", "info",
    "debug", "log", "logs", "message", "messages", "note", "notes", "name", "type", "value", "text", "data",
    "mr", "mrs", "ms", "dr", "prof", "sir", "madam", "minimize", "maximize", "restore", "minimise",
    "maximise", "fullscreen", "toggle", "expand", "collapse", "show", "hide", "lock", "unlock", "pop",
    "press", "click", "double-click", "drag", "drop", "scroll", "zoom", "switch", "filter", "sort", "group",
    "ungroup", "navigate", "navigator", "horizon", "review", "details", "header", "footer", "sidebar",
    "toolbar", "statusbar", "navbar", "pane", "panel", "section", "separator", "divider", "icon", "image",
    "thumbnail", "avatar", "badge", "label", "title", "subtitle", "caption", "tooltip", "popup", "modal",
    "dialog", "checkbox", "radio", "slider", "spinner", "progress", "progressbar", "dropdown", "combobox",
    "listbox", "treeview", "treegrid", "datepicker", "timepicker", "calendar", "tonight", "month", "week",
    "day", "year", "date", "time", "duration", "remove", "add", "create", "update", "send", "reply",
    "answer", "respond", "browsing", "checking", "pending", "blocked", "managed", "encrypted", "secure",
    "verified", "unread", "read", "compose", "starred", "important", "snoozed", "scheduled", "promotions",
    "social", "updates", "categories", "labels", "filters", "rules", "automation", "console", "platform",
    "tier", "free", "pro", "professional", "premium", "business", "enterprise", "personal", "private",
    "public", "shared", "owner", "admin", "guest", "user", "users", "member", "members", "visitor",
    "subscribe", "subscribed", "subscription", "follow", "follower", "following", "unfollow", "trending",
    "popular", "top", "bottom", "left", "right", "center", "middle", "above", "below", "near", "far",
    "first", "second", "third", "last", "current", "main", "default", "custom", "advanced", "basic",
    "standard", "extended", "iteration", "feat", "feature", "fields", "closed", "priority", "tasks", "task",
    "issue", "issues", "ticket", "tickets", "kanban", "feed", "post", "posts", "comment", "comments",
    "react", "reactions", "highlight", "highlights", "story", "stories", "shorts", "reels", "live", "den",
    "det", "denna", "detta", "ett", "en", "och", "eller", "men", "att", "som", "om", "av", "för", "till",
    "från", "med", "vid", "på", "ur", "över", "mellan", "genom", "jag", "du", "han", "hon", "vi", "ni", "de",
    "dem", "min", "din", "sin", "vår", "er", "deras", "är", "var", "varit", "vara", "blev", "blir", "blivit",
    "har", "hade", "haft", "ha", "kommer", "kom", "komma", "gör", "gjorde", "göra", "kan", "kunde", "skulle",
    "ska", "borde", "måste", "vill", "ville", "behöver", "tycker", "tyckte", "säger", "sade", "sa", "frågar",
    "frågade", "ser", "såg", "sett", "alla", "ingen", "några", "många", "mycket", "lite", "fler", "färre",
    "alltid", "aldrig", "ofta", "ibland", "redan", "nu", "sedan", "efteråt", "innan", "när", "vart",
    "varför", "hur", "vad", "vem", "vilken", "vilket", "vilka", "dessa", "samma", "annan", "andra", "första",
    "sista", "nästa", "förra", "spela", "lägg", "länk", "besök", "visa", "dölj", "gilla", "svara", "skicka",
    "ladda", "ladda upp", "ladda ner", "sök", "stäng", "öppna", "spara", "avbryt", "fortsätt", "tillbaka",
    "klart", "färdig", "redigera", "ta bort", "kommentera", "åtgärder", "åtgärdsmenyn", "profilbild",
    "logga", "logga in", "logga ut", "konto", "inställningar", "hjälp", "sida", "sjutton", "google",
    "chrome", "chromium", "edge", "firefox", "safari", "brave", "opera", "vivaldi", "microsoft", "apple",
    "linkedin", "twitter", "x", "facebook", "instagram", "tiktok", "youtube", "github", "gitlab",
    "bitbucket", "notion", "slack", "discord", "telegram", "whatsapp", "anthropic", "openai", "claude",
    "chatgpt", "gemini", "supabase", "cloudflare", "vercel", "netlify", "aws", "amazon", "azure", "gcp",
    "postgres", "postgresql", "mysql", "redis", "kafka", "rabbitmq", "elasticsearch", "clickhouse",
    "snowflake", "databricks", "docker", "kubernetes", "k8s", "stripe", "shopify", "salesforce", "hubspot",
    "intercom", "zendesk", "figma", "miro", "linear", "jira", "asana", "trello", "airtable", "zapier",
    "datadog", "grafana", "sentry", "posthog", "amplitude", "mixpanel", "spotify", "netflix", "reddit",
    "quora", "medium", "substack", "twitch", "vimeo", "wikipedia", "duckduckgo", "ddg", "bing", "yahoo",
    "gmail", "outlook", "drive", "onedrive", "dropbox", "icloud", "dashboard", "editor", "navigation",
    "gallery", "explorer", "browser", "viewer", "preview", "account", "accounts", "profile", "profiles",
    "billing", "memberships", "membership", "team", "teams", "workspace", "workspaces", "organization",
    "organizations", "org", "orgs", "channel", "channels", "thread", "threads", "feeds", "stream", "streams",
    "library", "libraries", "collection", "collections", "playlist", "playlists", "table", "tables", "grid",
    "tree", "card", "cards", "board", "boards", "graph", "graphs", "chart", "charts", "report", "reports",
    "summary", "summaries", "overview", "overviews", "detail", "information", "manage", "manager",
    "management", "global", "local", "remote", "session", "sessions", "alert", "alerts", "notification",
    "notifications", "toast", "toasts", "menus", "submenu", "submenus", "toolbars", "navbars", "breadcrumb",
    "breadcrumbs", "stepper", "wizard", "forms", "inputs", "outputs", "row", "rows", "column", "columns",
    "cell", "cells", "node", "nodes", "leaf", "branch", "sales", "marketing", "growth", "engineering",
    "product", "design", "support", "success", "operations", "finance", "legal", "people", "hr",
    "recruiting", "talent", "analytics", "insights", "kpi", "kpis", "metric", "metrics", "campaign",
    "campaigns", "audience", "audiences", "segment", "segments", "lead", "leads", "opportunity",
    "opportunities", "pipeline", "pipelines", "deal", "deals", "contact", "contacts", "connection",
    "connections", "network", "networks", "job", "jobs", "career", "careers", "company", "companies",
    "enterprises", "industry", "industries", "domain", "domains", "topic", "topics", "category", "tag",
    "tags", "skill", "skills", "hi", "hello", "hey", "hej", "hola", "ciao", "dear", "thanks", "thank",
    "regards", "cheers", "best", "kind", "warmly", "sincerely",
    };
    return set;
}

const char* const kExtensions[] = {"rs",  "toml", "py",  "js",  "jsx", "ts",   "tsx",  "md",     "txt", "json",
                                   "yaml", "yml", "html", "css", "svelte", "vue", "go", "java", "kt",  "swift",
                                   "c",   "cc",   "cpp", "h",   "hpp", "cs",   "rb",   "php",    "sh",  "bat",
                                   "ps1", "lua",  "sql", "pdf", "docx", "xlsx", "pptx"};

bool is_lower(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LL;
}

// Characters of `s` with their byte offsets.
struct Ch {
    char32_t cp;
    std::size_t at, len;
};
std::vector<Ch> chars(std::string_view s) {
    std::vector<Ch> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto d = text::decode_at(s, i);
        out.push_back({d.cp, i, d.len});
        i += d.len;
    }
    return out;
}

template <class Keep>
std::string_view strip_ends(std::string_view s, Keep keep) {
    auto cs = chars(s);
    std::size_t b = 0, e = cs.size();
    while (b < e && !keep(cs[b].cp)) ++b;
    while (e > b && !keep(cs[e - 1].cp)) --e;
    if (b == e) return {};
    return s.substr(cs[b].at, cs[e - 1].at + cs[e - 1].len - cs[b].at);
}

bool alnum(char32_t c) { return text::is_alphanumeric(c); }

// Words: runs of alphanumerics and apostrophes, trimmed of non-letters.
std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> out;
    auto cs = chars(s);
    std::size_t i = 0;
    while (i < cs.size()) {
        if (!(alnum(cs[i].cp) || cs[i].cp == U'\'')) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < cs.size() && (alnum(cs[j].cp) || cs[j].cp == U'\'')) ++j;
        std::string_view run = s.substr(cs[i].at, cs[j - 1].at + cs[j - 1].len - cs[i].at);
        out.push_back(strip_ends(run, [](char32_t c) { return text::is_alphabetic(c); }));
        i = j;
    }
    return out;
}

char32_t first_cp(std::string_view s) { return s.empty() ? 0 : text::decode_at(s, 0).cp; }

bool has_lower_after_first(std::string_view w) {
    auto cs = chars(w);
    for (std::size_t i = 1; i < cs.size(); ++i)
        if (is_lower(cs[i].cp)) return true;
    return false;
}
bool has_lower(std::string_view w) {
    for (auto& c : chars(w))
        if (is_lower(c.cp)) return true;
    return false;
}

std::string_view cut_text(std::string_view t) {
    if (t.size() <= kTextCut) return t;
    std::size_t n = kTextCut;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
    return t.substr(0, n);
}

std::string key_of(const KgEntity& e) { return text::to_lower(e.name) + '\x1f' + entity_kind_name(e.kind); }

}  // namespace

const char* entity_kind_name(EntityKind k) {
    switch (k) {
        case EntityKind::person: return "person";
        case EntityKind::project: return "project";
        case EntityKind::file: return "file";
        case EntityKind::domain: return "domain";
        case EntityKind::topic: return "topic";
    }
    return "?";
}

bool is_common_word(std::string_view w) { return common_words().count(text::to_lower(w)) > 0; }

bool is_drive_path(std::string_view s) {
    return s.size() >= 3 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':' &&
           (s[2] == '\\' || s[2] == '/');
}

void push_entity(KgEntity e, std::vector<KgEntity>& out, TakenSet& taken) {
    if (!taken.insert(key_of(e)).second) return;
    out.push_back(std::move(e));
}

std::vector<KgEntity> extract_entities(std::string_view full, const std::vector<std::string>& known_people) {
    std::string_view t = cut_text(full);
    std::vector<KgEntity> out;
    TakenSet taken;
    auto tokens = text::split_ws(t);

    // 1. Known people, by plain substring.
    std::string lowered = text::to_lower(t);
    for (const auto& name : known_people) {
        std::string_view n = text::trim_ws(name);
        if (n.empty()) continue;
        if (lowered.find(text::to_lower(n)) != std::string::npos)
            push_entity({std::string(n), EntityKind::person}, out, taken);
    }

    // 2. @-mentions.
    for (auto tok : tokens) {
        auto m = strip_ends(tok, [](char32_t c) { return alnum(c) || c == U'-' || c == U'_' || c == U'@'; });
        if (m.size() < 3 || m[0] != '@' || m[1] == '@') continue;
        std::string_view handle = m.substr(1);
        bool digits = std::all_of(handle.begin(), handle.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) continue;
        bool ok = true;
        for (auto& c : chars(handle))
            if (!(alnum(c.cp) || c.cp == U'-' || c.cp == U'.' || c.cp == U'_')) ok = false;
        if (ok) push_entity({std::string(handle), EntityKind::person}, out, taken);
    }

    // 3. Files with a folder, and the project they sit in.
    std::vector<std::pair<std::string, std::string>> files;
    for (auto tok : tokens) {
        auto f = strip_ends(tok, [](char32_t c) {
            return !(c == U'"' || c == U'\'' || c == U'(' || c == U')' || c == U',' || c == U';' || c == U'[' ||
                     c == U']' || c == U'`' || c == U'{' || c == U'}');
        });
        if (f.size() < 4 || f.size() > 200) continue;
        if (f.find('/') == std::string_view::npos && f.find('\\') == std::string_view::npos) continue;
        std::string lower = text::to_lower(f);
        bool ext = false;
        for (const char* e : kExtensions) {
            std::string suffix = std::string(".") + e;
            if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
                ext = true;
        }
        if (!ext) continue;
        std::string project;
        auto slash = f.find('/');
        if (slash != std::string_view::npos && f[0] != '/' && !is_drive_path(f)) project = std::string(f.substr(0, slash));
        files.emplace_back(std::string(f), project);
    }
    for (auto& [file, project] : files) {
        push_entity({file, EntityKind::file}, out, taken);
        if (!project.empty()) push_entity({project, EntityKind::project}, out, taken);
    }

    // 4. Capitalised words seen at least twice.
    auto words = words_of(t);
    std::unordered_map<std::string, int> counts;
    std::vector<std::string> order;
    for (auto w : words) {
        if (w.size() < 2 || w.size() > 40) continue;
        if (!text::is_uppercase(first_cp(w))) continue;
        if (!has_lower(w) && w.size() < 5) continue;
        if (is_common_word(w)) continue;
        if (counts[std::string(w)]++ == 0) order.emplace_back(w);
    }
    std::vector<std::string> counted;
    for (auto& w : order)
        if (counts[w] >= 2) counted.push_back(w);
    std::sort(counted.begin(), counted.end());
    std::stable_sort(counted.begin(), counted.end(),
                     [&](const std::string& a, const std::string& b) { return counts[a] > counts[b]; });

    // 5. Runs of two or more capitalised words are names.
    std::vector<std::string> phrases;
    std::unordered_set<std::string> phrase_set, phrase_words;
    std::vector<std::string_view> run;
    auto close = [&] {
        if (run.size() >= 2) {
            std::string p;
            for (auto w : run) {
                if (!p.empty()) p += ' ';
                p += w;
            }
            if (phrase_set.insert(p).second) {
                phrases.push_back(p);
                for (auto w : run) phrase_words.insert(std::string(w));
            }
        }
        run.clear();
    };
    for (auto w : words) {
        bool joins = w.size() >= 2 && w.size() <= 40 && text::is_uppercase(first_cp(w)) && has_lower_after_first(w) &&
                     !is_common_word(w);
        if (joins)
            run.push_back(w);
        else
            close();
    }
    close();
    for (auto& p : phrases) push_entity({p, EntityKind::person}, out, taken);

    // 6. Topics: counted words that are not part of a name.
    for (auto& w : counted)
        if (!phrase_words.count(w)) push_entity({w, EntityKind::topic}, out, taken);

    // 7. Web hosts.
    for (auto tok : tokens) {
        std::string h = text::to_lower(strip_ends(tok, alnum));
        std::string_view rest = h;
        if (rest.rfind("http://", 0) == 0)
            rest.remove_prefix(7);
        else if (rest.rfind("https://", 0) == 0)
            rest.remove_prefix(8);
        else
            continue;
        std::string_view host = rest.substr(0, rest.find('/'));
        while (host.rfind("www.", 0) == 0) host.remove_prefix(4);
        if (host.find('.') == std::string_view::npos || host.size() < 4) continue;
        push_entity({std::string(host), EntityKind::domain}, out, taken);
    }

    if (out.size() > kMaxEntities) out.resize(kMaxEntities);
    return out;
}

}  // namespace tarnwick::kg
