// Checks shared by the tests of typed reply records: a type against its
// route's declared reply, and a reply written through a type passing the
// daemon's strict check and reading back as written. Header-only so it
// stays out of the product library.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/routes.h"
#include "core/api/typed_record.h"

namespace tarnwick::api::reply_test {

// The record a reply is made of: the reply's own, or its list elements'.
inline const wire::RecordSpec& record_of(const wire::Type& t) {
    return t.kind == wire::Kind::array ? *t.element->record : *t.record;
}

// What `record_mismatch` says of `T` against the route's reply, asked when
// a table of cases runs it.
template <class T>
std::function<std::string()> mismatch_with(const Route& route) {
    return [&route] { return record_mismatch<T>(record_of(route.reply())); };
}

// `v` written as the route's reply passes the strict check and reads back
// as `v`.
template <class T>
void writes_and_reads_back(const T& v, const Route& route) {
    SCOPED_TRACE(std::string(route.path));
    const nlohmann::json written = record_to_json(v);
    auto fits = check_reply(route, written);
    EXPECT_TRUE(fits.has_value()) << fits.error().message();
    auto read = read_reply(route, written.dump());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(record_from_reply<T>(*read), v);
}

// The same for a reply that is a list of records.
template <class T>
void list_reads_back(const std::vector<T>& v, const Route& route) {
    SCOPED_TRACE(std::string(route.path));
    const nlohmann::json written = records_to_json(v);
    auto fits = check_reply(route, written);
    EXPECT_TRUE(fits.has_value()) << fits.error().message();
    auto read = read_reply(route, written.dump());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(records_from_reply<T>(*read), v);
}

}  // namespace tarnwick::api::reply_test
