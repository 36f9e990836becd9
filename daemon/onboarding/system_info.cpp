#include "daemon/onboarding/system_info.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/fs.h"
#include "base/unicode.h"

namespace tarnwick::system_info {

namespace fs = std::filesystem;

namespace {

struct Label {
    std::string_view prefix;
    std::string_view label;
};

constexpr Label kExtensionLabels[] = {
    {"ms-python.python", "Python"},
    {"ms-python.vscode-pylance", "Python"},
    {"ms-python.debugpy", "Python"},
    {"rust-lang.rust-analyzer", "Rust"},
    {"matklad.rust-analyzer", "Rust"},
    {"ms-vscode.cpptools", "C/C++"},
    {"llvm-vs-code-extensions.vscode-clangd", "C/C++"},
    {"golang.go", "Go"},
    {"ms-dotnettools.csharp", "C#/.NET"},
    {"ms-dotnettools.vscode-dotnet-runtime", "C#/.NET"},
    {"ms-dotnettools.csdevkit", "C#/.NET"},
    {"redhat.java", "Java"},
    {"vscjava.vscode-java-pack", "Java"},
    {"vscjava.vscode-java-debug", "Java"},
    {"rebornix.ruby", "Ruby"},
    {"shopify.ruby-lsp", "Ruby"},
    {"kaiwood.endwise", "Ruby"},
    {"dbaeumer.vscode-eslint", "JavaScript/TypeScript"},
    {"esbenp.prettier-vscode", "JavaScript/TypeScript"},
    {"ms-vscode.vscode-typescript-next", "TypeScript"},
    {"vue.volar", "Vue.js"},
    {"svelte.svelte-vscode", "Svelte"},
    {"dart-code.dart-code", "Dart/Flutter"},
    {"dart-code.flutter", "Flutter"},
    {"julialang.language-julia", "Julia"},
    {"james-yu.latex-workshop", "LaTeX"},
    {"ms-vscode.powershell", "PowerShell"},
    {"ms-azuretools.vscode-docker", "Docker"},
    {"ms-kubernetes-tools.vscode-kubernetes-tools", "Kubernetes"},
    {"hashicorp.terraform", "Terraform"},
    {"github.copilot", "GitHub Copilot"},
    {"continue.continue", "Continue (AI)"},
    {"anthropic.claude-code", "Claude Code"},
    {"ms-toolsai.jupyter", "Jupyter/Data Science"},
    {"ms-toolsai.vscode-jupyter-slideshow", "Jupyter/Data Science"},
    {"charliermarsh.ruff", "Python"},
    {"tamasfe.even-better-toml", "Rust"},
    {"serayuzgur.crates", "Rust"},
};

constexpr Label kJetBrainsLabels[] = {
    {"intellijidea", "Java/JVM"}, {"pycharm", "Python"},  {"webstorm", "JavaScript/TypeScript"},
    {"clion", "C/C++"},           {"rubymine", "Ruby"},   {"goland", "Go"},
    {"rider", "C#/.NET"},         {"datagrip", "SQL/Databases"}, {"dataspell", "Data Science"},
    {"phpstorm", "PHP"},          {"rustrover", "Rust"},  {"fleet", "Multi-language"},
};

constexpr std::string_view kProjectDirs[] = {"Projects", "projects", "Code",      "code",      "dev",
                                             "Dev",      "src",      "repos",     "Repos",     "workspace",
                                             "Workspace", "git",     "Documents/GitHub", "Documents/Projects"};

std::optional<std::string> read_utf8(const fs::path& p) {
    auto s = try_read_file(p);
    if (!s || !text::is_valid_utf8(*s)) return std::nullopt;
    return s;
}

template <class F>
void each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(text::trim_ws(line))) return;
        if (nl == std::string_view::npos) return;
        pos = nl + 1;
    }
}

std::vector<fs::directory_entry> list(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
    return out;
}

void add_labels(const fs::path& dir, const Label* table, std::size_t n, std::set<std::string>& out) {
    for (const auto& e : list(dir)) {
        const std::string name = text::to_lower(text::from_utf8_lossy(e.path().filename().string()));
        for (std::size_t i = 0; i < n; ++i)
            if (name.starts_with(table[i].prefix)) {
                out.emplace(table[i].label);
                break;
            }
    }
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

bool SystemSignals::is_empty() const {
    return !git_name && !git_email && !os_username && !os_full_name && !gh_user && !npmrc_email &&
           local_repo_identities.empty() && interests.empty();
}

std::pair<std::optional<std::string>, std::optional<std::string>> read_git_user(const fs::path& path) {
    std::optional<std::string> name, email;
    auto text = read_utf8(path);
    if (!text) return {};
    bool in_user = false;
    each_line(*text, [&](std::string_view line) {
        if (text::iequals_ascii(line, "[user]")) {
            in_user = true;
            return true;
        }
        if (line.starts_with("[")) {
            in_user = false;
            return true;
        }
        if (!in_user) return true;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return true;
        const auto key = text::trim_ws(line.substr(0, eq));
        const auto value = text::trim_ws(line.substr(eq + 1));
        if (value.empty()) return true;
        if (key == "name") name = std::string(value);
        if (key == "email") email = std::string(value);
        return true;
    });
    return {name, email};
}

SignalSources default_sources() {
    SignalSources s;
    if (auto h = env("HOME"); h && !h->empty()) s.home = fs::path(*h);
    if (auto c = env("XDG_CONFIG_HOME"); c && !c->empty())
        s.config_home = fs::path(*c);
    else if (s.home)
        s.config_home = *s.home / ".config";
    // USERNAME first, as on the system the hints were named after; USER only
    // when it is absent.
    if (auto u = env("USERNAME"))
        s.username = *u;
    else if (auto u2 = env("USER"))
        s.username = *u2;
    // The account's full name: the first field of the password database's
    // comment (GECOS) field.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_gecos) {
        std::string gecos = text::from_utf8_lossy(pw.pw_gecos);
        gecos = gecos.substr(0, gecos.find(','));
        s.full_name = gecos;
    }
    return s;
}

SystemSignals collect_signals() { return collect_signals(default_sources()); }

SystemSignals collect_signals(const SignalSources& src) {
    SystemSignals s;
    if (src.home) std::tie(s.git_name, s.git_email) = read_git_user(*src.home / ".gitconfig");
    if (src.username && !src.username->empty()) s.os_username = src.username;
    if (src.full_name) {
        const auto t = text::trim_ws(*src.full_name);
        if (!t.empty()) s.os_full_name = std::string(t);
    }
    std::set<std::string> interests;
    if (src.home) add_labels(*src.home / ".vscode" / "extensions", kExtensionLabels, std::size(kExtensionLabels), interests);
    // The IDE settings folder of this OS: ~/.config/JetBrains.
    if (src.config_home)
        add_labels(*src.config_home / "JetBrains", kJetBrainsLabels, std::size(kJetBrainsLabels), interests);
    s.interests.assign(interests.begin(), interests.end());

    if (src.home) {
        std::size_t examined = 0;
        bool done = false;
        for (auto dir : kProjectDirs) {
            if (done) break;
            for (const auto& e : list(*src.home / fs::path(dir))) {
                if (examined >= MAX_REPO_ENTRIES) break;
                const fs::path cfg = e.path() / ".git" / "config";
                std::error_code ec;
                if (fs::is_regular_file(cfg, ec)) {
                    auto [name, email] = read_git_user(cfg);
                    RepoIdentity id{name, email};
                    if ((name || email) &&
                        std::find(s.local_repo_identities.begin(), s.local_repo_identities.end(), id) ==
                            s.local_repo_identities.end()) {
                        s.local_repo_identities.push_back(std::move(id));
                        if (s.local_repo_identities.size() >= MAX_REPO_IDENTITIES) {
                            done = true;
                            break;
                        }
                    }
                }
                ++examined;
            }
        }
        // The GitHub CLI keeps its hosts under the config folder on this OS.
        const fs::path hosts = (src.config_home ? *src.config_home : *src.home / ".config") / "gh" / "hosts.yml";
        if (auto text = read_utf8(hosts))
            each_line(*text, [&](std::string_view line) {
                if (!line.starts_with("user:")) return true;
                std::string_view v = text::trim_ws(line.substr(5));
                while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
                if (v.empty()) return true;
                s.gh_user = std::string(v);
                return false;
            });
        if (auto text = read_utf8(*src.home / ".npmrc"))
            each_line(*text, [&](std::string_view line) {
                if (!line.starts_with("email=")) return true;
                const auto v = text::trim_ws(line.substr(6));
                if (v.empty() || v.find('@') == std::string_view::npos) return true;
                s.npmrc_email = std::string(v);
                return false;
            });
    }
    return s;
}

}  // namespace tarnwick::system_info
