#include "daemon/db/inline_outputs.h"

#include <utility>

namespace tarnwick::db {

Result<std::optional<InlineOutputRow>> delivered_output(Connection& c, std::string_view app, std::string_view output,
                                                        std::int64_t created_at) {
    auto st = TW_TRY(
        c.cached("SELECT output_id, verdict, sent_text, sent_at, sent_source, sent_similarity, superseded_at "
                 "FROM inline_outputs WHERE app=?1 AND output=?2 AND created_at=?3"));
    TW_TRY(st.bind_all(app, output, created_at));
    if (!TW_TRY(st.step())) return std::optional<InlineOutputRow>();
    InlineOutputRow r;
    r.output_id = TW_TRY(st.int64(0));
    r.verdict = TW_TRY(st.opt_text(1));
    r.sent_text = TW_TRY(st.opt_text(2));
    r.sent_at = TW_TRY(st.opt_int64(3));
    r.sent_source = TW_TRY(st.opt_text(4));
    r.sent_similarity = TW_TRY(st.opt_real(5));
    r.superseded_at = TW_TRY(st.opt_int64(6));
    return std::optional<InlineOutputRow>(std::move(r));
}

Result<std::vector<std::string>> output_texts_since(Connection& c, std::int64_t since, std::int64_t min_length,
                                                    std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT output FROM inline_outputs WHERE created_at >= ?1 AND length(output) >= ?2 ORDER BY created_at "
        "DESC LIMIT ?3"));
    TW_TRY(st.bind_all(since, min_length, limit));
    std::vector<std::string> out;
    while (TW_TRY(st.step())) {
        auto o = st.text(0);
        if (o) out.push_back(std::move(*o));
    }
    return out;
}

Result<std::vector<std::string>> outputs_containing(Connection& c, std::string_view needle, std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT output FROM inline_outputs\n              WHERE instr(lower(output), ?1) > 0\n"
        "              ORDER BY created_at DESC LIMIT ?2"));
    TW_TRY(st.bind_all(needle, limit));
    std::vector<std::string> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(st.text(0)));
    return out;
}

Result<std::vector<SentOutput>> sent_outputs_since(Connection& c, std::int64_t since) {
    auto sends = TW_TRY(c.prepare(
        "SELECT app, domain, output, sent_text, send_grade\n FROM inline_outputs\n WHERE sent_at IS NOT NULL AND "
        "sent_text IS NOT NULL AND sent_text != ''\n AND created_at >= ?1\n ORDER BY sent_at DESC, output_id DESC"));
    TW_TRY(sends.bind_all(since));
    std::vector<SentOutput> out;
    for (;;) {
        auto more = sends.step();
        if (!more || !*more) break;
        auto app = sends.text(0);
        auto domain = sends.opt_text(1);
        auto output = sends.text(2);
        auto sent = sends.text(3);
        auto grade = sends.opt_text(4);
        if (!app || !domain || !output || !sent || !grade) continue;
        out.push_back({std::move(*app), std::move(*domain), std::move(*output), std::move(*sent), std::move(*grade)});
    }
    return out;
}

}  // namespace tarnwick::db
