// The bodies of the routes that write the user's memory: chat turns, the
// end of a conversation, the identity file, imports and the wiki page
// editor. The program writes
// each and the daemon reads it through one field list
// (core/api/typed_record.h), from which their wire forms records::chat_record()
// and the others are made (record_spec_of).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// /chat/record: one turn of a conversation; `origin` is "chat" (when
// absent) or "inline".
struct ChatRecordRequest {
    std::string role;
    std::string content;
    std::optional<std::string> thread_id;
    std::optional<std::string> origin;
    bool operator==(const ChatRecordRequest&) const = default;
};
constexpr auto record_fields(const ChatRecordRequest*) {
    using R = ChatRecordRequest;
    return std::tuple{field("role", &R::role), field("content", &R::content), field("thread_id", &R::thread_id),
                      field("origin", &R::origin)};
}

// /chat/flush: a conversation the user left, folded into the memory.
struct ChatFlushRequest {
    std::string thread_id;
    bool operator==(const ChatFlushRequest&) const = default;
};
constexpr auto record_fields(const ChatFlushRequest*) { return std::tuple{field("thread_id", &ChatFlushRequest::thread_id)}; }

// /identity/set-name.
struct IdentitySetNameRequest {
    std::string name;
    std::optional<std::string> email;
    bool operator==(const IdentitySetNameRequest&) const = default;
};
constexpr auto record_fields(const IdentitySetNameRequest*) {
    using R = IdentitySetNameRequest;
    return std::tuple{field("name", &R::name), field("email", &R::email).absent_as_null()};
}

// /identity/append: a note under a heading of the identity file.
struct IdentityAppendRequest {
    std::string heading;
    std::string note;
    bool operator==(const IdentityAppendRequest&) const = default;
};
constexpr auto record_fields(const IdentityAppendRequest*) {
    using R = IdentityAppendRequest;
    return std::tuple{field("heading", &R::heading), field("note", &R::note)};
}

// /import: an export of another program to read in (`dry_run`: only
// counted).
struct ImportRequest {
    std::string path;
    bool dry_run = false;
    bool operator==(const ImportRequest&) const = default;
};
constexpr auto record_fields(const ImportRequest*) {
    using R = ImportRequest;
    return std::tuple{field("path", &R::path), field("dry_run", &R::dry_run).defaulted()};
}

// /personalization/wiki: a page of the memory edited by the user, with the
// text it was edited from (a page changed since is a conflict).
struct WikiSaveRequest {
    std::string slug;
    std::int64_t revision = 0;
    std::string expected_body;
    std::string expected_summary;
    std::string summary;
    std::string body;
    std::string corrections;
    bool resume = false;
    bool operator==(const WikiSaveRequest&) const = default;
};
constexpr auto record_fields(const WikiSaveRequest*) {
    using R = WikiSaveRequest;
    return std::tuple{field("slug", &R::slug),
                      field("revision", &R::revision),
                      field("expected_body", &R::expected_body),
                      field("expected_summary", &R::expected_summary),
                      field("summary", &R::summary),
                      field("body", &R::body),
                      field("corrections", &R::corrections),
                      field("resume", &R::resume).defaulted()};
}

}  // namespace tarnwick::api
