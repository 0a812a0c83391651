#pragma once
// A TestApp with the API with keys on (the key table made, every route set up), and the requests
// a program sends to it, answered through the app's own router.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "platform/json.h"
#include "support/test_app.h"

namespace quorvo::test {

// Answers a request as the front does: the router matches it (filling path, query and path
// tail) and runs the route's handler; one that awaits runs on an event loop of its own, on this
// thread.
inline Answer dispatch(App& app, Request req) {
    Dispatch dispatched = app.Router.dispatch(req);
    if (dispatched.job) return dispatched.job();
    if (!dispatched.awaiting) return std::move(dispatched.answer);
    boost::asio::io_context loop{1};
    std::optional<Answer> answer;
    std::exception_ptr escaped;
    boost::asio::co_spawn(loop, dispatched.awaiting(), [&](std::exception_ptr e, Answer a) {
        escaped = e;
        answer = std::move(a);
    });
    loop.run();
    if (escaped) std::rethrow_exception(escaped);
    return std::move(*answer);
}

// A request from a program: `key` (when not empty) as "Authorization: Bearer KEY", `body` (when
// not empty) as JSON.
inline Request apiRequest(std::string method, std::string target, std::string body = "",
                          std::string key = "") {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.peerAddress = "192.0.2.1";
    req.headers.emplace_back("Host", "quorvo.test");
    if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    return req;
}

// The text members of a JSON object answer.
inline std::map<std::string, std::string, std::less<>> members(const Answer& answer) {
    auto read = readJsonObjectTexts(answer.body);
    EXPECT_TRUE(read) << answer.body;
    return read ? std::move(*read) : std::map<std::string, std::string, std::less<>>{};
}

class ApiTestApp : public TestApp {
public:
    // `cors`: the origins whose pages may call the API (nobody unless given).
    explicit ApiTestApp(ApiCors cors = {}) {
        app().ApiEnabled = true;
        app().Cors = std::move(cors);
        if (auto made = app().createApiTables(); !made) throw std::runtime_error(made.error().text);
        app().SetupRoutes();
    }

    Answer call(Request req) { return dispatch(app(), std::move(req)); }

    // A new key of `user`, made as the key page makes it.
    std::string makeKey(int64_t user, const std::string& label = "test") {
        Request req = apiRequest("POST", "/dashboard/keys", R"({"label":")" + label + "\"}");
        req.headers.emplace_back("Cookie", signedInCookie(user));
        Answer made = call(std::move(req));
        EXPECT_EQ(made.status, 201) << made.body;
        return members(made)["key"];
    }
};

}  // namespace quorvo::test
