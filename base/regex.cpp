#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.h"

#include <pcre2.h>

#include <atomic>
#include <mutex>

namespace tarnwick {

namespace {
std::atomic<uint64_t> g_limit_hits{0};

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    return n < 0 ? "pcre2 error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buf), size_t(n));
}

// Each thread gets its own JIT stack, large enough that long repetitive
// texts end by the match limit, not by running out of stack. The memory is
// reserved, and only touched as deep matches need it.
pcre2_jit_stack* thread_jit_stack(void*) {
    struct Holder {
        pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 16 * 1024 * 1024, nullptr);
        ~Holder() {
            if (stack) pcre2_jit_stack_free(stack);
        }
    };
    thread_local Holder h;
    return h.stack;
}
struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
}  // namespace

struct Regex::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* mctx = nullptr;
    // Compiled to machine code at its first match rather than with the
    // pattern: a program compiles many patterns it may never match (the
    // desktop program 152 at its start, of which it matched 16 there), and
    // each one's machine code took memory for the program's life and time
    // at its start. Every match, the first included, runs the machine code.
    mutable std::once_flag jit_once;
    void compile_jit() const {
        if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0) pcre2_jit_stack_assign(mctx, thread_jit_stack, nullptr);
    }
    ~Code() {
        if (mctx) pcre2_match_context_free(mctx);
        if (code) pcre2_code_free(code);
    }
};

std::string_view RegexMatch::group(std::string_view subject, size_t i) const {
    if (i >= groups.size() || !groups[i].matched()) return {};
    return subject.substr(groups[i].start, groups[i].end - groups[i].start);
}

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dotall) flags |= PCRE2_DOTALL;
    if (options.extended) flags |= PCRE2_EXTENDED;
    if (options.ucp) flags |= PCRE2_UCP;
    if (options.anchored) flags |= PCRE2_ANCHORED;
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                     &offset, nullptr);
    if (!code) {
        return fail("invalid pattern at offset " + std::to_string(offset) + ": " + pcre2_message(err), "regex");
    }
    auto c = std::make_shared<Code>();
    c->code = code;
    c->mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c->mctx, options.match_limit);
    pcre2_set_depth_limit(c->mctx, options.depth_limit);
    Regex r;
    r.code_ = std::move(c);
    r.pattern_ = std::string(pattern);
    r.options_ = options;
    return r;
}

Result<std::optional<RegexMatch>> Regex::try_search(std::string_view subject, size_t start) const {
    return run(subject, start, false);
}

std::optional<RegexMatch> Regex::search_valid_utf8(std::string_view subject, size_t start) const {
    auto r = run(subject, start, false, true);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<RegexMatch> Regex::match_at_valid_utf8(std::string_view subject, size_t pos) const {
    auto r = run(subject, pos, true, true);
    if (!r) return std::nullopt;
    return std::move(*r);
}

Result<std::optional<RegexMatch>> Regex::run(std::string_view subject, size_t start, bool anchored,
                                             bool valid_utf8) const {
    if (start > subject.size()) return std::optional<RegexMatch>{};
    // Other threads that reach their first match meanwhile wait for it.
    std::call_once(code_->jit_once, [this] { code_->compile_jit(); });
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> md;
    thread_local uint32_t md_pairs = 0;
    uint32_t need = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &need);
    need += 1;
    if (!md || md_pairs < need) {
        md.reset(pcre2_match_data_create(need < 16 ? 16 : need, nullptr));
        md_pairs = need < 16 ? 16 : need;
    }
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         (anchored && !options_.anchored ? PCRE2_ANCHORED : 0) | (valid_utf8 ? PCRE2_NO_UTF_CHECK : 0),
                         md.get(), code_->mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
    if (rc < 0) {
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            g_limit_hits.fetch_add(1, std::memory_order_relaxed);
            return fail("pattern gave up at its match limit: " + pcre2_message(rc), "regex_limit");
        }
        return fail("matching failed: " + pcre2_message(rc), "regex");
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    RegexMatch m;
    m.groups.resize(need);
    for (uint32_t i = 0; i < need && i < md_pairs; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        m.groups[i].start = ov[2 * i];
        m.groups[i].end = ov[2 * i + 1];
    }
    return std::optional<RegexMatch>(std::move(m));
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
    auto r = try_search(subject, start);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = search(subject, pos);
        if (!m) break;
        size_t next = m->end();
        if (m->end() == m->start()) {
            // Empty match: step over one whole character so we neither loop
            // nor land inside a UTF-8 sequence.
            next = m->end() + 1;
            while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
        }
        out.push_back(std::move(*m));
        pos = next;
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&, std::string_view)>& fn) const {
    std::string out;
    size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(last, m.start() - last));
        out += fn(m, subject);
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    return replace_all(subject, [&](const RegexMatch& m, std::string_view subj) {
        std::string r;
        for (size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            if (c != '$' || i + 1 >= replacement.size()) {
                r += c;
                continue;
            }
            char n = replacement[i + 1];
            if (n == '$') {
                r += '$';
                ++i;
            } else if (n >= '0' && n <= '9') {
                r.append(m.group(subj, size_t(n - '0')));
                ++i;
            } else if (n == '{') {
                size_t close = replacement.find('}', i + 2);
                if (close == std::string_view::npos) {
                    r += c;
                    continue;
                }
                std::string_view name = replacement.substr(i + 2, close - i - 2);
                if (auto idx = group_index(name)) r.append(m.group(subj, *idx));
                i = close;
            } else {
                r += c;
            }
        }
        return r;
    });
}

std::size_t Regex::machine_code_bytes() const {
    std::size_t n = 0;
    return pcre2_pattern_info(code_->code, PCRE2_INFO_JITSIZE, &n) == 0 ? n : 0;
}

std::optional<size_t> Regex::group_index(std::string_view name) const {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) return std::stoul(std::string(name));
    std::string n(name);
    int rc = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (rc < 0) return std::nullopt;
    return size_t(rc);
}

uint64_t Regex::limit_hits() { return g_limit_hits.load(std::memory_order_relaxed); }

}  // namespace tarnwick
