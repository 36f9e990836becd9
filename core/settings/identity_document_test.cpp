#include "core/settings/identity_document.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::identity {
namespace {

TEST(IdentitySections, SplitSection) {
    struct Case {
        std::string text, title, rest, section;
    };
    const Case cases[] = {
        {"# Me\n## Communication style\nShort.\n### Email\nTerse.\n## Work\nData.", "Communication style",
         "# Me\n## Work\nData.", "## Communication style\nShort.\n### Email\nTerse."},
        // Two blanks after the marks, or other letter case: not the heading.
        {"## Work\n##  Communication style\nx\n", "Communication style", "## Work\n##  Communication style\nx", ""},
        {"## communication style\nx", "Communication style", "## communication style\nx", ""},
        // Blanks around the heading line are allowed; the section runs to the end.
        {"a\n   ## Communication style  \r\nb\r\nc\r\n", "Communication style", "a",
         "## Communication style  \nb\nc"},
        // Only the first section goes; a later one of the same title stays.
        {"## S\n1\n## T\n2\n## S\n3\n", "S", "## T\n2\n## S\n3", "## S\n1"},
        {"", "S", "", ""},
    };
    for (const auto& c : cases) {
        auto [rest, section] = split_section(c.text, c.title);
        EXPECT_EQ(rest, c.rest) << c.text;
        EXPECT_EQ(section, c.section) << c.text;
    }
}

TEST(IdentitySections, StripSubsection) {
    struct Case {
        std::string text, out;
    };
    const Case cases[] = {
        {"## Style\n### Per-app messaging voice\nchat: casual\n#### Mail\nformal\n### Tone\nwarm\n",
         "## Style\n### Tone\nwarm\n"},
        {"a\r\n### Per-app messaging voice\r\nx\r\n## B\r\ny\r\n", "a\n## B\ny\n"},
        {"### Per-app messaging voice\nx\n", "\n"},
        {"### Per-app messaging voice\nx", ""},
        // Two in a row: both go.
        {"### Per-app messaging voice\nx\n### Per-app messaging voice\ny\n### Kept\nz", "### Kept\nz"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_subsection(c.text, "Per-app messaging voice"), c.out) << c.text;
}

TEST(IdentityDocument, CleansTheFileAndAttachesTheDigest) {
    using O = std::optional<std::string>;
    struct Case {
        O identity, digest;
        std::string doc;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "(no identity file found)"},
        {std::nullopt, "  the digest \n\n", "(no identity file found)\n\n## Memory digest\nthe digest\n"},
        {std::string("\xff\xfe"), std::nullopt, "(no identity file found)"},
        {"Name: A\n## Role\nr\n## Communication style\nterse\n## Tools\nt\n", " \n\t\n",
         "Name: A\n## Role\nr\n## Tools\nt"},
        {"## Observed communication style\nx\n## A\n### Per-app messaging voice\nslack: hi\n### B\nb", std::nullopt,
         "## A\n### B\nb"},
        {"a\n```\ncode\n  ```  \nafter\nExample snippet\nEXAMPLE SNIPPET:\nexample snippet: more\n", std::nullopt,
         "a\nafter\nexample snippet: more"},
        {"a\n```\nnever closed\nb", std::nullopt, "a"},
        {"Name: A\r\nx\r\n", "d", "Name: A\nx\n\n## Memory digest\nd\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(identity_document_from(c.identity, c.digest), c.doc);
}

TEST(IdentityDocument, ReadsTheFileAndTheDigestBesideIt) {
    testing::TempDir dir;
    const auto id = dir.path() / "identity.txt";
    EXPECT_EQ(digest_path(id), dir.path() / "digest.txt");
    EXPECT_EQ(digest_path(dir.path() / ""), dir.path() / "digest.txt");
    ASSERT_TRUE(write_file_atomic(id, "Name: A\n"));
    ASSERT_TRUE(write_file_atomic(dir.path() / "digest.txt", "focus"));
    EXPECT_EQ(identity_document(id), "Name: A\n\n## Memory digest\nfocus\n");
}

TEST(IdentityEdit, WithName) {
    using O = std::optional<std::string>;
    struct Case {
        std::string text;
        std::string name;
        O email;
        std::string out;
    };
    const Case cases[] = {
        {"", "Ada", std::nullopt, "Name: Ada\nEmail: unknown\n\n"},
        {"notes\n", "Ada", "a@x.org", "Name: Ada\nEmail: a@x.org\n\nnotes\n"},
        {"Name: Old\nEmail: o@x\nbody\n", "Ada", std::nullopt, "Name: Ada\nEmail: o@x\nbody\n"},
        {"Name: Old\nbody", "Ada", "a@x.org", "Name: Ada\nbody"},
        {"  Name: Old\r\n\tEmail: o@x\r\n", "Ada", "a@x.org", "Name: Ada\nEmail: a@x.org\n"},
        {"My Name: is here\r\nrest\r\n", "Ada", "a@x.org", "My Name: is here\nrest\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_name(c.text, c.name, c.email), c.out) << c.text;
}

TEST(IdentityEdit, WithNote) {
    struct Case {
        std::string text, heading, out;
    };
    const Case cases[] = {
        {"", "Likes", "## Likes\n- [T] n\n"},
        {"Name: A\n\n\n", "Likes", "Name: A\n\n## Likes\n- [T] n\n"},
        {"## Likes\n- [S] old\n\n", "Likes", "## Likes\n- [S] old\n- [T] n\n"},
        // The heading exists but another section follows: the entry goes to the end.
        {"## Likes\n- [S] old\n## Other\nx", "Likes", "## Likes\n- [S] old\n## Other\nx\n- [T] n\n"},
        // A heading at the very end without its line feed is not found.
        {"## Likes", "Likes", "## Likes\n\n## Likes\n- [T] n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_note(c.text, c.heading, "n", "T"), c.out) << c.text;
}

TEST(IdentityEdit, FileWrites) {
    testing::TempDir dir;
    const auto id = dir.path() / "sub" / "identity.txt";
    ASSERT_TRUE(set_name(id, "Ada", std::nullopt));
    EXPECT_EQ(try_read_file(id), "Name: Ada\nEmail: unknown\n\n");
    ASSERT_TRUE(append_note(id, "Likes", "tea"));
    auto text = try_read_file(id).value_or("");
    EXPECT_TRUE(text.starts_with("Name: Ada\nEmail: unknown\n\n## Likes\n- [")) << text;
    EXPECT_TRUE(text.ends_with("] tea\n")) << text;

    // A file that is not text is never overwritten by an edit.
    ASSERT_TRUE(write_file_atomic(id, "\xff\xfe binary"));
    auto r = set_name(id, "Ada", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("reading "), std::string::npos);
    EXPECT_FALSE(append_note(id, "Likes", "tea"));
    EXPECT_EQ(try_read_file(id), "\xff\xfe binary");

    // A folder where the file should be: the write fails and says where.
    std::filesystem::create_directories(dir.path() / "dir.txt");
    auto w = set_name(dir.path() / "dir.txt", "Ada", std::nullopt);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("reading ") || w.error().message().starts_with("writing "))
        << w.error().message();
}

}  // namespace
}  // namespace tarnwick::identity
