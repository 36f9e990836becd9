#include "daemon/attention/numbered_source.h"

#include <array>
#include <cstdlib>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::attention {

namespace {

constexpr std::size_t kSourceChars = 16000;
constexpr std::size_t kPieceChars = 1000;

const Regex& compiled(const char* what, std::string_view pattern) {
    auto r = Regex::compile(pattern);
    if (!r) {
        log::get("tarnwick_d::attention").error("{}", what);
        std::abort();
    }
    return *new Regex(std::move(*r));  // shared read-only for the process
}

void push_chunks(std::vector<std::string>& out, std::string_view part) {
    while (!part.empty()) {
        auto chunk = text::truncate_chars(part, kPieceChars);
        out.emplace_back(chunk);
        part.remove_prefix(chunk.size());
    }
}

}  // namespace

const Regex& clock_pattern() {
    static const Regex& re = compiled("clock regex", R"((?i)\b[0-2]?[0-9](?::[0-5][0-9]\s*(?:am|pm)?|\s*(?:am|pm))\b)");
    return re;
}

const Regex& date_pattern() {
    static const Regex& re = compiled(
        "date regex",
        R"((?i)(\b\d{4}-\d{1,2}-\d{1,2}\b|\b\d{1,2}[./]\d{1,2}(?:[./]\d{2,4})?\b|\b\d{1,2}(?:st|nd|rd|th)?\.?\s*(?:jan|feb|mar|apr|maj|may|jun|jul|aug|sep|okt|oct|nov|dec)[a-zäö]*\b|\b(?:jan|feb|mar|apr|maj|may|jun|jul|aug|sep|okt|oct|nov|dec)[a-zäö]*\.?\s+\d{1,2}(?:[^\d:]|$)|\b(?:mon|tue|wed|thu|fri|sat|sun|mån|tis|ons|tor|fre|lör|sön)[a-zäö]*\.?\s+\d{1,2}(?:[^\d:]|$)|\b\d{1,2}\s+(?:mån|tis|ons|tor|fre|lör|sön)[a-zäö]*\b|\b(?:today|tomorrow|tonight|idag|imorgon|ikväll)\b|\bi\s?(?:dag|morgon|kväll)\b))");
    return re;
}

const Regex& relative_day_pattern() {
    static const Regex& re = compiled(
        "constant regex", R"((?i)\b(today|tomorrow|tonight|idag|imorgon|ikväll)\b|\bi\s+(dag|morgon|kväll)\b)");
    return re;
}

std::vector<std::string> number_source(std::string_view text) {
    text = text::truncate_chars(text, kSourceChars);
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        text.remove_prefix(line.size());
        while (!line.empty()) {
            auto stop = line.find(". ");
            std::string_view part = line.substr(0, stop == std::string_view::npos ? line.size() : stop + 2);
            line.remove_prefix(part.size());
            push_chunks(out, part);
        }
    }
    return out;
}

Result<std::string> resolve_piece_ref(const std::vector<std::string>& pieces, std::uint64_t n,
                                      std::size_t min_bytes) {
    if (n == 0) return fail("evidence reference is one-based", "attention_evidence");
    if (n > pieces.size()) return fail("evidence reference outside source", "attention_evidence");
    std::size_t first = n - 1, last = n - 1;
    while (true) {
        std::string joined;
        for (std::size_t i = first; i <= last; ++i) joined += pieces[i];
        if (text::trim_ws(joined).size() >= min_bytes) return joined;
        if (last + 1 < pieces.size()) {
            ++last;
        } else if (first > 0) {
            --first;
        } else {
            return joined;
        }
    }
}

std::vector<std::uint64_t> cancellation_piece_numbers(const std::vector<std::string>& pieces) {
    static constexpr std::array<std::string_view, 6> kWords = {"cancel",    "removed from", "postpon",
                                                              "reschedul", "inställd",     "flytta"};
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string lower = text::to_lower(pieces[i]);
        for (auto w : kWords)
            if (lower.find(w) != std::string::npos) {
                out.push_back(i + 1);
                break;
            }
    }
    return out;
}

std::string render_numbered(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (text::trim_ws(pieces[i]).empty()) {
            out += pieces[i];
        } else {
            out += "[" + std::to_string(i + 1) + "] " + pieces[i];
        }
    }
    return out;
}

}  // namespace tarnwick::attention
