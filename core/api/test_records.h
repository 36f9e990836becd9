// For tests that talk to a fake daemon: every POST body a program sent to a
// route that declares a request record must decode under that record and
// name no key the record lacks (a misspelt key would otherwise be skipped by
// the daemon without a word).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::test {

// `requests` as a fake daemon keeps them (each with `method`, `path()` and
// `body`). The keys of every POST object body are fields of its route's
// record; returns the number of bodies sent to routes with a record.
template <class Requests>
std::size_t expect_sent_keys_are_record_fields(const Requests& requests) {
    std::size_t checked = 0;
    for (const auto& r : requests) {
        if (r.method != "POST") continue;
        const std::string path = r.path();
        const Route* route = find_route(Method::post, path);
        if (!route) {
            ADD_FAILURE() << "POST " << path << " is no route of the daemon";
            continue;
        }
        if (!route->request) continue;
        ++checked;
        const auto sent = nlohmann::json::parse(r.body, nullptr, false);
        if (!sent.is_object()) continue;
        std::set<std::string> fields;
        for (const auto& f : route->request().fields) fields.insert(f.name);
        for (const auto& item : sent.items())
            EXPECT_TRUE(fields.contains(item.key())) << path << " sends `" << item.key() << "`, which its record does not name";
    }
    return checked;
}

// As above, and every such body decodes under its record.
template <class Requests>
std::size_t expect_bodies_fit_their_records(const Requests& requests) {
    for (const auto& r : requests) {
        if (r.method != "POST") continue;
        const Route* route = find_route(Method::post, r.path());
        if (!route || !route->request) continue;
        auto decoded = decode_request(*route, r.body);
        EXPECT_TRUE(decoded.has_value()) << r.path() << " " << r.body << ": "
                                         << (decoded ? std::string() : decoded.error().message());
    }
    return expect_sent_keys_are_record_fields(requests);
}

// The replies a fake daemon gave (each request with `reply_status` and
// `reply_body`) are replies the daemon could write: every successful JSON
// answer of a route with a reply record fits that record exactly, as the
// daemon checks its own. Returns the number of replies checked.
template <class Requests>
std::size_t expect_replies_fit_their_records(const Requests& requests) {
    std::size_t checked = 0;
    for (const auto& r : requests) {
        if (r.reply_status < 200 || r.reply_status > 299) continue;
        const Route* route = find_route(r.method == "POST" ? Method::post : Method::get, r.path());
        if (!route || !route->reply) continue;
        ++checked;
        const auto answer = nlohmann::json::parse(r.reply_body, nullptr, false);
        if (answer.is_discarded()) {
            ADD_FAILURE() << r.path() << " answered with no JSON: " << r.reply_body;
            continue;
        }
        auto fits = check_reply(*route, answer);
        EXPECT_TRUE(fits.has_value()) << (fits ? std::string() : fits.error().message()) << "\n" << r.reply_body;
    }
    return checked;
}

}  // namespace tarnwick::api::test
