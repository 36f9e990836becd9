#include "core/text/page_address.h"

#include <gtest/gtest.h>

namespace tarnwick::page_address {
namespace {

TEST(PageAddressKey, QueriesAndTrailingSlashesGoTheFragmentStays) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/inbox/?tab=1#label/Work/?x=2", "a/inbox#label/Work"},
        {"a/page/", "a/page"},
        {"a/#", "a"},
        {"a/page#/", "a/page"},
        {"a/page#?x=1", "a/page"},
        {"page?x=1", "page"},
        {"  https://Mail.example/U/0/?q#Inbox  ", "https://Mail.example/U/0#Inbox"},
        {"a#b#c/", "a#b#c"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(page_address_key(address), want) << address;
}

}  // namespace
}  // namespace tarnwick::page_address
