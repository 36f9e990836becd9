#include "daemon/work/evidence.h"

#include <gtest/gtest.h>

#include "daemon/db/schema.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/test_support.h"

namespace tarnwick::work_evidence {
namespace {

using nlohmann::json;

json claim_json(json terms = json::array()) {
    return {{"id", "l1"},    {"kind", "work"}, {"title", "Budget"},       {"statement", ""},
            {"state", nullptr}, {"terms", terms}, {"source_snapshot_ids", json::array()}};
}
json source_json() {
    return {{"snapshot_id", "s1"}, {"content_hash", "h"},   {"captured_at", -5},   {"available_at", 10},
            {"app", "Mail"},       {"url", ""},            {"window_title", "t"}, {"passages", {"p"}}};
}
json bundle_json(json claim = claim_json(), json sources = json::array()) {
    return {{"claim", claim}, {"as_of", 100}, {"sources", sources}, {"matching_sources", 0}, {"fingerprint", "f"}};
}

TEST(EvidenceBundle, ReadsBothFormsAndRefusesMalformedMembers) {
    auto b = bundle_from_json(bundle_json(claim_json({"q3"}), json::array({source_json()})));
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->claim.terms, std::vector<std::string>{"q3"});
    ASSERT_EQ(b->sources.size(), 1u);
    EXPECT_EQ(b->sources[0].captured_at, -5);
    EXPECT_EQ(b->sources[0].available_at, 10);

    auto arr = bundle_from_json(json::array({claim_json(), 100, json::array(), 0, "f"}));
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_EQ(arr->fingerprint, "f");

    auto with_note = bundle_json();
    with_note["note"] = "kept by hand";
    EXPECT_TRUE(bundle_from_json(with_note));

    auto no_state = claim_json();
    no_state.erase("state");
    auto float_as_of = bundle_json();
    float_as_of["as_of"] = 1.5e9;
    auto negative_count = bundle_json();
    negative_count["matching_sources"] = -1;
    auto null_text = source_json();
    null_text["url"] = nullptr;
    struct Case {
        json in;
        std::string want;
    } cases[] = {
        {json::array({claim_json(), 100, json::array(), 0}), "invalid length 4, expected record Bundle with 5 elements"},
        {json::array({claim_json(), 100, json::array(), 0, "f", 1}), "invalid length 6, expected fewer elements in array"},
        {bundle_json(no_state), "missing field `state`"},
        {float_as_of, "invalid type: floating point `1500000000`, expected a whole number"},
        {negative_count, "invalid value: integer `-1`, expected a whole number of 0 or more"},
        {bundle_json(claim_json(), json::array({null_text})), "invalid type: null, expected a string"},
        {"text", "invalid type: string \"text\", expected record Bundle"},
    };
    for (const auto& c : cases) {
        auto r = bundle_from_json(c.in);
        ASSERT_FALSE(r) << c.in.dump();
        EXPECT_EQ(r.error().to_string(), c.want);
    }
}

TEST(EvidenceSources, ProductTerminalEditorAndLocalPagesAreNeverEvidence) {
    struct Case {
        std::string app, url;
        bool want;
    } cases[] = {
        {"Mail", "", true},
        {"evolution", "", true},
        {"gnome-terminal-server", "", false},
        {"konsole", "", false},
        {"xterm", "", false},
        {"code", "", false},
        {"com.visualstudio.code", "", false},
        {"codium", "", false},
        {"gedit", "", true},
        {"Cursor", "", false},
        {"TARNWICK Helper", "", false},
        {"Chrome", "http://LOCALHOST:3000/x", false},
        {"Chrome", "http://127.0.0.1/", false},
        {"Chrome", "file:///home/a.txt", false},
        {"Chrome", "https://claude.ai/chat/1", false},
        {"Chrome", "https://mail.example.com/#inbox", true},
    };
    for (const auto& c : cases) EXPECT_EQ(source_allowed(c.app, c.url), c.want) << c.app << " " << c.url;
}

class EvidenceDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::Connection::open(dir / "t.db");
        ASSERT_TRUE(c) << c.error().to_string();
        conn = std::move(*c);
        auto m = db::schema::migrate(conn);
        ASSERT_TRUE(m) << m.error().to_string();
    }
    void snapshot(const std::string& id, const std::string& content, std::int64_t captured, std::int64_t seen,
                  const std::string& app = "Mail", const char* url = nullptr) {
        auto st = conn.prepare(
            "INSERT INTO snapshots(snapshot_id,content,app,window_title,url,captured_at,last_seen_at) "
            "VALUES(?1,?2,?3,'w',?4,?5,?6)");
        ASSERT_TRUE(st);
        std::optional<std::string> u;
        if (url) u = url;
        ASSERT_TRUE(st->bind_all(id, content, app, u, captured, seen));
        ASSERT_TRUE(st->run());
    }
    std::vector<std::string> ids(const std::vector<std::string>& terms, std::int64_t as_of) {
        auto r = query_candidates(conn, terms, as_of);
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<std::string> out;
        if (r)
            for (const auto& c : *r) out.push_back(c.source.snapshot_id);
        return out;
    }

    db::testing::TempDir dir;
    db::Connection conn;
};

TEST_F(EvidenceDb, CandidatesMatchAnyTermUpToTheCutOffNewestFirst) {
    snapshot("b", "budget review notes", 100, 150);
    snapshot("a", "budget draft", 120, 150);  // same instant: id order
    snapshot("c", "the review", 90, 90);
    snapshot("late", "budget", 100, 500);  // seen again after the cut-off
    snapshot("term", "budget", 100, 100, "konsole");
    snapshot("local", "budget", 100, 100, "Chrome", "http://localhost/x");
    snapshot("nourl", "say \"hi\" budget", 80, 80, "Notes");

    EXPECT_EQ(ids({"budget", "review"}, 200), (std::vector<std::string>{"a", "b", "c", "nourl"}));
    EXPECT_EQ(ids({"  ", ""}, 200), std::vector<std::string>{});
    // A quote inside a term stays part of the phrase.
    EXPECT_EQ(ids({"say \"hi"}, 200), std::vector<std::string>{"nourl"});
    EXPECT_EQ(ids({"budget OR"}, 200), std::vector<std::string>{});
    EXPECT_EQ(ids({"budget"}, 120), std::vector<std::string>{"nourl"});
}

TEST_F(EvidenceDb, FingerprintCoversIdsInstantsContentAndOrder) {
    snapshot("s1", "budget", 100, 100);
    auto one = query_candidates(conn, {"budget"}, 1000);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].source.content_hash, sha256_hex("budget"));
    EXPECT_EQ(candidate_fingerprint(*one), sha256_hex("s1:100:" + sha256_hex("budget")));
    EXPECT_EQ(candidate_fingerprint({}), sha256_hex(""));

    snapshot("s2", "budget again", 50, 50);
    auto two = query_candidates(conn, {"budget"}, 1000);
    ASSERT_TRUE(two);
    auto reversed = std::vector<CandidateSource>(two->rbegin(), two->rend());
    EXPECT_NE(candidate_fingerprint(*two), candidate_fingerprint(reversed));
}

TEST_F(EvidenceDb, RecheckTellsWhetherTheEvidenceStillHolds) {
    snapshot("s1", "budget review", 100, 100);
    auto cands = query_candidates(conn, {"budget"}, 1000);
    ASSERT_TRUE(cands);
    json src = source_json();
    src["snapshot_id"] = "s1";
    src["available_at"] = 100;
    src["content_hash"] = sha256_hex("budget review");
    json bundle = bundle_json(claim_json({"budget"}), json::array({src}));
    bundle["fingerprint"] = candidate_fingerprint(*cands);
    const json doc = {{"evidence_checks", {bundle}}};

    auto holds = [&](const json& d, std::int64_t cut_off) {
        auto r = recheck_evidence(conn, d, cut_off);
        EXPECT_TRUE(r) << r.error().to_string();
        return r && *r;
    };
    EXPECT_TRUE(holds(doc, 1000));
    EXPECT_TRUE(holds(json::object(), 1000));
    EXPECT_TRUE(holds({{"evidence_checks", "x"}}, 1000));
    EXPECT_TRUE(holds(json::array(), 1000));
    // The source is no longer visible at an earlier cut-off.
    EXPECT_FALSE(holds(doc, 99));
    // A failing first bundle decides before a malformed second one is read.
    EXPECT_FALSE(holds({{"evidence_checks", {bundle_json(claim_json({"budget"})), 7}}}, 1000));

    auto missing = bundle;
    missing.erase("fingerprint");
    auto bad = recheck_evidence(conn, {{"evidence_checks", {missing}}}, 1000);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "missing field `fingerprint`");

    // A new matching snapshot changes the candidate set.
    snapshot("s2", "budget memo", 200, 200);
    EXPECT_FALSE(holds(doc, 1000));
    EXPECT_TRUE(holds(doc, 150));
    // The same screen seen again moves its availability instant.
    db::testing::exec(conn, "DELETE FROM snapshots WHERE snapshot_id='s2'");
    db::testing::exec(conn, "UPDATE snapshots SET last_seen_at=120 WHERE snapshot_id='s1'");
    EXPECT_FALSE(holds(doc, 1000));
    db::testing::exec(conn, "DELETE FROM snapshots WHERE snapshot_id='s1'");
    EXPECT_FALSE(holds(doc, 1000));
}

}  // namespace
}  // namespace tarnwick::work_evidence
