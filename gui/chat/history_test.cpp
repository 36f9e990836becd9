// The chat history on a real folder: file names, atomic saves, the merge of
// a page's copy into the stored one, the listing with its tidying and its
// one-time masking of stored secrets.
#include "gui/chat/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace tarnwick::gui::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct Store {
    tarnwick::testing::TempDir tmp;
    fs::path dir = tmp.path() / "chats";
    std::optional<bool> redact = true;
    std::shared_ptr<ChatHistory> h = std::make_shared<ChatHistory>(HistoryOptions{
        [this] { return dir; }, [this] { return redact; }});
    fs::path file(std::string_view id) const { return thread_path(dir, id); }
};

constexpr const char* kSecret = "key sk-proj-abc123def456ghi789jkl";
constexpr const char* kMasked = "key [redacted secret]";

TEST(ChatHistoryFiles, IdsNameFilesInsideTheFolder) {
    const fs::path d = "/x/chats";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "hcbf29ce484222325.json"},           {"a b", "he63f991904833892.json"},
        {"thread.1", "h2ca72afa3c409f94.json"},   {"Thread_42-a", "Thread_42-a.json"},
        {std::string(80, 'a'), std::string(80, 'a') + ".json"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(thread_path(d, id), d / name) << id;
    for (std::string id : {std::string(81, 'a'), std::string("../x"), std::string("a/b"), std::string("é")}) {
        const fs::path p = thread_path(d, id);
        EXPECT_EQ(p.parent_path(), d) << id;
        EXPECT_EQ(p.filename().string().front(), 'h') << id;
    }
    EXPECT_EQ(chats_dir_for("/data/tarnwick/tarnwick.db"), fs::path("/data/tarnwick/chats"));
}

TEST(ChatHistoryStore, SavesGetsArchivesAndDeletes) {
    Store s;
    EXPECT_EQ(*s.h->get("t1"), std::nullopt);
    EXPECT_FALSE(fs::exists(s.dir));

    // The body is stored as sent, JSON or not; the folder appears on the first save.
    ASSERT_TRUE(s.h->save("t1", R"({"b":1, "a":2})"));
    EXPECT_EQ(**s.h->get("t1"), R"({"b":1, "a":2})");
    ASSERT_TRUE(s.h->save("plain", "not json at all"));
    EXPECT_EQ(**s.h->get("plain"), "not json at all");

    // A save cut short after its temporary file leaves the old document.
    write_file(s.file("t1").replace_extension("json.tmp"), "{\"half");
    EXPECT_EQ(**s.h->get("t1"), R"({"b":1, "a":2})");

    // Exactly 16 MiB is stored; one byte more is refused and writes nothing.
    const std::string big(kMaxChatBytes, ' ');
    EXPECT_TRUE(s.h->save("big", big));
    auto refused = s.h->save("big2", big + " ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "chat big2 is too large to save (16777217 bytes)");
    EXPECT_FALSE(fs::exists(s.file("big2")));

    // Archive moves the file; twice in a row and on a missing thread is fine.
    ASSERT_TRUE(s.h->archive("t1"));
    EXPECT_EQ(*s.h->get("t1"), std::nullopt);
    EXPECT_TRUE(fs::exists(s.dir / "archive" / "t1.json"));
    EXPECT_TRUE(s.h->archive("t1"));
    ASSERT_TRUE(s.h->save("t1", "{}"));  // a new live file beside the archived one
    ASSERT_TRUE(s.h->remove("t1"));
    EXPECT_TRUE(s.h->remove("t1"));
    EXPECT_TRUE(fs::exists(s.dir / "archive" / "t1.json"));
    EXPECT_TRUE(s.h->archive("never"));
}

TEST(ChatHistoryStore, SaveMasksSecretsAndKeepsAsideWhatItCannotRead) {
    Store s;
    const json doc{{"title", kSecret}, {"messages", json::array({json{{"id", "m1"}, {"content", kSecret}}})}};
    ASSERT_TRUE(s.h->save("t", doc.dump()));
    const json stored = json::parse(read_file(s.file("t")));
    EXPECT_EQ(stored["title"], kMasked);
    EXPECT_EQ(stored["messages"][0]["content"], kMasked);

    // With masking off the body is stored exactly.
    s.redact = false;
    ASSERT_TRUE(s.h->save("t", doc.dump()));
    EXPECT_EQ(read_file(s.file("t")), doc.dump());

    // A stored file that is not JSON is moved aside, never overwritten.
    write_file(s.file("bad"), "half {");
    ASSERT_TRUE(s.h->save("bad", "{}"));
    EXPECT_EQ(read_file(s.file("bad")), "{}");
    EXPECT_EQ(read_file(fs::path(s.file("bad")).replace_extension("json.broken")), "half {");
}

json msg(const char* id, const char* content = "x") { return json{{"id", id}, {"content", content}}; }
json ids(const json& doc) {
    json out = json::array();
    for (const auto& m : doc["messages"]) out.push_back(m.contains("id") ? m["id"] : m["content"]);
    return out;
}

TEST(ChatHistoryMerge, KeepsStoredMessagesAndInsertsNewOnesInPlace) {
    struct Case {
        const char* name;
        json stored, page, want;
    };
    const json anon1{{"content", "s1"}}, anon2{{"content", "s2"}};
    const std::vector<Case> cases = {
        {"appended", {msg("A"), msg("B"), msg("C")}, {msg("A"), msg("B"), msg("C"), msg("D")}, {"A", "B", "C", "D"}},
        {"other window's message stays after", {msg("A"), msg("B"), msg("C"), msg("X")}, {msg("A"), msg("B"), msg("D")},
         {"A", "B", "D", "C", "X"}},
        {"inserted between", {msg("A"), msg("C")}, {msg("A"), msg("B"), msg("C")}, {"A", "B", "C"}},
        {"before any anchor goes last", json::array({msg("A")}), {msg("D"), msg("A")}, {"A", "D"}},
        {"page without messages", {msg("A"), msg("B")}, json::array(), {"A", "B"}},
        {"anonymous matched by count", {anon1, anon2},
         {json{{"content", "p1"}}, json{{"content", "p2"}}, json{{"content", "p3"}}}, {"s1", "s2", "p3"}},
        {"numeric id is anonymous", json::array({json{{"id", 7}, {"content", "s"}}}),
         json::array({json{{"id", 7}, {"content", "p"}}}), {7}},
        {"same new id twice kept once", json::array({msg("A")}), {msg("A"), msg("N"), msg("N")}, {"A", "N"}},
    };
    for (const auto& c : cases) {
        json merged = merge_documents(json{{"messages", c.stored}}, json{{"messages", c.page}});
        EXPECT_EQ(ids(merged), c.want) << c.name;
    }
    // A stored message wins over the page's version of it.
    json merged = merge_documents(json{{"messages", {msg("A", "stored")}}}, json{{"messages", {msg("A", "page")}}});
    EXPECT_EQ(merged["messages"][0]["content"], "stored");
}

TEST(ChatHistoryMerge, TitleCreationAndUpdatePrecedence) {
    auto title = [](const json& stored, const json& page) {
        json m = merge_documents(stored, page);
        return m.value("title", std::string("(none)")) + "|" + (m.contains("titledAt") ? m["titledAt"].dump() : "-");
    };
    EXPECT_EQ(title({{"title", "S"}, {"titledByUser", true}}, {{"title", "P"}, {"titledAt", 100}}), "S|-");
    EXPECT_EQ(title({{"title", "S"}, {"titledByUser", true}}, {{"title", "P"}, {"titledByUser", true}}), "P|-");
    EXPECT_EQ(title({{"title", "S"}, {"titledAt", 8}}, {{"title", "P"}, {"titledAt", 2}}), "S|8");
    EXPECT_EQ(title({{"title", "S"}, {"titledAt", 8}}, {{"title", "P"}, {"titledAt", 8}}), "P|8");

    EXPECT_EQ(merge_documents({{"createdAt", 5}}, {{"createdAt", 9}})["createdAt"], 5);
    EXPECT_EQ(merge_documents({{"createdAt", 5}}, {{"createdAt", "x"}})["createdAt"], 5);
    const std::vector<std::tuple<json, json, json>> updated = {
        {50, 40, 50}, {50, 60, 60}, {50, "yesterday", 50}, {"x", 10, 10}, {50, nullptr, 50}};
    for (const auto& [stored, page, want] : updated) {
        json p = page.is_null() ? json::object() : json{{"updatedAt", page}};
        EXPECT_EQ(merge_documents({{"updatedAt", stored}}, p)["updatedAt"], want) << stored << " " << page;
    }
    // Keys only the page sends win; keys only the store has survive.
    json m = merge_documents({{"a", 1}, {"b", 1}}, {{"b", 2}, {"c", 2}});
    EXPECT_EQ(m, (json{{"a", 1}, {"b", 2}, {"c", 2}, {"messages", json::array()}}));
}

TEST(ChatHistoryMerge, CommandWritesWhatItAnswersAndQuarantinesBadFiles) {
    Store s;
    // No file yet: the page's document, compact with sorted keys.
    auto first = s.h->merge("t", R"( {"z":1,"a":{"y":1,"b":2},"messages":"odd"} )");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, R"({"a":{"b":2,"y":1},"messages":"odd","z":1})");
    EXPECT_EQ(read_file(s.file("t")), *first);

    auto second = s.h->merge("t", json{{"messages", {msg("A")}}}.dump());
    ASSERT_TRUE(second);
    EXPECT_EQ(read_file(s.file("t")), *second);

    // A body that is not an object fails before anything is touched.
    auto bad = s.h->merge("t", "[]");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("chat t is not a JSON object: ")) << bad.error().to_string();
    EXPECT_EQ(read_file(s.file("t")), *second);

    // A stored array is moved aside and the page's document becomes the thread.
    write_file(s.file("x"), "[1,2]");
    auto replaced = s.h->merge("x", R"({"messages":[]})");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(read_file(fs::path(s.file("x")).replace_extension("json.broken")), "[1,2]");
    EXPECT_EQ(*replaced, R"({"messages":[]})");

    // A merged document over the limit is refused and the file stays.
    write_file(s.file("big"), json{{"messages", {msg("A", std::string(kMaxChatBytes - 100, 'a').c_str())}}}.dump());
    const std::string before = read_file(s.file("big"));
    auto too_big = s.h->merge("big", json{{"messages", {msg("B", std::string(200, 'b').c_str())}}}.dump());
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().to_string().find("is too large to save"), std::string::npos);
    EXPECT_EQ(read_file(s.file("big")), before);

    // Secrets never reach the file through a merge either.
    auto masked = s.h->merge("sec", json{{"messages", {msg("A", kSecret)}}}.dump());
    ASSERT_TRUE(masked);
    EXPECT_EQ(json::parse(*masked)["messages"][0]["content"], kMasked);
}

TEST(ChatHistoryLoad, ListsTidiesAndSweepsOnce) {
    Store s;
    EXPECT_EQ(*s.h->load(), R"({"quarantined":0})");
    EXPECT_FALSE(fs::exists(s.dir / kSweepMarker));

    write_file(s.file("a"), R"(  {"id":"a"})");
    write_file(s.file("b"), "{\n  \"z\": 1,\n  \"id\": \"b\"\n}");
    write_file(s.file("c"), "plain words");
    write_file(s.file("d"), "");
    write_file(s.file("q"), R"("just a string")");
    write_file(s.dir / "e.json.tmp", "{");
    write_file(s.dir / "archive" / "old.json", json{{"title", kSecret}}.dump());
    write_file(s.file("sec"), json{{"title", kSecret}, {"messages", {msg("A", kSecret)}}}.dump());

    auto lines_of = [](const std::string& reply) {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (true) {
            auto nl = reply.find('\n', pos);
            lines.push_back(reply.substr(pos, nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return lines;
    };
    auto first = lines_of(*s.h->load());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], R"({"quarantined":2})");
    std::vector<std::string> docs(first.begin() + 1, first.end());
    std::sort(docs.begin(), docs.end());
    const std::string sec_line = compact_sorted(json{{"title", kMasked}, {"messages", {msg("A", kMasked)}}});
    std::vector<std::string> want = {R"(  {"id":"a"})", R"("just a string")", R"({"id":"b","z":1})", sec_line};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(docs, want);
    // The pretty file stays pretty; bad files are aside; the leftover is gone.
    EXPECT_EQ(read_file(s.file("b")), "{\n  \"z\": 1,\n  \"id\": \"b\"\n}");
    EXPECT_TRUE(fs::exists(fs::path(s.file("c")).replace_extension("json.broken")));
    EXPECT_TRUE(fs::exists(fs::path(s.file("d")).replace_extension("json.broken")));
    EXPECT_FALSE(fs::exists(s.dir / "e.json.tmp"));
    // The sweep masked the live and the archived thread and left its marker.
    EXPECT_EQ(json::parse(read_file(s.dir / "archive" / "old.json"))["title"], kMasked);
    EXPECT_TRUE(fs::exists(s.dir / kSweepMarker));

    auto second = lines_of(*s.h->load());
    EXPECT_EQ(second[0], R"({"quarantined":0})");
    EXPECT_EQ(second.size(), first.size());
}

TEST(ChatHistoryLoad, SweepWaitsForRedactionAndForUnreadableFiles) {
    Store s;
    write_file(s.file("sec"), json{{"title", kSecret}}.dump());
    s.redact = false;
    (void)s.h->load();
    EXPECT_FALSE(fs::exists(s.dir / kSweepMarker));
    EXPECT_EQ(json::parse(read_file(s.file("sec")))["title"], kSecret);

    // A ".json" entry that cannot be read keeps the marker away.
    s.redact = true;
    fs::create_directories(s.dir / "odd.json");
    (void)s.h->load();
    EXPECT_EQ(json::parse(read_file(s.file("sec")))["title"], kMasked);
    EXPECT_FALSE(fs::exists(s.dir / kSweepMarker));
    fs::remove(s.dir / "odd.json");
    (void)s.h->load();
    EXPECT_TRUE(fs::exists(s.dir / kSweepMarker));
}

}  // namespace
}  // namespace tarnwick::gui::chat
