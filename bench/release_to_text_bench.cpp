// The rewrite as a user waits for it in the programs people use: from the
// release of the rewrite key (a right-Shift tap) to the rewritten text in
// the field, through the real desktop program and daemon in a private
// desktop session, with the honest test model answering at once. Fields of
// 2 KB and 50 KB (paragraphs, the caret at the end: the last paragraph is
// rewritten) in gedit (GTK 3), pluma (MATE's GTK 3 editor) and a Chromium
// textarea, of 50 KB in a Chromium contenteditable div, of half a KB in a
// LibreOffice Writer document (its paragraphs, written through their own
// accessible editing), and of 2 KB in a web mail composer page in Chromium
// (its draft as nested <div> lines above a quoted reply); p50 and p95 over
// the rounds.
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

// The rounds' times in milliseconds; empty when a round did not land. In a
// composer page the field is its markup: the round lands when the rewrite
// of the draft's last line stands in it.
std::vector<double> measure(testing::RewriteRig& r, testing::Surface& s, std::size_t bytes, int rounds,
                            testing::ComposerSurface* composer = nullptr) {
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        const auto text = field_text(bytes, i);
        const auto last = text.substr(text.rfind("\n\n") + 2);
        if (auto why = composer ? composer->set_html("mail", composer_html(text)) : s.set({text, chars(text)})) {
            std::fprintf(stderr, "%s: %s\n", s.name().c_str(), why->c_str());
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
        if (!r.tap_rewrite_key()) return {};
        const auto released = Wall::now();
        std::optional<Wall::time_point> landed;
        std::string broken;
        std::string expected;
        const bool ok = testing::eventually([&] {
            // The field once the text the prompt marked is replaced by its
            // rewrite (a short field's paragraphs are rewritten together).
            if (composer) {
                const auto html = composer->html();
                if (!html || html->find(testing::honest_rewrite_of(last)) == std::string::npos) return false;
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
        out.push_back(std::chrono::duration<double, std::milli>(*landed - released).count());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (auto m = testing::rewrite_rig_missing()) {
        std::fprintf(stderr, "release_to_text_bench: %s\n", m->c_str());
        return 1;
    }
    std::printf("%-26s %6s %7s %9s %9s   (milliseconds, key release to text in the field)\n", "program", "field",
                "rounds", "p50", "p95");
    int failed = 0;
    struct Program {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    // Writer's document is read back through the paragraphs it shows: a
    // draft that fits its window.
    std::vector<Program> programs{{"gedit", {2 * 1024, 50 * 1024}},
                                  {"pluma", {2 * 1024, 50 * 1024}},
                                  {"writer", {512}},
                                  {"chromium", {2 * 1024, 50 * 1024}},
                                  {"chromium contenteditable", {50 * 1024}},
                                  {"chromium composer", {2 * 1024}}};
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
        } else if (name == "writer") {
            s = testing::writer_surface(r);
        } else if (name == "chromium composer") {
            // A web mail composer: the draft as <div> lines.
            auto c = testing::composer_surface(r, "chromium");
            composer = c.get();
            s = std::move(c);
        } else {
            s = testing::web_surface(r, "chromium", name == "chromium contenteditable");
        }
        if (auto why = s->start()) {
            std::fprintf(stderr, "%s: %s\n", program.name, why->c_str());
            return 1;
        }
        for (std::size_t bytes : program.sizes) {
            const auto times = measure(r, *s, bytes, rounds, composer);
            if (times.empty()) {
                ++failed;
                continue;
            }
            std::printf("%-26s %5.1fK %7zu %9.0f %9.0f\n", s->name().c_str(), static_cast<double>(bytes) / 1024, times.size(),
                        percentile(times, 0.5), percentile(times, 0.95));
            std::fflush(stdout);
        }
    }
    return failed == 0 ? 0 : 1;
}
