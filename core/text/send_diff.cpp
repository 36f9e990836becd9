#include "core/text/send_diff.h"

#include <algorithm>

#include "base/json_string.h"
#include "core/text/char_props.h"

namespace tarnwick::send_diff {
namespace {

enum class Step { Equal, Removed, Added };

struct OpenHunk {
    bool open = false;
    std::string before;
    std::vector<std::string_view> removed;
    std::vector<std::string_view> added;
};

std::string join(const auto& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
    }
    return out;
}

// Closes the open hunk: appends it unless both sides are empty.
void flush_hunk(OpenHunk& h, std::vector<SendHunk>& out) {
    if (!h.open) return;
    SendHunk hunk{std::move(h.before), join(h.removed), join(h.added)};
    h = OpenHunk{};
    if (!hunk.removed.empty() || !hunk.added.empty()) out.push_back(std::move(hunk));
}

// Words of an already normalised text: its separators are single spaces.
std::vector<std::string> split_normalized(std::string_view n) {
    std::vector<std::string> out;
    while (!n.empty() && out.size() < kMaxWords) {
        const auto sp = n.find(' ');
        out.emplace_back(n.substr(0, sp));
        if (sp == std::string_view::npos) break;
        n.remove_prefix(sp + 1);
    }
    return out;
}

std::string write_json(const std::vector<SendHunk>& hunks, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back(',');
        out.push_back('{');
        bool first = true;
        auto field = [&](std::string_view key, const std::string& value) {
            if (value.empty()) return;
            if (!first) out.push_back(',');
            first = false;
            json_string::append(out, key);
            out.push_back(':');
            json_string::append(out, value);
        };
        field("before", hunks[i].before);
        field("removed", hunks[i].removed);
        field("added", hunks[i].added);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

}  // namespace

std::string_view to_string(SendMatch m) {
    switch (m) {
        case SendMatch::Verbatim: return "verbatim";
        case SendMatch::Edited: return "edited";
        case SendMatch::Replaced: return "replaced";
    }
    return "replaced";
}

std::string fold_text(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = text::decode_at(text, i);
        switch (d.cp) {
            case 0x2018: case 0x2019: case 0x201A: case 0x2032: folded.push_back('\''); break;
            case 0x201C: case 0x201D: case 0x201E: case 0x2033: folded.push_back('"'); break;
            case 0x2013: case 0x2014: case 0x2212: folded.push_back('-'); break;
            case 0x00A0: folded.push_back(' '); break;
            default: folded.append(text.substr(i, d.len));
        }
        i += d.len;
    }
    return join(text::split_ws(folded));
}

std::string normalize(std::string_view text) {
    std::string s = fold_text(text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '.' || s.back() == '!')) s.pop_back();
    return s;
}

std::vector<std::string> words(std::string_view text) { return split_normalized(normalize(text)); }

LcsTable::LcsTable(const std::vector<std::string>& a, const std::vector<std::string>& b)
    : cols_(b.size() + 1), cells_((a.size() + 1) * (b.size() + 1), 0) {
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            auto& cell = cells_[i * cols_ + j];
            if (a[i - 1] == b[j - 1]) cell = static_cast<std::uint16_t>(at(i - 1, j - 1) + 1);
            else cell = std::max(at(i - 1, j), at(i, j - 1));
        }
    }
}

LcsTable lcs_table(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return LcsTable(a, b);
}

SendMatch classify(std::string_view output, std::string_view sent) {
    const std::string na = normalize(output);
    const std::string nb = normalize(sent);
    if (na == nb) return SendMatch::Verbatim;
    const auto a = split_normalized(na);
    const auto b = split_normalized(nb);
    if (a.empty() || b.empty()) return SendMatch::Replaced;
    const auto table = lcs_table(a, b);
    const double ratio = static_cast<double>(table.at(a.size(), b.size())) /
                         static_cast<double>(std::min(a.size(), b.size()));
    return ratio >= 0.3 ? SendMatch::Edited : SendMatch::Replaced;
}

std::vector<SendHunk> diff_hunks(std::string_view output, std::string_view sent) {
    const auto a = words(output);
    const auto b = words(sent);
    std::vector<SendHunk> out;
    if (a.empty() && b.empty()) return out;
    const auto table = lcs_table(a, b);

    std::vector<std::pair<Step, std::string_view>> steps;
    steps.reserve(a.size() + b.size());
    std::size_t i = a.size();
    std::size_t j = b.size();
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && a[i - 1] == b[j - 1]) {
            steps.emplace_back(Step::Equal, a[i - 1]);
            --i;
            --j;
        } else if (j > 0 && (i == 0 || table.at(i, j - 1) >= table.at(i - 1, j))) {
            steps.emplace_back(Step::Added, b[j - 1]);
            --j;
        } else {
            steps.emplace_back(Step::Removed, a[i - 1]);
            --i;
        }
    }
    std::reverse(steps.begin(), steps.end());

    std::vector<std::string_view> window;
    OpenHunk hunk;
    for (const auto& [kind, word] : steps) {
        if (kind == Step::Equal) {
            flush_hunk(hunk, out);
            window.push_back(word);
            if (window.size() > 4) window.erase(window.begin());
            continue;
        }
        if (!hunk.open) {
            hunk.open = true;
            hunk.before = join(window);
        }
        (kind == Step::Removed ? hunk.removed : hunk.added).push_back(word);
    }
    flush_hunk(hunk, out);
    if (out.size() > kMaxHunks) out.resize(kMaxHunks);
    return out;
}

std::string diff_json(const std::vector<SendHunk>& hunks) {
    for (std::size_t n = hunks.size(); n > 0; --n) {
        std::string json = write_json(hunks, n);
        if (text::char_count(json) <= kMaxJsonChars) return json;
    }
    return "[]";
}

}  // namespace tarnwick::send_diff
