#include "daemon/capture/dedup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "core/text/snapshot_key.h"

namespace tarnwick::dedup {
namespace {

TEST(CleanText, Cases) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"only blanks and invisibles", " \t\u200b\ufeff\n \n", ""},
        {"zero-width joins", "a\u200bb", "ab"},
        {"form feed vanishes", "a\fb", "ab"},
        {"squeeze, blank and repeated lines", "  x \t y  \r\n\nx  y\n", "x y"},
        {"a blank a", "a\n\na", "a"},
        {"a b a", "a\nb\na", "a\nb\na"},
        {"no-break space kept inside, trimmed at ends", "\u00a0a\u00a0b\u00a0", "a\u00a0b"},
        {"C1 controls stay", "a\u0085b", "a\u0085b"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.name;
}

TEST(DropPartialLines, Cases) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"single line unchanged", "one\r\n", "one\r\n"},
        {"unfinished word", "Hello wor\nHello world", "Hello world"},
        {"short prefix ending before a space stays", "Hi\nHi there", "Hi\nHi there"},
        {"16+ characters need no word test", "Meeting notes for\nMeeting notes for today", "Meeting notes for today"},
        {"repeated line stays", "abc\nabc\nabcdef", "abc\nabc\nabcdef"},
        {"prefix ending inside a character is no prefix", "caf\xc3\nab\ncaf\xc3\xa9", "caf\xc3\nab\ncaf\xc3\xa9"},
        {"chain of prefixes", "ab\nabc\nabcd", "abcd"},
        {"CRLF becomes LF and final break dropped", "x\r\ny\r\n", "x\ny"},
        {"blank lines stay", "Hello wor\n\nHello world", "\nHello world"},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_partial_lines(c.in), c.out) << c.name;

    std::string many;
    for (int i = 0; i < 5001; ++i) many += "l\r\n";
    EXPECT_EQ(drop_partial_lines(many), many);
}

// The rule written out pairwise, every line against every other, in line
// order, skipping partners already dropped: what the sorted single pass must
// reproduce byte for byte.
std::string drop_partial_lines_pairwise(std::string_view in) {
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < in.size();) {
        size_t lf = in.find('\n', pos);
        size_t end = lf == std::string_view::npos ? in.size() : lf;
        size_t line_end = end;
        if (lf != std::string_view::npos && line_end > pos && in[line_end - 1] == '\r') --line_end;
        lines.push_back(in.substr(pos, line_end - pos));
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    if (lines.size() < 2 || lines.size() > 5000) return std::string(in);
    std::vector<bool> dropped(lines.size(), false);
    auto alnum_at = [](std::string_view s, size_t p) { return text::is_alphanumeric(text::next_code_point(s, p)); };
    for (size_t a = 0; a < lines.size(); ++a) {
        std::string_view ta = text::trim_ws(lines[a]);
        if (ta.empty()) continue;
        int same = 0;
        for (auto l : lines) same += text::trim_ws(l) == ta;
        if (same >= 2) continue;
        size_t last = ta.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(ta[last]) & 0xC0) == 0x80) --last;
        for (size_t b = 0; b < lines.size() && !dropped[a]; ++b) {
            std::string_view tb = text::trim_ws(lines[b]);
            if (b == a || dropped[b] || tb.size() <= ta.size() || !tb.starts_with(ta)) continue;
            if ((static_cast<unsigned char>(tb[ta.size()]) & 0xC0) == 0x80) continue;
            if (text::char_count(ta) >= 16 || (alnum_at(ta, last) && alnum_at(tb, ta.size()))) dropped[a] = true;
        }
    }
    std::string out;
    bool first = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (dropped[i]) continue;
        if (!first) out += '\n';
        out.append(lines[i]);
        first = false;
    }
    return out;
}

TEST(DropPartialLines, AgreesWithThePairwiseRuleOnGeneratedTexts) {
    // Lines cut from a few base texts at any byte (inside a character too),
    // so prefixes, repeats, chains, lines either side of 16 characters,
    // broken characters, padding and CR LF breaks all occur often.
    const std::vector<std::string> bases = {"Meeting notes for today \xe2\x80\x94 draft 7", "Hello world",
                                            "caf\xc3\xa9 au lait, \xc3\xa9t\xc3\xa9 2026",
                                            "ab-cd ef\xef\xbf\xbcgh ij", "  \t"};
    std::mt19937 rng(20261216);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        int nlines = 1 + static_cast<int>(rng() % 8);
        for (int l = 0; l < nlines; ++l) {
            const std::string& base = bases[rng() % bases.size()];
            if (rng() % 5 == 0) text += " ";
            text += base.substr(0, rng() % (base.size() + 1));
            if (rng() % 5 == 0) text += "\t";
            text += rng() % 4 == 0 ? "\r\n" : "\n";
        }
        if (rng() % 2) text.pop_back();
        ASSERT_EQ(drop_partial_lines(text), drop_partial_lines_pairwise(text)) << testing::PrintToString(text);
    }
}

TEST(AppNameFromExe, Cases) {
    EXPECT_EQ(snapshot_key::app_name_from_exe("Code.exe"), "code");
    EXPECT_EQ(snapshot_key::app_name_from_exe(" WINWORD.EXE "), "winword");
    EXPECT_EQ(snapshot_key::app_name_from_exe("Safari.app"), "safari");
    EXPECT_EQ(snapshot_key::app_name_from_exe("Notepad.Exe"), "notepad.exe");
    EXPECT_EQ(snapshot_key::app_name_from_exe(".exe"), "");
    EXPECT_EQ(snapshot_key::app_name_from_exe("Foo .exe"), "foo ");
    EXPECT_EQ(snapshot_key::app_name_from_exe("ÄPP"), "äpp");
}

}  // namespace
}  // namespace tarnwick::dedup
