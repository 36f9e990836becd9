#include <gtest/gtest.h>

#include "core/text/snapshot_key.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/privacy/redact.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/import/commit.h"
#include "daemon/import/discovery.h"
#include "daemon/import/job.h"
#include "daemon/import/markdown.h"
#include "daemon/import/records.h"
#include "daemon/import/scan.h"

namespace tarnwick::import {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

constexpr std::int64_t T = 1709287200;  // 2024-03-01 10:00:00 UTC

TEST(Normalise, Timestamps) {
    struct Case {
        json in;
        std::optional<std::int64_t> want;
    } cases[] = {
        {T, T},
        {T * 1000 + 123, T},
        {json(static_cast<double>(T) * 1e6), T},
        {json(static_cast<double>(T) * 1e9), T},
        {static_cast<double>(T) + 0.9, T},
        {1e11, 100000000000},
        {0, std::nullopt},
        {-5, std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {json::array(), std::nullopt},
        {json::object(), std::nullopt},
        {"2024-03-01T10:00:00Z", T},
        {"  2024-03-01T10:00:00Z \n", T},
        {"2024-03-01t10:00:00z", T},
        {"2024-03-01 10:00:00Z", T},
        {"2024-03-01T12:00:00+02:00", T},
        {"2024-03-01T10:00:00", T},
        {"2024-03-01T10:00:00.5", T},
        {"2024-03-01 10:00:00", T},
        {std::to_string(T * 1000), T},
        {"2024-03-01", std::nullopt},
        {"soon", std::nullopt},
        {"inf", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.in), c.want) << c.in.dump();
}

TEST(Normalise, RolesAndContent) {
    EXPECT_EQ(normalize_role("User"), "user");
    EXPECT_EQ(normalize_role("  HUMAN "), "user");
    EXPECT_EQ(normalize_role("Assistant"), "assistant");
    EXPECT_EQ(normalize_role("MODEL"), "assistant");
    EXPECT_EQ(normalize_role("AI"), "assistant");
    for (auto r : {"system", "tool", "bot", ""}) EXPECT_FALSE(normalize_role(r)) << r;
    EXPECT_EQ(content_text(" hi "), "hi");
    EXPECT_EQ(content_text(json::parse(R"(["a", {"text": " b "}, {"type": "image"}, 3, ""])")), "a\nb");
    EXPECT_FALSE(content_text(json::array()));
    EXPECT_FALSE(content_text(json::parse(R"([{"type": "image"}])")));
    EXPECT_FALSE(content_text("   "));
    EXPECT_FALSE(content_text(json::parse(R"({"text": "x"})")));
}

struct Scan {
    std::vector<ImportedConversation> convs;
    std::uint64_t skipped = 0;
    Result<void> result;
};

Scan scan(const fs::path& p, ConversationReader reader = read_chatgpt_conversation) {
    Scan s;
    ItemSink sink = [&](ImportItem&& i) -> Result<void> {
        s.convs.push_back(std::get<ImportedConversation>(std::move(i)));
        return {};
    };
    ScanContext ctx;
    ctx.sink = &sink;
    s.result = stream_conversations(p, "a Claude conversations.json", reader, ctx);
    s.skipped = ctx.skipped;
    return s;
}

std::string claude_conv(const std::string& id, const std::string& text) {
    return R"({"uuid": ")" + id + R"(", "name": "T", "chat_messages": [{"sender": "human", "text": ")" + text + R"("}]})";
}

TEST(ConversationScan, ArraysWrappersAndMalformedElements) {
    db::testing::TempDir dir;
    const auto p = dir.path() / "conversations.json";
    // Elements that are JSON but no conversation are skipped; the ones
    // around them read.
    write(p, "[" + claude_conv("a", "one") + ",\n {\"uuid\": \"b\", \"chat_messages\": []},\n" +
                 claude_conv("c", "three") + ", \"just a string\", " + claude_conv("d", "four") + "]");
    auto s = scan(p, read_claude_conversation);
    ASSERT_TRUE(s.result) << s.result.error().to_string();
    ASSERT_EQ(s.convs.size(), 3u);
    EXPECT_EQ(s.convs[0].id, "a");
    EXPECT_EQ(s.convs[1].id, "c");
    EXPECT_EQ(s.convs[2].id, "d");
    EXPECT_EQ(s.skipped, 2u);

    // A wrapper: other members before and after, a second array ignored.
    write(p, R"({"meta": {"x": [1, 2]}, "conversations": [)" + claude_conv("w", "hi") +
                 R"(], "conversations": [)" + claude_conv("z", "no") + R"(], "tail": "t"})");
    s = scan(p, read_claude_conversation);
    ASSERT_TRUE(s.result);
    ASSERT_EQ(s.convs.size(), 1u);
    EXPECT_EQ(s.convs[0].id, "w");

    // The first element's position still advances for fallback ids.
    write(p, R"([[1], {"chat_messages": [{"role": "user", "content": "x"}]}])");
    s = scan(p, read_claude_conversation);
    ASSERT_EQ(s.convs.size(), 1u);
    EXPECT_EQ(s.convs[0].id, "conv-1");

    write(p, "[]");
    s = scan(p);
    EXPECT_TRUE(s.result);
    EXPECT_EQ(s.skipped, 0u);
    write(p, R"({"conversations": []})");
    EXPECT_TRUE(scan(p).result);

    struct Bad {
        std::string text;
        std::string needle;
    } bad[] = {
        // An element that is not well-formed fails the whole source.
        {"[" + claude_conv("a", "one") + ",\n {\"uuid\": \"b\", \"chat_messages\": [tru]}]",
         "in the element (line 2, column 2)"},
        {R"({"Conversations": []})", "no conversation array"},
        {R"({"conversations": {}})", "expected a conversation array"},
        {R"("text")", "a conversation array (or a {\"conversations\": […]} wrapper)"},
        {"42", "a conversation array (or a"},
        {"[" + claude_conv("a", "x") + ",]", "trailing comma"},
        {"\xEF\xBB\xBF[]", "line 1"},
        {"[] x", "trailing characters"},
        {"", "unexpected end"},
    };
    for (const auto& b : bad) {
        write(p, b.text);
        auto r = scan(p, read_claude_conversation);
        ASSERT_FALSE(r.result) << b.text;
        const auto msg = r.result.error().to_string();
        EXPECT_TRUE(msg.starts_with("cannot parse " + p.string() + " as a Claude conversations.json: ")) << msg;
        EXPECT_NE(msg.find(b.needle), std::string::npos) << msg;
    }
    // The outer array, the element and 126 more levels make 128: the scan
    // fails; one level less reads.
    auto nested = [](int levels) {
        return "[" + claude_conv("first", "kept") + ", {\"chat_messages\": " + std::string(levels, '[') +
               std::string(levels, ']') + "}, " + claude_conv("ok", "fine") + "]";
    };
    write(p, nested(126));
    s = scan(p, read_claude_conversation);
    ASSERT_FALSE(s.result);
    EXPECT_NE(s.result.error().to_string().find("recursion limit exceeded"), std::string::npos)
        << s.result.error().to_string();
    write(p, nested(125));
    s = scan(p, read_claude_conversation);
    ASSERT_TRUE(s.result) << s.result.error().to_string();
    EXPECT_EQ(s.skipped, 1u);
    ASSERT_EQ(s.convs.size(), 2u);
    EXPECT_FALSE(scan(dir.path() / "missing.json").result);
}

TEST(ChatGptReader, FollowsTheChainToTheCurrentNode) {
    auto node = [](const char* parent, std::vector<std::string> children, const char* role, const char* text) {
        json n = {{"parent", parent ? json(parent) : json(nullptr)}, {"children", children}};
        n["message"] = role ? json{{"author", {{"role", role}}}, {"content", {{"parts", {text}}}}, {"create_time", T}}
                            : json(nullptr);
        return n;
    };
    json conv = {{"conversation_id", "c1"}, {"title", "  Weekly  "}, {"create_time", T}, {"current_node", "b2"}};
    conv["mapping"] = {{"root", node(nullptr, {"q"}, nullptr, "")},
                       {"q", node("root", {"a1", "b1", "c1x"}, "user", "question")},
                       {"a1", node("q", {}, "assistant", "branch a")},
                       {"b1", node("q", {"b2"}, "assistant", "branch b")},
                       {"c1x", node("q", {}, "assistant", "branch c")},
                       {"b2", node("b1", {}, "system", "hidden system")}};
    conv["mapping"]["b1"]["message"]["metadata"] = {{"is_visually_hidden_from_conversation", "true"}};
    ScanContext ctx;
    std::vector<ImportedConversation> out;
    ItemSink sink = [&](ImportItem&& i) -> Result<void> {
        out.push_back(std::get<ImportedConversation>(std::move(i)));
        return {};
    };
    ctx.sink = &sink;
    read_chatgpt_conversation(json(conv), ctx);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].turns.size(), 2u);
    EXPECT_EQ(out[0].turns[0], (ImportedTurn{"user", "question", T}));
    EXPECT_EQ(out[0].turns[1].text, "branch b");  // a string "true" does not hide
    EXPECT_EQ(out[0].title, "Weekly");

    // Without current_node the walk takes the last child each time.
    conv.erase("current_node");
    conv["conversation_id"] = 7;
    read_chatgpt_conversation(json(conv), ctx);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].turns.back().text, "branch c");
    EXPECT_EQ(out[1].id, "conv-1");

    // Two nodes naming each other as parent: the walk ends, messages alternate.
    json cyc = {{"current_node", "x"},
                {"mapping", {{"x", node("y", {}, "user", "ex")}, {"y", node("x", {}, "assistant", "why")}}}};
    read_chatgpt_conversation(json(cyc), ctx);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].turns.size(), 4u);
    // A current node missing from the mapping: skipped.
    read_chatgpt_conversation(json{{"current_node", "nope"}, {"mapping", json::object()}}, ctx);
    EXPECT_EQ(ctx.skipped, 1u);
    EXPECT_EQ(ctx.position, 4u);
}

TEST(Commit, ThreadIds) {
    ImportedConversation c;
    c.id = "\xC3\xBC" "ber Chat/1";
    EXPECT_EQ(thread_id(ImportSourceKind::claude, c), "import-claude-ber-Chat-1");
    c.id = "???";
    EXPECT_EQ(thread_id(ImportSourceKind::claude, c), "import-claude-conv");
    c.title = "  Weekly \xE2\x80\x94 Planning!! ";
    EXPECT_EQ(thread_id(ImportSourceKind::claude, c), "import-claude-conv--weekly-planning");
    c.title = "!!!";
    EXPECT_EQ(thread_id(ImportSourceKind::claude, c), "import-claude-conv");
    c.id = std::string(60, 'a');
    c.title.reset();
    EXPECT_EQ(thread_id(ImportSourceKind::chatgpt, c), "import-chatgpt-" + std::string(40, 'a'));
    EXPECT_EQ(cap_chars(std::string(20000, 'x'), 20000).size(), 20000u);
    EXPECT_EQ(cap_chars(std::string(20001, 'x'), 20000).size(), 20026u);
}

struct Fixture {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    Fixture() { db = db::open_database(dir.path() / "data").value(); }
    CommitDeps deps() {
        CommitDeps d;
        d.db = db;
        d.redactor = std::make_shared<redact::Redactor>(redact::Redactor::create(true));
        return d;
    }
    std::int64_t count(const std::string& sql) {
        return db->read([&](db::Connection& c) { return db::testing::count(c, sql); });
    }
};

TEST(Commit, ChatExportTwiceAddsNothingTwiceAndRedacts) {
    Fixture f;
    const auto p = f.dir.path() / "export" / "conversations.json";
    std::string text = "[";
    for (int i = 0; i < 3; ++i)
        text += (i ? "," : "") + claude_conv("c" + std::to_string(i), "my card 4111 1111 1111 1111 msg " + std::to_string(i));
    write(p, text + "]");
    ASSERT_EQ(detect_source(p), ImportSourceKind::claude);
    auto dry = import_source(p, ImportSourceKind::claude, true, T, f.deps());
    ASSERT_TRUE(dry);
    EXPECT_EQ(dry->conversations, 3u);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chat_turns"), 0);
    for (int run = 0; run < 2; ++run) {
        auto r = import_source(p, ImportSourceKind::claude, false, T, f.deps());
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->turns, 3u);
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chat_turns WHERE origin = 'import' AND folded = 0 AND consumed = 1"), 3);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chat_turns WHERE content LIKE '%4111 1111%'"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chat_turns WHERE thread_id = 'import-claude-c0--t' AND created_at = " +
                      std::to_string(T)), 1);
}

TEST(Commit, NotesFolderTwiceCountsExistingAndHonoursTheBlacklist) {
    Fixture f;
    const auto vault = f.dir.path() / "My Vault";
    write(vault / ".obsidian" / "app.json", "{}");
    write(vault / "Projects" / "Plan #1.md", "# Plan\nCard 4111 1111 1111 1111 for the trip.\n");
    write(vault / "secret.md", "private things");
    write(vault / "empty.md", "  \n ");
    ASSERT_EQ(detect_source(vault), ImportSourceKind::obsidian);
    auto deps = f.deps();
    deps.blacklist = {{"title_contains", "secret"}};
    std::vector<std::pair<std::string, std::string>> indexed;
    deps.index = [&](std::string_view id, std::string_view, bool is_new) { indexed.emplace_back(id, is_new ? "new" : "old"); };
    auto r1 = import_source(vault, ImportSourceKind::obsidian, false, T, deps);
    ASSERT_TRUE(r1) << r1.error().to_string();
    EXPECT_EQ(r1->documents, 2u);
    EXPECT_EQ(r1->snapshots_new, 1u);
    EXPECT_EQ(r1->skipped, 1u);
    auto r2 = import_source(vault, ImportSourceKind::obsidian, false, T, deps);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->snapshots_new, 0u);
    EXPECT_EQ(r2->snapshots_existing, 1u);
    ASSERT_EQ(indexed.size(), 2u);
    EXPECT_EQ(indexed[1].second, "old");
    auto rows = f.db->read([&](db::Connection& c) {
        return db::testing::strings(c, "SELECT url || '|' || app || '|' || window_title || '|' || content FROM snapshots");
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "obsidian://My Vault/Projects/Plan -1.md|obsidian|Plan #1|# Plan\nCard [redacted card] for the trip.");
}

TEST(Commit, TurnsThenTheFoldThenDocumentsWithTheirTotals) {
    Fixture f;
    ParsedImport parsed;
    parsed.folder_label = "Notes";
    ImportedConversation big;
    big.id = "big";
    for (int i = 0; i < 1001; ++i) big.turns.push_back({"user", "message " + std::to_string(i), 0});
    big.turns.push_back({"assistant", "   ", 5});  // empty: no row
    parsed.items.emplace_back(std::move(big));
    for (int i = 0; i < 3; ++i) {
        ImportedDocument d;
        d.rel_path = "n" + std::to_string(i) + ".md";
        d.title = "Note " + std::to_string(i);
        d.body = i == 2 ? "  " : "body " + std::to_string(i) + " card 4111 1111 1111 1111";
        d.created_at = 500;
        d.modified_at = i == 0 ? 400 : 600;  // earlier than its creation: ignored
        parsed.items.emplace_back(std::move(d));
    }
    parsed.skipped = 4;
    auto deps = f.deps();
    // Card numbers are masked even with the redaction switched off.
    deps.redactor = std::make_shared<redact::Redactor>(redact::Redactor::create(false));
    std::vector<std::string> progress;
    deps.progress = [&](std::string p) { progress.push_back(std::move(p)); };
    std::vector<std::int64_t> at_fold;  // turns, then document snapshots, when the fold runs
    deps.fold = [&](std::int64_t now) -> Result<FoldOutcome> {
        EXPECT_EQ(now, T);
        at_fold.push_back(f.count("SELECT COUNT(*) FROM chat_turns"));
        at_fold.push_back(f.count("SELECT COUNT(*) FROM snapshots WHERE app = 'markdown'"));
        return FoldOutcome{};
    };
    // The fold is held from the first turn written until the import's own
    // fold is done, and released before the documents.
    int holds = 0;
    bool held = false;
    std::vector<bool> held_at;  // at each turn batch, at the fold, at the documents
    deps.hold_fold = [&]() -> std::shared_ptr<void> {
        ++holds;
        held = true;
        return {nullptr, [&](void*) { held = false; }};
    };
    deps.progress = [&](std::string p) {
        held_at.push_back(held);
        progress.push_back(std::move(p));
    };
    auto fold = deps.fold;
    deps.fold = [&](std::int64_t now) {
        held_at.push_back(held);
        return fold(now);
    };
    auto r = commit(deps, ImportSourceKind::markdown, std::move(parsed), false, T);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(holds, 1);
    EXPECT_FALSE(held);
    EXPECT_EQ(held_at, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_EQ(r->conversations, 1u);
    EXPECT_EQ(r->turns, 1002u);
    EXPECT_EQ(r->documents, 3u);
    EXPECT_EQ(r->snapshots_new, 2u);
    EXPECT_EQ(r->skipped, 4u);
    EXPECT_EQ(at_fold, (std::vector<std::int64_t>{1001, 0}));
    EXPECT_EQ(progress, (std::vector<std::string>{"importing conversations\u2026 500/1001 messages",
                                                  "importing conversations\u2026 1000/1001 messages",
                                                  "importing conversations\u2026 1001/1001 messages",
                                                  "importing documents\u2026 3/3"}));
    // Undated turns of an undated conversation take the start of the job.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chat_turns WHERE created_at = " + std::to_string(T)), 1001);
    auto rows = f.db->read([&](db::Connection& c) {
        return db::testing::strings(c, "SELECT url || '|' || captured_at || '|' || last_seen_at || '|' || content || '|' || "
                                       "(snapshot_id = '" + snapshot_key::content_hash_hex("body 0 card [redacted card]",
                                                                                          "markdown", "markdown://Notes/n0.md") +
                                       "') FROM snapshots WHERE app = 'markdown' ORDER BY url");
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"markdown://Notes/n0.md|500|500|body 0 card [redacted card]|1",
                                              "markdown://Notes/n1.md|500|600|body 1 card [redacted card]|0"}));

    // Only documents: no fold pass.
    ParsedImport notes;
    notes.items.emplace_back(ImportedDocument{"x.md", "X", "x body", 1, 1});
    at_fold.clear();
    ASSERT_TRUE(commit(deps, ImportSourceKind::markdown, std::move(notes), false, T));
    EXPECT_TRUE(at_fold.empty());
    EXPECT_EQ(holds, 1);
}

TEST(Commit, ADryRunOrASourceThatFailsToReadStoresNothing) {
    Fixture f;
    const auto p = f.dir.path() / "export" / "conversations.json";
    write(p, "[" + claude_conv("a", "one") + ", " + claude_conv("b", "two") + ", {\"uuid\": tru}]");
    auto r = import_source(p, ImportSourceKind::claude, false, T, f.deps());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is("read"));
    write(p, "[" + claude_conv("a", "one") + ", " + claude_conv("b", "two") + "]");
    auto dry = import_source(p, ImportSourceKind::claude, true, T, f.deps());
    ASSERT_TRUE(dry.has_value());
    EXPECT_EQ(dry->conversations, 2u);
    EXPECT_EQ(dry->turns, 2u);
    EXPECT_EQ(dry->snapshots_new + dry->snapshots_existing + dry->transcripts, 0u);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chat_turns"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM snapshots"), 0);
}

TEST(Discovery, KindsFromNamesAndPrefixes) {
    db::testing::TempDir dir;
    const auto& d = dir.path();
    write(d / "Conversations.JSON", "[]");
    write(d / "export.json", "[]");
    write(d / "both.json", R"([{"chat_messages": [], "mapping": {}}])");
    write(d / "gpt.json", R"([{"mapping": {}}])");
    std::string lines;
    for (int i = 0; i < 2; ++i) lines += R"({"messages": []})" "\n";
    write(d / "oc.jsonl", lines + R"({"type": "session"})" "\n");
    std::string late;
    for (int i = 0; i < 20; ++i) late += "{}\n";
    write(d / "late.jsonl", late + R"({"type": "session"})" "\n");
    write(d / "hermes.jsonl", R"({"messages": []})");
    write(d / "hermes_dir" / "a.jsonl", R"({"messages": []})");
    write(d / "vault" / ".obsidian" / "x", "");
    write(d / "vault" / "agents" / "a" / "sessions" / "s.jsonl", "");
    write(d / "agentsdir" / "agents" / "a" / "sessions" / "s.jsonl", "");
    write(d / "hidden" / "node_modules" / "a.md", "x");
    write(d / "hidden" / ".dot" / "a.md", "x");
    write(d / "hidden" / "a" / "b" / "deep.md", "x");
    write(d / "notion" / ("Page " + std::string(32, 'a') + ".md"), "x");
    write(d / "notion" / "g.md", "Created with Granola");
    write(d / "My Granola" / "n.md", "plain");
    write(d / "meetings" / "1.md", "---\ndate: 2024-05-06\n---\nAttendees: Ann, Bo\n");
    write(d / "meetings" / "2.md", "---\ndate: 2024-05-07\n---\nAttendees: Ann, Cy\n");
    write(d / "meetings" / "3.md", "just notes");
    write(d / "one" / "1.md", "---\ndate: 2024-05-06\n---\nAttendees: Ann, Bo\n");
    write(d / "plain.MD", "hello");
    write(d / "Granola standup.md", "hello");
    write(d / "notes.txt", "x");
    struct Case {
        fs::path p;
        std::optional<ImportSourceKind> want;
    } cases[] = {
        {d / "Conversations.JSON", ImportSourceKind::chatgpt},
        {d / "export.json", std::nullopt},
        {d / "both.json", ImportSourceKind::claude},
        {d / "gpt.json", ImportSourceKind::chatgpt},
        {d / "oc.jsonl", ImportSourceKind::openclaw},
        {d / "late.jsonl", std::nullopt},
        {d / "hermes.jsonl", ImportSourceKind::hermes},
        {d / "hermes_dir", std::nullopt},
        {d / "vault", ImportSourceKind::obsidian},
        {d / "agentsdir", ImportSourceKind::openclaw},
        {d / "hidden", std::nullopt},
        {d / "notion", ImportSourceKind::notion},
        {d / "My Granola", ImportSourceKind::granola},
        {d / "My Granola" / "n.md", ImportSourceKind::granola},
        {d / "meetings", ImportSourceKind::granola},
        {d / "one", ImportSourceKind::markdown},
        {d / "plain.MD", ImportSourceKind::markdown},
        {d / "Granola standup.md", ImportSourceKind::granola},
        {d / "notes.txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_source(c.p), c.want) << c.p;
    EXPECT_EQ(strip_notion_id("Page " + std::string(32, 'F')), "Page");
    EXPECT_FALSE(strip_notion_id(" " + std::string(32, 'a')));
    EXPECT_FALSE(strip_notion_id("Page " + std::string(31, 'a')));
    EXPECT_FALSE(strip_notion_id("Page " + std::string(33, 'a')));
}

// Every item a read hands over, with what the read leaves besides.

TEST(MarkdownNotes, WalkSkipsHiddenLinksAndDepth) {
    db::testing::TempDir dir;
    const auto root = dir.path() / "notes#1";
    write(root / ".trash" / "t.md", "x");
    write(root / "node_modules" / "n.md", "x");
    write(root / "a" / "b" / "deep.md", "deep");
    write(root / "Upper.MD", "x");
    write(root / "long.markdown", "long");
    write(root / "t.txt", "x");
    fs::path p = root;
    for (int i = 0; i < 17; ++i) p /= "d" + std::to_string(i);
    write(p / "too_deep.md", "x");
    write(p.parent_path() / "ok_deep.md", "x");
    fs::create_directory_symlink(root / "a", root / "link");
    auto [files, skipped] = markdown::collect_markdown_files(root);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], root / "a" / "b" / "deep.md");
    EXPECT_EQ(files[1].filename(), "ok_deep.md");
    EXPECT_EQ(files[2], root / "long.markdown");
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(markdown::folder_label(root), "notes-1");
    auto parsed = read_source(root / "long.markdown", ImportSourceKind::markdown);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->folder_label, "notes-1");
    ASSERT_EQ(parsed->items.size(), 1u);
    EXPECT_EQ(std::get<ImportedDocument>(parsed->items[0]).rel_path, "long.markdown");
    write(root / "txt" / "only.txt", "x");
    auto none = read_source(root / "txt", ImportSourceKind::markdown);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no markdown files found under " + (root / "txt").string());
    write(root / "empty" / "e.md", " \n");
    auto empty = read_source(root / "empty" / "e.md", ImportSourceKind::markdown);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->skipped, 1u);
}

TEST(AgentSessions, OpenClawAndHermes) {
    db::testing::TempDir dir;
    const auto& d = dir.path();
    write(d / "oc" / "agents" / "x" / "sessions" / "one.jsonl",
          R"({"type": "session", "id": "s1", "timestamp": "2024-03-01T10:00:00Z", "cwd": "C:\\work\\proj"})" "\n"
          R"({"message": {"role": "user", "content": [{"text": "hi"}]}, "timestamp": )" + std::to_string(T * 1000) + "}\n"
          "not json\n"
          R"({"role": "assistant", "text": "ok"})" "\n"
          R"({"role": "tool", "text": "x"})" "\n");
    write(d / "oc" / "sessions" / "two.jsonl", R"({"type": "session", "label": ""})" "\n");
    write(d / "oc" / "direct.jsonl", R"({"role": "user", "text": "never read"})" "\n");
    auto oc = read_source(d / "oc", ImportSourceKind::openclaw);
    ASSERT_TRUE(oc) << oc.error().to_string();
    ASSERT_EQ(oc->items.size(), 1u);
    EXPECT_EQ(oc->skipped, 1u);
    const auto& c = std::get<ImportedConversation>(oc->items[0]);
    EXPECT_EQ(c.id, "s1");
    EXPECT_EQ(c.title, "proj");
    ASSERT_EQ(c.turns.size(), 2u);
    EXPECT_EQ(c.turns[0], (ImportedTurn{"user", "hi", T}));
    EXPECT_EQ(c.turns[1], (ImportedTurn{"assistant", "ok", T}));

    write(d / "h.jsonl", R"({"id": 42, "started_at": )" + std::to_string(T) +
                             R"(, "title": "  ", "name": "n", "messages": [{"role": "user", "content": "a"}, 5, {"role": "ai", "text": "b"}]})" "\n"
                             "\n"
                             "oops\n"
                             R"({"id": "", "messages": [{"role": "user", "content": "c"}]})" "\n");
    auto h = read_source(d / "h.jsonl", ImportSourceKind::hermes);
    ASSERT_TRUE(h) << h.error().to_string();
    ASSERT_EQ(h->items.size(), 2u);
    EXPECT_EQ(h->skipped, 1u);
    const auto& h0 = std::get<ImportedConversation>(h->items[0]);
    EXPECT_EQ(h0.id, "42");
    EXPECT_FALSE(h0.title);
    EXPECT_EQ(h0.turns[1].created_at, T + 2);
    EXPECT_EQ(std::get<ImportedConversation>(h->items[1]).id, "session-3");
    write(d / "blank.jsonl", "\n   \n");
    auto blank = read_source(d / "blank.jsonl", ImportSourceKind::hermes);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "no sessions found in " + (d / "blank.jsonl").string());
}

TEST(Job, StatusBoardAndJobOutcome) {
    StatusBoard board;
    auto idle = status_json(board.status());
    EXPECT_EQ(idle["state"], "idle");
    EXPECT_EQ(idle["progress"], "");
    EXPECT_TRUE(idle["report"].is_null() && idle["source"].is_null() && idle["started_at"].is_null());
    EXPECT_EQ(idle["granola_installed"], false);
    ASSERT_TRUE(board.begin(ImportSourceKind::claude, true, 5));
    EXPECT_FALSE(board.begin(ImportSourceKind::markdown, false, 6));
    EXPECT_EQ(status_json(board.status())["progress"], "starting…");

    Fixture f;
    const auto bad = f.dir.path() / "conversations.json";
    write(bad, "{\"x\": 1}");
    run_job(board, {bad, ImportSourceKind::claude, false, f.deps()});
    auto failed = status_json(board.status());
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("could not read the export: cannot parse ")) << failed;
    EXPECT_TRUE(failed["progress"].get<std::string>().starts_with("reading "));
    EXPECT_FALSE(failed["finished_at"].is_null());

    ASSERT_TRUE(board.begin(ImportSourceKind::claude, false, 7));
    write(bad, "[" + claude_conv("a", "hello") + "]");
    run_job(board, {bad, ImportSourceKind::claude, false, f.deps()});
    auto done = status_json(board.status());
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["progress"], "done");
    EXPECT_EQ(done["report"]["turns"], 1);
    EXPECT_TRUE(done["error"].is_null());
}

}  // namespace
}  // namespace tarnwick::import
