#include "testing/rewrite_rig.h"
#include "testing/build_paths.h"

#include "base/unicode.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kProgram = tarnwick::testing::build_dir() / "gui" / "tarnwick";
const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");
const std::string kFieldDriver = tarnwick::testing::in_tree("testing/field_driver.py");

// The page of the web surfaces: it takes each case from /case (its text,
// caret or selection, and which field), applies it to that field and says
// so at /applied, and reports what the field holds at /report whenever it
// changes. The text of a contenteditable div is its innerText.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Draft Page</title>
<style>textarea,#ce{width:900px;height:300px;font:14px sans-serif;border:1px solid #999;display:block;margin:8px;
white-space:pre-wrap;overflow:auto}</style></head><body>
<textarea id="ta" aria-label="Draft"></textarea>
<div id="ce" contenteditable="true" aria-label="Notes"></div>
<script>
const ta = document.getElementById('ta'), ce = document.getElementById('ce');
let current = -1, field = ta, seen = null, changedAt = 0;
// When the field last changed by an edit (a paste, a key), on the wall clock.
document.addEventListener('input', () => { changedAt = Date.now(); });
const textOf = () => field === ta ? ta.value : ce.innerText;
function post(path, body) {
  return fetch(path, {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(body)});
}
// The DOM point of a character offset in the div's text (a <br> counts one).
function pointAt(offset) {
  const walk = document.createTreeWalker(ce, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  let n, left = offset;
  while ((n = walk.nextNode())) {
    if (n.nodeType === Node.TEXT_NODE) {
      if (left <= n.length) return [n, left];
      left -= n.length;
    } else if (n.nodeName === 'BR') {
      if (left === 0) return [n.parentNode, Array.prototype.indexOf.call(n.parentNode.childNodes, n)];
      left -= 1;
    }
  }
  return [ce, ce.childNodes.length];
}
function apply(c) {
  field = c.field === 'contenteditable' ? ce : ta;
  field.focus();
  if (field === ta) {
    ta.value = c.text;
    ta.setSelectionRange(c.start, c.end);
  } else {
    ce.innerText = c.text;
    const r = document.createRange(), [a, ao] = pointAt(c.start), [b, bo] = pointAt(c.end);
    r.setStart(a, ao);
    r.setEnd(b, bo);
    const s = getSelection();
    s.removeAllRanges();
    s.addRange(r);
  }
  current = c.id;
  seen = textOf();
  post('/applied', {id: c.id, text: seen});
}
async function poll() {
  try {
    const c = await (await fetch('/case?have=' + current)).json();
    if (c.id !== current && c.id >= 0) apply(c);
    else if (current >= 0 && textOf() !== seen) {
      seen = textOf();
      post('/report', {id: current, text: seen, at: changedAt});
    }
  } catch (e) {}
  setTimeout(poll, 100);
}
poll();
</script></body></html>)";

// The composer page: the case's HTML goes into the field, the marks in its
// text become the caret or the selection, and the field's text and HTML are
// reported at /report whenever either changes.
constexpr const char* kComposerPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Compose Mail</title>
<style>#mail{width:900px;height:420px;font:14px sans-serif;border:1px solid #999;margin:8px;overflow:auto}
#chat{width:600px;min-height:24px;font:14px sans-serif;border:1px solid #999;margin:8px}
blockquote{margin:0 0 0 8px;border-left:2px solid #ccc;padding-left:8px}</style></head><body>
<div id="mail" contenteditable="true" role="textbox" aria-multiline="true" aria-label="Message Body"></div>
<div id="chat" contenteditable="true" role="textbox" aria-label="Write a message"></div>
<script>
const fields = {mail: document.getElementById('mail'), chat: document.getElementById('chat')};
let current = -1, field = fields.mail, seen = null, changedAt = 0;
document.addEventListener('input', () => { changedAt = Date.now(); });
// The chat box sends its message on Enter (the box is emptied, as a chat
// page does); Shift+Enter makes a new line.
fields.chat.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || e.shiftKey) return;
  e.preventDefault();
  fields.chat.innerHTML = '';
  changedAt = Date.now();
});
const state = () => JSON.stringify([field.innerText, field.innerHTML]);
function post(path, body) {
  return fetch(path, {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(body)});
}
// Takes the marks out of the field's text; where they stood.
function takeMarks(root) {
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  let n, start = null, end = null;
  while ((n = walk.nextNode())) nodes.push(n);
  for (const t of nodes) {
    for (;;) {
      const a = t.data.indexOf('\uE000'), b = t.data.indexOf('\uE001');
      if (a < 0 && b < 0) break;
      if (a >= 0 && (b < 0 || a < b)) { t.deleteData(a, 1); start = [t, a]; }
      else { t.deleteData(b, 1); end = [t, b]; }
    }
  }
  return [start, end];
}
function apply(c) {
  field = fields[c.field] || fields.mail;
  for (const f of Object.values(fields)) f.innerHTML = '';
  field.innerHTML = c.html;
  field.focus();
  const [start, end] = takeMarks(field);
  const r = document.createRange();
  if (start) r.setStart(start[0], start[1]); else { r.selectNodeContents(field); r.collapse(false); }
  if (end) r.setEnd(end[0], end[1]); else r.collapse(true);
  const s = getSelection();
  s.removeAllRanges();
  s.addRange(r);
  current = c.id;
  seen = state();
  post('/applied', {id: c.id, text: field.innerText, html: field.innerHTML});
}
async function poll() {
  try {
    const c = await (await fetch('/case?have=' + current)).json();
    if (c.id !== current && c.id >= 0) apply(c);
    else if (current >= 0 && state() !== seen) {
      seen = state();
      post('/report', {id: current, text: field.innerText, html: field.innerHTML, at: changedAt});
    }
  } catch (e) {}
  setTimeout(poll, 100);
}
poll();
</script></body></html>)";

std::string slurp_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Starts the browser on a page of the rig as a user starts it, its window
// in front; else why.
std::optional<std::string> start_browser(Surface& surface, RewriteRig& rig, const std::string& browser,
                                         const std::string& path, const std::string& page_title,
                                         const std::string& profile_suffix, std::optional<std::size_t>& program) {
    return start_browser_at(surface, rig, browser, rig.pages.base_url() + path, page_title, profile_suffix, program);
}

}  // namespace

std::optional<std::string> start_browser_at(Surface& surface, RewriteRig& rig, const std::string& browser,
                                            const std::string& url, const std::string& page_title,
                                            const std::string& profile_suffix, std::optional<std::size_t>& program) {
    const auto profile = rig.session.home() / ("profile-" + browser + profile_suffix);
    fs::create_directories(profile);
    std::string title;
    if (browser == "chromium") {
        title = page_title + " - Chromium";
        program = rig.session.start({"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--password-store=basic",
                                     "--disable-features=Translate", "--user-data-dir=" + profile.string(), url});
    } else {
        title = page_title + " \u2014 Mozilla Firefox";
        // No first-run pages, no default-browser question.
        std::ofstream(profile / "user.js")
            << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
               "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
               "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
               "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
               "user_pref(\"trailhead.firstrun.didSeeAboutWelcome\", true);\n";
        program = rig.session.start({"/usr/bin/firefox-esr", "--no-remote", "--profile", profile.string(), url});
    }
    surface.set_title(title);
    if (rig.session.run({kXdo, "wait-window", title, "120"}, 130s) != 0)
        return "no window titled " + title + ": " + rig.session.err(*program).substr(0, 2000);
    if (!surface.activate()) return "the window " + title + " did not come to front";
    return std::nullopt;
}

namespace {

// A native program's field through the accessibility driver.
class NativeSurface final : public Surface {
public:
    NativeSurface(RewriteRig& rig, std::string name, std::vector<std::string> argv, std::string title,
                  std::string bus_name, std::map<std::string, std::string> env)
        : Surface(rig, std::move(name)), argv_(std::move(argv)), bus_(std::move(bus_name)), env_(std::move(env)) {
        title_ = std::move(title);
    }
    std::optional<std::string> start() override {
        program_ = rig_.session.start(argv_, env_);
        if (rig_.session.run({kXdo, "wait-window", title_, "90"}, 100s) != 0)
            return "no window titled " + title_ + ": " + rig_.session.err(*program_).substr(0, 2000);
        if (!activate()) return "the window " + title_ + " did not come to front";
        // The program shows its tree a moment after its window.
        if (!eventually([&] { return rig_.driver.run({"focus", bus_}).has_value(); }, 60s))
            return "no focused text field in " + name_ + " on the accessibility bus: " + rig_.driver.last_error();
        return std::nullopt;
    }
    std::optional<std::string> set(const FieldState& s) override {
        if (!activate()) return "the window " + title_ + " did not come to front";
        std::vector<std::string> args{"set", bus_, s.text, std::to_string(s.caret)};
        if (s.sel_start < s.sel_end) {
            args.push_back(std::to_string(s.sel_start));
            args.push_back(std::to_string(s.sel_end));
        }
        if (!rig_.driver.run(args)) return "the field was not set: " + rig_.driver.last_error();
        return std::nullopt;
    }
    std::optional<std::string> text() override {
        auto out = rig_.driver.run({"get", bus_});
        if (!out) return std::nullopt;
        auto j = nlohmann::json::parse(*out, nullptr, false);
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    }

private:
    std::vector<std::string> argv_;
    std::string bus_;
    std::map<std::string, std::string> env_;
    std::optional<std::size_t> program_;
};

class WebSurface final : public Surface {
public:
    WebSurface(RewriteRig& rig, std::string browser, bool contenteditable)
        : Surface(rig, browser + (contenteditable ? " contenteditable" : " textarea")), browser_(std::move(browser)),
          contenteditable_(contenteditable) {}
    std::optional<std::string> start() override {
        return start_browser(*this, rig_, browser_, "/page", "Draft Page", contenteditable_ ? "-ce" : "-ta", program_);
    }
    std::optional<std::string> set(const FieldState& s) override {
        if (!activate()) return "the window " + title_ + " did not come to front";
        const int id = ++next_id_;
        const bool sel = s.sel_start < s.sel_end;
        rig_.serve_case({{"id", id},
                         {"field", contenteditable_ ? "contenteditable" : "textarea"},
                         {"text", s.text},
                         {"start", sel ? s.sel_start : s.caret},
                         {"end", sel ? s.sel_end : s.caret}});
        std::optional<nlohmann::json> applied;
        if (!eventually([&] { return (applied = rig_.page_report("/applied", id)).has_value(); }, 60s))
            return "the page did not take case " + std::to_string(id);
        if ((*applied)["text"] != s.text)
            return "the page's field holds another text: " + (*applied)["text"].dump().substr(0, 400);
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point> changed_at() override {
        auto r = rig_.page_report("/report", next_id_);
        if (!r || !(*r)["at"].is_number() || (*r)["at"].get<long long>() <= 0) return std::nullopt;
        return std::chrono::system_clock::time_point(std::chrono::milliseconds((*r)["at"].get<long long>()));
    }
    std::optional<std::string> text() override {
        auto r = rig_.page_report("/report", next_id_);
        if (!r) r = rig_.page_report("/applied", next_id_);
        if (!r || !(*r)["text"].is_string()) return std::nullopt;
        return (*r)["text"].get<std::string>();
    }

private:
    std::string browser_;
    bool contenteditable_;
    int next_id_ = 0;
    std::optional<std::size_t> program_;
};

class ComposerPage final : public ComposerSurface {
public:
    ComposerPage(RewriteRig& rig, std::string browser)
        : ComposerSurface(rig, browser + " composer"), browser_(std::move(browser)) {}
    std::optional<std::string> start() override {
        return start_browser(*this, rig_, browser_, "/composer", "Compose Mail", "-composer", program_);
    }
    std::optional<std::string> set_html(const std::string& field, const std::string& html) override {
        if (!activate()) return "the window " + title_ + " did not come to front";
        const int id = ++next_id_;
        rig_.serve_case({{"id", id}, {"field", field}, {"html", html}});
        std::optional<nlohmann::json> applied;
        if (!eventually([&] { return (applied = rig_.page_report("/applied", id)).has_value(); }, 60s))
            return "the page did not take case " + std::to_string(id);
        return std::nullopt;
    }
    // Plain lines as <div> lines, the caret or selection marked.
    std::optional<std::string> set(const FieldState& s) override {
        std::u32string t = text::to_u32(s.text);
        const bool sel = s.sel_start < s.sel_end;
        const std::size_t a = std::min(sel ? s.sel_start : s.caret, t.size()), b = std::min(sel ? s.sel_end : a, t.size());
        std::u32string marked = t.substr(0, a) + U'\uE000' + (sel ? t.substr(a, b - a) + U'\uE001' : std::u32string()) +
                                t.substr(b);
        std::string html;
        std::string line;
        const std::string all = text::from_u32(marked);
        for (std::size_t i = 0; i <= all.size(); ++i) {
            if (i == all.size() || all[i] == '\n') {
                html += line.empty() ? "<div><br></div>" : "<div>" + line + "</div>";
                line.clear();
            } else {
                line += all[i];
            }
        }
        return set_html("mail", html);
    }
    std::optional<std::string> text() override { return member("text"); }
    std::optional<std::string> html() override { return member("html"); }
    std::optional<std::chrono::system_clock::time_point> changed_at() override {
        auto r = rig_.page_report("/report", next_id_);
        if (!r || !(*r)["at"].is_number() || (*r)["at"].get<long long>() <= 0) return std::nullopt;
        return std::chrono::system_clock::time_point(std::chrono::milliseconds((*r)["at"].get<long long>()));
    }

private:
    std::optional<std::string> member(const char* name) {
        auto r = rig_.page_report("/report", next_id_);
        if (!r) r = rig_.page_report("/applied", next_id_);
        if (!r || !(*r)[name].is_string()) return std::nullopt;
        return (*r)[name].get<std::string>();
    }
    std::string browser_;
    int next_id_ = 0;
    std::optional<std::size_t> program_;
};

class WriterSurface final : public Surface {
public:
    explicit WriterSurface(RewriteRig& rig) : Surface(rig, "LibreOffice Writer") { title_ = "writer-draft.txt"; }
    std::optional<std::string> start() override {
        const auto file = rig_.session.home() / "writer-draft.txt";
        std::ofstream(file) << "A first line.\n";
        program_ = rig_.session.start({"/usr/bin/soffice", "--writer", "--norestore", "--nologo", "--nodefault",
                                       file.string()},
                                      {{"SAL_USE_VCLPLUGIN", "gtk3"}});
        if (rig_.session.run({kXdo, "wait-window", title_, "180"}, 190s) != 0)
            return "no Writer window: " + rig_.session.err(*program_).substr(0, 2000);
        if (!activate()) return "Writer did not come to front";
        if (!eventually([&] { return rig_.driver.run({"doc-get", "soffice"}).has_value(); }, 90s))
            return "no focused paragraph in Writer: " + rig_.driver.last_error();
        return std::nullopt;
    }
    std::optional<std::string> set(const FieldState& s) override {
        if (!activate()) return "Writer is not in front";
        if (text() != s.text) {
            if (!rig_.own_clipboard(s.text)) return "the clipboard did not take the document";
            if (!rig_.keys("Control_L+a") || !rig_.keys("Control_L+v")) return "no keys";
            if (!eventually([&] { return text() == s.text; }, 30s))
                return "Writer holds " + text().value_or("(unread)").substr(0, 300);
        }
        // The paragraph and the offset in it of the caret (or selection).
        const bool sel = s.sel_start < s.sel_end;
        const std::size_t at = sel ? s.sel_start : s.caret;
        std::size_t para = 0, line_start = 0, n = 0;
        for (std::size_t i = 0; i < s.text.size() && n < at; ++i) {
            if ((static_cast<unsigned char>(s.text[i]) & 0xC0) == 0x80) continue;
            ++n;
            if (s.text[i] == '\n') {
                ++para;
                line_start = n;
            }
        }
        std::vector<std::string> args{"doc-caret", "soffice", std::to_string(para), std::to_string(at - line_start)};
        if (sel) {
            args.push_back(std::to_string(s.sel_start - line_start));
            args.push_back(std::to_string(s.sel_end - line_start));
        }
        if (!rig_.driver.run(args)) return "the caret was not placed: " + rig_.driver.last_error();
        return std::nullopt;
    }
    std::optional<std::string> text() override {
        auto out = rig_.driver.run({"doc-get", "soffice"});
        if (!out) return std::nullopt;
        auto j = nlohmann::json::parse(*out, nullptr, false);
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    }

private:
    std::optional<std::size_t> program_;
};

}  // namespace

std::unique_ptr<ComposerSurface> composer_surface(RewriteRig& rig, std::string browser) {
    return std::make_unique<ComposerPage>(rig, std::move(browser));
}
std::unique_ptr<Surface> writer_surface(RewriteRig& rig) { return std::make_unique<WriterSurface>(rig); }

FieldDriver::FieldDriver(const DesktopSession& s) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : s.env()) env_text.push_back(k + "=" + v);
    env_text.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::execle("/usr/bin/python3", "python3", kFieldDriver.c_str(), "serve", static_cast<char*>(nullptr),
                 envp.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = ::fdopen(from_child[0], "r");
}

FieldDriver::~FieldDriver() {
    if (to_ >= 0) ::close(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> FieldDriver::run(const std::vector<std::string>& args) {
    error_.clear();
    if (to_ < 0 || from_ == nullptr) {
        error_ = "the driver did not start";
        return std::nullopt;
    }
    const std::string line = nlohmann::json(args).dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        error_ = "the driver does not listen";
        return std::nullopt;
    }
    std::string answer;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer += static_cast<char>(c);
    auto j = nlohmann::json::parse(answer, nullptr, false);
    if (!j.is_object()) {
        error_ = "the driver answered " + answer.substr(0, 200);
        return std::nullopt;
    }
    if (j["rc"] != 0) {
        error_ = j.value("err", std::string()) + j.value("out", std::string());
        return std::nullopt;
    }
    return j["out"].get<std::string>();
}

bool Surface::activate() {
    if (!rig_.activate(title_)) return false;
    return eventually([&] { return rig_.active_title().value_or("").find(title_) != std::string::npos; }, 20s);
}

std::unique_ptr<Surface> native_surface(RewriteRig& rig, std::string name, std::vector<std::string> argv,
                                        std::string title, std::string bus_name,
                                        std::map<std::string, std::string> env) {
    return std::make_unique<NativeSurface>(rig, std::move(name), std::move(argv), std::move(title),
                                           std::move(bus_name), std::move(env));
}

std::unique_ptr<Surface> web_surface(RewriteRig& rig, std::string browser, bool contenteditable) {
    return std::make_unique<WebSurface>(rig, std::move(browser), contenteditable);
}

RewriteRig::RewriteRig(const std::map<std::string, std::string>& program_env, const DesktopSession::Options& desktop)
    : session(desktop) {
    if (session.run({kXdo, "wait-wm", "20"}) != 0) throw std::runtime_error("no window manager");
    model.set_text_chooser([this](const RecordedRequest& r) -> std::optional<std::string> {
        auto answer = honest.answer(r);
        if (answer) {
            std::unique_lock l(hold_mu_);
            // Held until released, by the test or the rig's end: never by
            // the clock, which would let a loaded machine's answer come
            // before the test's step that needed it held.
            hold_cv_.wait(l, [&] { return !held_; });
        }
        return answer;
    });
    pages.set_reply_chooser([this](const RecordedRequest& r) -> std::optional<FakeReply> {
        const auto path = r.target.substr(0, r.target.find('?'));
        FakeReply reply;
        if (path == "/page" || path == "/composer") {
            reply.headers = {{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-store"}};
            reply.pieces = {path == "/page" ? kPage : kComposerPage};
        } else if (path == "/case") {
            std::lock_guard l(case_mu_);
            reply.headers = {{"cache-control", "no-store"}};
            reply.pieces = {case_.dump()};
        } else {
            reply.pieces = {"{}"};
        }
        return reply;
    });
    auto env = h.env(session);
    for (const auto& [k, v] : program_env) env[k] = v;
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, env);
    if (!wait_until_serving(h.home, *app)) throw std::runtime_error("no daemon: " + app_log());
    // The key's poller and the chord's grab are up: a press before them
    // goes to the window in front.
    if (!eventually([&] {
            const auto log = app_log();
            return log.find("configurable modifier-key poll") != std::string::npos &&
                   log.find("configurable fallback chord") != std::string::npos;
        }, 60s))
        throw std::runtime_error("no rewrite key: " + app_log());
}

RewriteRig::~RewriteRig() {
    release_model();
    // The whole log of the run for a look at its steps, where asked for.
    if (const char* keep = std::getenv("TARNWICK_E2E_APP_LOG")) std::ofstream(keep) << app_log();
}

void RewriteRig::hold_model() {
    std::lock_guard l(hold_mu_);
    held_ = true;
}

void RewriteRig::release_model() {
    {
        std::lock_guard l(hold_mu_);
        held_ = false;
    }
    hold_cv_.notify_all();
}

bool RewriteRig::model_asked(std::size_t n, std::chrono::milliseconds patience) {
    return eventually([&] { return honest.answered_count() >= n; }, patience);
}

bool RewriteRig::keys(const std::string& spec, int hold_ms) {
    return session.run({kXdo, "keys", spec, std::to_string(hold_ms)}) == 0;
}

// Held a quarter second: still a tap (half a second is a hold), and long
// enough for a poller that a loaded machine wakes late.
//
// The X server times the tap and stamps its release. A server that got no
// CPU between the press and the release (two busy cores) stamped the tap
// held 1,180 ms, and the program rightly took it as the hold it was told
// of and opened its edit pad: no user's tap is stretched so, since their
// keys are stamped as they come. xdo reads the stamps back; a tap they make
// a hold is undone as a user would (Escape on the pad, once it has the
// keyboard) and made again, once the window that had the keyboard has it
// back.
bool tap_rewrite_key(DesktopSession& session, const std::function<std::string()>& program_log) {
    constexpr int kStretched = 3;
    const std::string pad = "Tarnwick Edit\n";
    const auto active = [&] { return session.output_of({kXdo, "active"}); };
    const auto had_keyboard = active();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto log_at = program_log().size();
        const int made = session.run({kXdo, "keys", "Shift_R", "250", "--held-under", "500"});
        if (made != kStretched) return made == 0;
        const auto since = [&] {
            auto log = program_log();
            return log.substr(std::min(log_at, log.size()));
        };
        std::string log;
        if (!eventually([&] {
                log = since();
                return log.find("edit mode: opened") != std::string::npos ||
                       log.find("edit mode: open failed") != std::string::npos;
            }, 30s))
            return false;
        if (log.find("edit mode: opened") != std::string::npos) {
            // The pad's page closes it on Escape once it has loaded (the
            // program says so once: the page stays loaded while hidden).
            if (!eventually([&] { return program_log().find("edit mode: the pad's page is ready") != std::string::npos; },
                            30s))
                return false;
            const auto closed = [&] { return since().find("edit mode: closed (reason=esc") != std::string::npos; };
            for (int escape = 0; escape < 5 && !closed(); ++escape) {
                if (!eventually([&] { return active() == pad; }, 20s)) return false;
                if (session.run({kXdo, "keys", "Escape"}) != 0) return false;
                (void)eventually(closed, 3s);
            }
            if (!closed()) return false;
        }
        if (!eventually([&] { return active() == had_keyboard; }, 20s)) return false;
    }
    return false;
}

bool double_tap_rewrite_key(DesktopSession& session, std::string* why) {
    // The program's reading of the rewrite key: a press held 500 ms is a
    // hold, one under 30 ms no tap of its own; a second tap whose release
    // comes within 450 ms of the first's makes the double tap.
    constexpr long kHold = 500, kTooShort = 30, kWindow = 450;
    const auto taps = stamped_taps(session, "Shift_R", 2, 150, 120);
    if (!taps) {
        if (why) *why = "the taps could not be made, or their stamps did not come back";
        return false;
    }
    const long first = taps->held[0], second = taps->held[1], gap = taps->gaps[0];
    if (first >= kTooShort && first < kHold && second < kHold && gap + second <= kWindow) return true;
    // A server that got no CPU when a delay ended made the key's event late
    // and stamped it so; no user's taps are stretched this way, since their
    // keys are stamped as they come. What the program made of these taps
    // (a rewrite of the field, the pad opened by a hold and closed by the
    // next tap) is no double tap to go on from.
    if (why) *why = "the X server stamped the double tap " + taps->str() + ", which the program rightly reads otherwise";
    return false;
}

bool RewriteRig::tap_rewrite_key() {
    return testing::tap_rewrite_key(session, [this] { return app_log(); });
}
bool RewriteRig::press_chord() { return keys("Super_L+Shift_L+g"); }

bool RewriteRig::activate(const std::string& title) { return session.run({kXdo, "activate", title}) == 0; }

std::string RewriteRig::xdo(const std::vector<std::string>& args) {
    const auto file = session.home() / "xdo-out.txt";
    std::string cmd = shell_quote(kXdo);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    if (session.run({"/bin/sh", "-c", cmd + " > " + shell_quote(file.string())}) != 0) return {};
    return slurp_file(file);
}

std::optional<std::string> RewriteRig::active_title() {
    auto t = xdo({"active"});
    if (t.empty()) return std::nullopt;
    if (t.back() == '\n') t.pop_back();
    return t;
}

bool RewriteRig::own_clipboard(const std::string& text) {
    if (clipboard_owner_) session.stop(*clipboard_owner_);
    clipboard_owner_ = session.start({kXdo, "copy", text});
    const auto n = *clipboard_owner_;
    return eventually([&] { return session.out(n).find("copied") != std::string::npos && clipboard() == text; }, 20s);
}

std::optional<std::string> RewriteRig::clipboard() {
    const auto file = session.home() / "clipboard.txt";
    if (session.run({"/bin/sh", "-c", shell_quote(kXdo) + " clipboard > " + shell_quote(file.string())}) != 0)
        return std::nullopt;
    return slurp_file(file);
}

bool RewriteRig::sessions_reach(std::size_t n, std::chrono::milliseconds patience) {
    return eventually([&] { return sessions().size() >= n; }, patience);
}

bool RewriteRig::focus_reads_field(const std::string& tail, std::chrono::milliseconds patience) {
    return eventually([&] {
        auto read = http_post_reply(h.port, "/inline/read-fast", h.home.token(), "{}");
        last_focus_read = read ? std::to_string(read->status) + " " + read->body : std::string("(no answer)");
        if (!read || read->status != 200) return false;
        auto j = nlohmann::json::parse(read->body, nullptr, false);
        if (!j.is_object()) return false;
        std::string value = j.value("value", std::string());
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
        return value.ends_with(tail);
    }, patience);
}

bool RewriteRig::focus_reads_text(const std::string& part, std::chrono::milliseconds patience) {
    return eventually([&] {
        auto read = http_post_reply(h.port, "/inline/read-fast", h.home.token(), "{}");
        last_focus_read = read ? std::to_string(read->status) + " " + read->body : std::string("(no answer)");
        if (!read || read->status != 200) return false;
        auto j = nlohmann::json::parse(read->body, nullptr, false);
        // Gecko's accessibility text pads characters outside the BMP.
        return j.is_object() &&
               text::strip_astral_padding(j.value("value", std::string())).find(part) != std::string::npos;
    }, patience);
}

std::string RewriteRig::app_log() const { return app ? app->out() + app->err() : std::string(); }

void RewriteRig::serve_case(const nlohmann::json& c) {
    std::lock_guard l(case_mu_);
    case_ = c;
}

std::optional<nlohmann::json> RewriteRig::page_report(const std::string& path, int id) const {
    const auto asked = pages.requests();
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        if (it->method != "POST" || it->target != path) continue;
        auto j = nlohmann::json::parse(it->body, nullptr, false);
        if (j.is_object() && j.value("id", -1) == id) return j;
    }
    return std::nullopt;
}

std::optional<std::string> rewrite_rig_missing() {
    if (auto m = DesktopSession::missing_program()) return *m + " is not installed (scripts/setup installs it)";
    if (!fs::exists(kProgram)) return std::string("the desktop program is not built");
    if (::access("/usr/bin/python3", X_OK) != 0) return std::string("python3 is not installed (scripts/setup installs it)");
    return std::nullopt;
}

}  // namespace tarnwick::testing
