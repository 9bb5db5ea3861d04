/*
 * Checks which route a method and path reach, and in what order the router applies its steps. The
 * fixture registers literal and parameter routes that overlap, plus a fallback and a middleware,
 * and each handler answers with its own name and parameters so the body shows who was chosen. An
 * unknown path goes to the fallback and a wrong method gives 405, both without the middleware. A
 * matched route passes the middleware first, then the parameter check, then its handler.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "support/run_sync.hpp"

namespace quilltap::http {
namespace {

using testing_support::run_sync;

Handler named(std::string name) {
  // The captured name lives in the lambda object, not in the coroutine frame, so the router's copy
  // of the handler must outlive the call.
  return [name](Request& request) -> boost::asio::awaitable<Response> {
    Response r;
    r.body = name;
    // Appends the parameters as the handler sees them: id apv_1 on the decide route gives "decide
    // id=apv_1".
    for (const auto& [k, v] : request.params) {
      r.body += " " + k + "=" + v;
    }
    co_return r;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.add("GET", "/api/agents/{agent_id}/models", named("models"))
        .add("POST", "/api/agents/models/default", named("default-model"))
        .add("GET", "/api/approvals/mode", named("get-mode"))
        .add("POST", "/api/approvals/mode", named("set-mode"))
        .add("POST", "/api/approvals/{id}", named("decide"))
        .add("GET", "/api/status", named("status"))
        .add("GET", "/api/conversations/{id}", named("conversation"))
        .add("POST", "/api/conversations/{id}/activate", named("activate"))
        .set_fallback([](Request& request) -> boost::asio::awaitable<Response> {
          Response r;
          r.status = 404;
          // path() leaves out the query, so /api/nope?q=1 is echoed as /api/nope.
          r.body = "fallback " + request.method + " " + std::string(request.path());
          co_return r;
        })
        .set_middleware(
            [this](Request& request, const Handler& next) -> boost::asio::awaitable<Response> {
              // Counted before the deny check, so refused requests count too.
              ++middleware_calls;
              if (request.header("x-deny") != nullptr) {
                Response r;
                r.status = 401;
                co_return r;
              }
              co_return co_await next(request);
            });
  }

  // Builds a request by hand and runs the router to completion, so the request outlives the
  // coroutine that refers to it.
  Response route(std::string method, std::string target, bool deny = false) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    if (deny) {
      // Stored as X-Deny but looked up as x-deny, so the middleware relies on header() ignoring
      // case.
      request.headers.push_back({"X-Deny", "1"});
    }
    return run_sync(router.handle(request));
  }

  Router router;
  int middleware_calls = 0;
};

TEST_F(RouterTest, MatchesLiteralsParametersAndBacktracks) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/api/approvals/mode", 200, "get-mode"},
      {"POST", "/api/approvals/mode", 200, "set-mode"},
      {"POST", "/api/approvals/apv_1", 200, "decide id=apv_1"},
      // Raw matching: the escape is not the literal, but the handler sees it decoded.
      {"POST", "/api/approvals/mod%65", 200, "decide id=mode"},
      {"POST", "/api/approvals/a%2Fb+c", 200, "decide id=a/b+c"},
      // The literal "models" branch dead-ends; the parameter route takes it.
      {"GET", "/api/agents/models/models", 200, "models agent_id=models"},
      {"GET", "/api/agents/codex/models", 200, "models agent_id=codex"},
      {"POST", "/api/conversations/conv_1/activate", 200, "activate id=conv_1"},
      {"GET", "/api/status?x=1", 200, "status"},
      {"GET", "/api/status/", 404, "fallback GET /api/status/"},
      {"GET", "/API/status", 404, "fallback GET /API/status"},
      {"GET", "/api/conversations/", 404, "fallback GET /api/conversations/"},
      {"GET", "/api/nope?q=1", 404, "fallback GET /api/nope"},
      {"GET", "?q", 404, "fallback GET /"},
      {"GET", "*", 404, "fallback GET *"},
  };
  // The 404 rows fix the strict side of matching: a trailing slash or another letter case is a
  // different path, and an empty segment does not fill {id}. A target of "?q" has no path and
  // reads as "/".
  for (const auto& c : cases) {
    const Response r = route(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, WrongMethodIs405WithEmptyBodyBeforeMiddleware) {
  // Lowercase get is refused because methods are case-sensitive. The deny flag would turn the
  // answer into 401 if the middleware ran first.
  for (const char* method : {"DELETE", "OPTIONS", "get", "PUT"}) {
    const Response r = route(method, "/api/status", true);
    EXPECT_EQ(r.status, 405u) << method;
    EXPECT_TRUE(r.body.empty());
  }
  const Response mode = route("DELETE", "/api/approvals/mode");
  ASSERT_EQ(mode.status, 405u);
  ASSERT_EQ(mode.headers.size(), 1u);
  // The one header lists the methods registered for that exact path. The {id} route also matches
  // this path, but adds no second POST.
  EXPECT_EQ(mode.headers[0].value, "GET, POST");
  EXPECT_EQ(middleware_calls, 0);
}

TEST_F(RouterTest, MiddlewareWrapsRoutesOnlyAndRunsBeforeParameterChecks) {
  EXPECT_EQ(route("GET", "/api/nope", true).status, 404u);
  EXPECT_EQ(middleware_calls, 0);
  // Invalid UTF-8 in a parameter: the middleware refuses first when it refuses...
  EXPECT_EQ(route("GET", "/api/conversations/%FF", true).status, 401u);
  // ...and otherwise the parameter check answers 400 naming the parameter.
  const Response bad = route("GET", "/api/conversations/%FF");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("`id`"), std::string::npos) << bad.body;
  // The two calls are the 401 and the 400 for %FF; the 404 above added none.
  EXPECT_EQ(middleware_calls, 2);
}

}  // namespace
}  // namespace quilltap::http
