// The rewrite as a user waits for it in the programs people use: from the
// release of the rewrite key (a right-Shift tap) to the rewritten text in
// the field, through the real desktop program and daemon in a private
// desktop session, with the honest test model answering at once. Fields of
// 2 KB and 50 KB (paragraphs, the caret at the end: the last paragraph is
// rewritten) in gedit (GTK 3), pluma (MATE's GTK 3 editor) and a Chromium
// textarea, of 50 KB in a Chromium contenteditable div, of half a KB in a
// LibreOffice Writer document (its paragraphs, written through their own
// accessible editing; "writer keys": the caret moved last with the user's
// Ctrl+Home and Ctrl+End), and of 2 KB in a web mail composer page in Chromium
// (its draft as nested <div> lines above a quoted reply, 2 KB and 20 KB)
// and of 2 KB in a Firefox textarea; p50, p95 and the slowest over the
// rounds.
//
// Beside it, the user's clipboard: before each press it holds a text of the
// user's, and the second figure is the time from the rewritten text in the
// field to the clipboard holding that text again. The clipboard's owners
// are followed through the X server's own notices of each new owner (as
// the daemon's clipboard follows them, stamped by the server to the
// millisecond), never by reading its content while the rewrite is on it: a
// read then would count as the paste's read and hasten the restore. The
// restore is the last change of owner before the round is over; the
// content is read once after that, when the clipboard has been still for a
// moment, and must be the user's text. A restore the field's check saw
// after it counts as 0; a round whose clipboard still held something else
// counts as "not back" and as at least the time to that read.
//
// The release is when the key's helper returns (it lets the key go last).
// The text is in the field when Chromium's page saw the edit (its own input
// event, on the wall clock) or, in gedit, when a read through the
// accessibility tree first gives the whole expected text (a read takes a
// few milliseconds, more for 50 KB: the gedit figures include one).
//
//   release_to_text_bench [ROUNDS]   (default 10 rounds per program and size)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/x11_clipboard.h"
#include "testing/rewrite_rig.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

// Distinct paragraphs up to `bytes`, the round's number in the last one.
std::string field_text(std::size_t bytes, int round) {
    std::string v;
    for (int i = 0; v.size() + 200 < bytes; ++i)
        v += "Paragraph " + std::to_string(i) + ": we could meet on monday at ten, if that works for the team.\n\n";
    v += "round " + std::to_string(round) + " of the bench: let me know if that works and i will tell the others";
    return v;
}

std::size_t chars(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The quoted reply below a composer's draft, as web mail lays it out: a
// round lands only with it untouched.
const std::string kQuote =
    "<div><br></div><div class=\"quote\"><div>On Monday, Mira Stone wrote:</div><blockquote><div>Can you confirm the "
    "crane booking for the harbour job?</div><div><br></div><div>Mira</div></blockquote></div>";

// The field's paragraphs as a composer's draft: nested <div> lines, a blank
// line between paragraphs, the caret at the end of the last one.
std::string composer_html(const std::string& text) {
    std::string out = "<div dir=\"ltr\">";
    for (std::size_t at = 0;;) {
        const auto end = text.find("\n\n", at);
        out += "<div>" + text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) break;
        out += "</div><div><br></div>";
        at = end + 2;
    }
    return out + std::string(testing::kCaretMark) + "</div></div>" + kQuote;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The user's clipboard in one round: back after `ms` from the text in the
// field; `back` false when it still held something else at the end.
struct Restore {
    double ms = 0;
    bool back = true;
    bool changed = false;  // the clipboard had another owner meanwhile
};

struct Rounds {
    std::vector<double> text_ms;
    std::vector<Restore> restores;
};

// The text the user copied before press `round`.
std::string users_copy(int round) {
    return "the user's own copy " + std::to_string(round) + ": crane booking ref HX-" + std::to_string(4410 + round);
}

// The rounds' times in milliseconds; empty when a round did not land. In a
// composer page the field is its markup: the round lands when the rewrite
// of the draft's last line stands in it.
Rounds measure(testing::RewriteRig& r, testing::Surface& s, platform::Clipboard& cb, std::size_t bytes, int rounds,
               std::vector<std::string>& slow_logs, testing::ComposerSurface* composer = nullptr,
               bool caret_by_keys = false) {
    Rounds out;
    for (int i = 0; i < rounds; ++i) {
        const auto text = field_text(bytes, i);
        const auto last = text.substr(text.rfind("\n\n") + 2);
        if (auto why = composer ? composer->set_html("mail", composer_html(text)) : s.set({text, chars(text)})) {
            std::fprintf(stderr, "%s: %s\n", s.name().c_str(), why->c_str());
            return {};
        }
        // The caret moved last by the user's keys (Writer reached by keys):
        // to the start and back to the end of the document.
        if (caret_by_keys && (!r.keys("Control_L+Home") || !r.keys("Control_L+End"))) {
            std::fprintf(stderr, "%s: no keys\n", s.name().c_str());
            return {};
        }
        // Copied after the field is set: Writer's document is set by a paste.
        const auto copy = users_copy(i);
        if (!r.own_clipboard(copy)) {
            std::fprintf(stderr, "%s: the clipboard did not take the user's copy\n", s.name().c_str());
            return {};
        }
        // A composer's draft is followed by its quoted reply.
        const auto tail = last.substr(last.size() - 30);
        if (!(composer ? r.focus_reads_text(tail) : r.focus_reads_field(tail))) {
            std::fprintf(stderr, "%s: the daemon does not read the field\n", s.name().c_str());
            return {};
        }
        const auto before = r.sessions().size();
        const auto asked = r.honest.answered_count();
        const auto log_at = r.app_log().size();
        const std::uint32_t seq = cb.sequence_number();
        if (!r.tap_rewrite_key()) return {};
        const auto released = Wall::now();
        std::optional<Wall::time_point> landed;
        std::string broken;
        std::string expected;
        const bool ok = testing::eventually([&] {
            // The field once the text the prompt marked is replaced by its
            // rewrite (a short field's paragraphs are rewritten together).
            if (composer) {
                // Every line of the slice the model was asked for stands
                // rewritten: a draft delivered line by line is in the
                // field only with its last line.
                const auto answered = r.honest.answered();
                if (answered.size() <= asked) return false;
                const auto& slice = answered.back().ask.slice;
                const auto html = composer->html();
                if (slice.empty() || !html) return false;
                for (std::size_t at = 0; at < slice.size();) {
                    const auto nl = std::min(slice.find('\n', at), slice.size());
                    if (nl > at && html->find(testing::honest_rewrite_of(slice.substr(at, nl - at))) == std::string::npos)
                        return false;
                    at = nl + 1;
                }
                if (!html->ends_with(kQuote)) {
                    broken = "the quoted reply changed: " + html->substr(html->size() > 600 ? html->size() - 600 : 0);
                    return true;
                }
                landed = s.changed_at().value_or(Wall::now());
                return true;
            }
            if (expected.empty()) {
                const auto answered = r.honest.answered();
                if (answered.size() <= asked) return false;
                const auto& slice = answered.back().ask.slice;
                const auto at = text.find(slice);
                if (slice.empty() || at == std::string::npos) return false;
                expected = text.substr(0, at) + testing::honest_rewrite_of(slice) + text.substr(at + slice.size());
            }
            auto t = s.text();
            if (!t || *t != expected) return false;
            landed = s.changed_at().value_or(Wall::now());
            return true;
        }, 60s);
        if (!broken.empty()) {
            std::fprintf(stderr, "%s: round %d: %s\n", s.name().c_str(), i, broken.c_str());
            return {};
        }
        if (!ok || !r.sessions_reach(before + 1)) {
            std::fprintf(stderr, "%s: round %d did not land\n", s.name().c_str(), i);
            return {};
        }
        out.text_ms.push_back(std::chrono::duration<double, std::milli>(*landed - released).count());
        // Still for 300 ms (or 15 s gone): the round's last change is in.
        std::uint32_t seen = cb.sequence_number();
        for (const auto until = std::chrono::steady_clock::now() + 15s;
             cb.wait_for_change(seen, 300ms) && std::chrono::steady_clock::now() < until;)
            seen = cb.sequence_number();
        const auto changes = cb.changes_since(seq);
        std::string holds;
        if (auto sess = cb.open())
            if (auto t = (*sess)->text()) holds = *t;
        // The field's time on the steady clock the owners' notices carry.
        const auto landed_steady =
            std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(Wall::now() - *landed);
        Restore rs;
        rs.changed = !changes.empty();
        rs.back = holds == copy;
        const auto end = rs.back ? (changes.empty() ? landed_steady : changes.back().at) : std::chrono::steady_clock::now();
        rs.ms = std::max(0.0, std::chrono::duration<double, std::milli>(end - landed_steady).count());
        out.restores.push_back(rs);
        if (!rs.back || rs.ms > 500) {
            std::string lines = s.name() + " " + std::to_string(bytes) + " B round " + std::to_string(i) + ": " +
                                (rs.back ? "back after " : "not back (holds \"" + holds.substr(0, 60) + "\") after ") +
                                std::to_string(static_cast<int>(rs.ms)) + " ms; " + std::to_string(changes.size()) +
                                " owner changes; the program's lines of the round:\n";
            const auto log = r.app_log();
            for (std::size_t at = std::min(log_at, log.size()); at < log.size();) {
                const auto nl = log.find('\n', at);
                const auto line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                if (line.find("inline") != std::string::npos && line.find("inline_rewrite_completed") == std::string::npos)
                    lines += "    " + line.substr(0, 400) + "\n";
                if (nl == std::string::npos) break;
                at = nl + 1;
            }
            // The first slow round of a field tells what its restore waited for.
            if (slow_logs.empty() || slow_logs.back().rfind(s.name() + " " + std::to_string(bytes) + " B", 0) != 0)
                slow_logs.push_back(lines);
        }
    }
    return out;
}

std::vector<double> restore_ms(const std::vector<Restore>& v) {
    std::vector<double> out;
    for (const auto& r : v) out.push_back(r.ms);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (auto m = testing::rewrite_rig_missing()) {
        std::fprintf(stderr, "release_to_text_bench: %s\n", m->c_str());
        return 1;
    }
    std::printf("%-26s %6s %6s | %6s %6s %6s | %6s %6s %6s %8s %8s\n", "", "", "", "text", "", "", "clip",
                "", "", "", "");
    std::printf("%-26s %6s %6s | %6s %6s %6s | %6s %6s %6s %8s %8s\n", "program", "field", "rounds", "p50", "p95",
                "max", "p50", "p95", "max", "not back", "touched");
    std::printf("(milliseconds; text: key release to text in the field; clip: text in the field to the user's\n"
                " clipboard back, from the X server's owner notices, 1 ms resolution)\n");
    int failed = 0;
    std::vector<std::string> slow_logs;
    struct Program {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    // Writer's document is read back through the paragraphs it shows: a
    // draft that fits its window.
    std::vector<Program> programs{{"gedit", {2 * 1024, 50 * 1024}},
                                  {"pluma", {2 * 1024, 50 * 1024}},
                                  {"writer", {512}},
                                  {"writer keys", {512}},
                                  {"chromium", {2 * 1024, 50 * 1024}},
                                  {"chromium contenteditable", {50 * 1024}},
                                  {"chromium composer", {2 * 1024, 20 * 1024}},
                                  {"firefox", {2 * 1024}}};
    // TARNWICK_BENCH_PROGRAMS=pluma,writer measures only those.
    if (const char* only = std::getenv("TARNWICK_BENCH_PROGRAMS"))
        std::erase_if(programs, [&](const Program& p) {
            return ("," + std::string(only) + ",").find("," + std::string(p.name) + ",") == std::string::npos;
        });
    for (const auto& program : programs) {
        testing::RewriteRig r;
        const std::string name = program.name;
        testing::ComposerSurface* composer = nullptr;
        std::unique_ptr<testing::Surface> s;
        if (name == "gedit") {
            s = testing::native_surface(r, "gedit", {"/usr/bin/gedit", "--standalone"}, "Untitled Document 1 - gedit",
                                        "gedit");
        } else if (name == "pluma") {
            s = testing::native_surface(r, "pluma", {"/usr/bin/pluma"}, "Unsaved Document 1 - Pluma", "pluma");
        } else if (name == "writer" || name == "writer keys") {
            s = testing::writer_surface(r);
        } else if (name == "chromium composer") {
            // A web mail composer: the draft as <div> lines.
            auto c = testing::composer_surface(r, "chromium");
            composer = c.get();
            s = std::move(c);
        } else {
            s = testing::web_surface(r, name == "firefox" ? "firefox" : "chromium", name == "chromium contenteditable");
        }
        if (auto why = s->start()) {
            std::fprintf(stderr, "%s: %s\n", program.name, why->c_str());
            return 1;
        }
        auto cb = platform::linux_backend::make_x11_clipboard(r.session.env().at("DISPLAY"));
        if (!cb) {
            std::fprintf(stderr, "%s: no clipboard: %s\n", program.name, cb.error().to_string().c_str());
            return 1;
        }
        for (std::size_t bytes : program.sizes) {
            const auto got = measure(r, *s, **cb, bytes, rounds, slow_logs, composer, name == "writer keys");
            const auto& times = got.text_ms;
            if (times.empty()) {
                ++failed;
                continue;
            }
            const auto clip = restore_ms(got.restores);
            const auto not_back = std::count_if(got.restores.begin(), got.restores.end(), [](const Restore& x) { return !x.back; });
            const auto touched = std::count_if(got.restores.begin(), got.restores.end(), [](const Restore& x) { return x.changed; });
            std::printf("%-26s %5.1fK %6zu | %6.0f %6.0f %6.0f | %6.0f %6.0f %6.0f %8td %8td\n", name.c_str(),
                        static_cast<double>(bytes) / 1024, times.size(), percentile(times, 0.5), percentile(times, 0.95),
                        percentile(times, 1.0), percentile(clip, 0.5), percentile(clip, 0.95), percentile(clip, 1.0),
                        not_back, touched);
            std::fflush(stdout);
        }
    }
    for (const auto& l : slow_logs) std::printf("\n%s", l.c_str());
    return failed == 0 ? 0 : 1;
}
