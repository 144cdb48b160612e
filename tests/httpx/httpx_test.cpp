/*
 * Runs the HTTP client against local servers and checks both what goes over the wire and what
 * comes back to the caller. Most success paths use handlers that send the received request back in
 * the data/meta envelope, so the decoded result shows the method, target, headers and body the
 * server saw. Failure paths go through ApiErrorOf, where an HTTP status of 0 means that no usable
 * reply was obtained. RedirectTest logs requests in arrival order across two servers, and
 * StallTest uses gates to hold a reply at a chosen point. Results are asserted before they are
 * dereferenced, because a failed call carries an error in place of a value.
 */
#include "httpx/httpx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/strings.hpp"
#include "support/git_fixture.hpp"
#include "support/local_http_server.hpp"

namespace hivekit::httpx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Gate;
using testsupport::LocalHttpServer;
using testsupport::ScopedEnv;

// Code 0 marks success, so the client strips this wrapper and the tests compare their results with
// the bare data.
std::string Envelope(const nlohmann::json& data) {
  return nlohmann::json{{"data", data}, {"meta", {{"code", 0}, {"message", "ok"}}}}.dump();
}

// The request as the server saw it; header names lower-cased.
nlohmann::json Echo(const httplib::Request& req) {
  // Starting from an object keeps "headers" an object even when nothing was sent; a default json
  // value would be null.
  nlohmann::json headers = nlohmann::json::object();
  // Lower-casing makes lookups independent of the spelling the client used. If a header is
  // repeated, the last one visited overwrites the earlier ones.
  for (const auto& [name, value] : req.headers) headers[ToLowerAscii(name)] = value;
  return {{"method", req.method}, {"target", req.target}, {"headers", headers}, {"body", req.body}};
}

void EchoHandler(const httplib::Request& req, httplib::Response& res) {
  res.set_content(Envelope(Echo(req)), "application/json");
}

// Returns a reference so that the fields can be checked in place; keep err alive while using it.
const APIError& ApiErrorOf(const Error& err) {
  // The -99 values match no expectation in these tests, so an error of another kind shows up as a
  // failed comparison and not as a null dereference.
  static const APIError none{-99, -99, "not an APIError: "};
  const APIError* api = AsAPIError(err);
  return api ? *api : none;
}

// Each row sets or unsets all three variables explicitly, so the outcome depends neither on the
// rows before it nor on the shell that started the tests.
TEST(ServerSettingsTest, TestSwitchAndOverridesChooseTheServer) {
  struct Case {
    // Null and "" are different inputs: null removes the variable, while "" leaves it set but
    // empty. The last row uses "" to show that an empty API override falls back to the built-in
    // https address.
    const char* test_switch;  // null = unset
    const char* api_override;
    const char* web_override;
    bool want_test;
    std::string want_api, want_web;  // empty = the build setting of the environment
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, "", ""},
      {" TRUE ", nullptr, nullptr, true, "", ""},
      {"0", nullptr, nullptr, false, "", ""},
      {"yes", "http://127.0.0.1:8080/api//", "  ", true, "http://127.0.0.1:8080/api", ""},
      {nullptr, "", "https://web.example/", false, "", "https://web.example"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.test_switch ? env.Set("MAV_CLI_TEST", c.test_switch) : env.Unset("MAV_CLI_TEST");
    c.api_override ? env.Set("HIVEKIT_API_URL", c.api_override) : env.Unset("HIVEKIT_API_URL");
    c.web_override ? env.Set("HIVEKIT_WEB_URL", c.web_override) : env.Unset("HIVEKIT_WEB_URL");
    SCOPED_TRACE(c.test_switch ? c.test_switch : "(unset)");
    EXPECT_EQ(TestEnvironment(), c.want_test);
    std::string api = ResolveAPIBaseURL(), web = ResolveWebOrigin();
    if (!c.want_api.empty()) {
      EXPECT_EQ(api, c.want_api);
    } else {
      // The built-in address depends on the build, so just its scheme is checked.
      EXPECT_THAT(api, StartsWith("https://"));
    }
    if (!c.want_web.empty()) {
      EXPECT_EQ(web, c.want_web);
    }
    EXPECT_FALSE(api.ends_with("/"));
    EXPECT_FALSE(web.ends_with("/"));
  }
  // The API override has to be unset here, since it would win in both modes and make the two
  // addresses equal. Comparing them with each other avoids naming either built-in server.
  ScopedEnv env;
  env.Unset("HIVEKIT_API_URL");
  env.Set("MAV_CLI_TEST", "1");
  std::string test_api = ResolveAPIBaseURL();
  env.Set("MAV_CLI_TEST", "off");
  EXPECT_NE(ResolveAPIBaseURL(), test_api);
}

// A worker token takes the place of the login cookie, whereas a device token is sent in addition
// to it. The headers not tied to a token are expected in every row, including the one with no
// identity at all.
TEST(ClientTest, IdentityHeadersFollowTheClientsIdentity) {
  ScopedEnv env;
  // The trailing slash matters for the two expectations below: Origin comes out without it and
  // Referer with it.
  env.Set("HIVEKIT_WEB_URL", "https://web.example/");
  LocalHttpServer srv([](httplib::Server& s) { s.Get("/echo", EchoHandler); });
  struct Case {
    const char* name;
    std::string token, worker, device;
    std::string want_cookie, want_worker, want_device;  // empty = header absent
  };
  // In the second row the login token is still passed to New, yet no cookie may be sent; the
  // worker token "  wt  " arrives trimmed as "wt".
  const Case cases[] = {
      {"login", "tok", "", "", "SESSION=tok", "", ""},
      {"worker replaces login", "tok", "  wt  ", "", "", "wt", ""},
      {"device beside login", "tok", "", "dev", "SESSION=tok", "", "dev"},
      {"nobody", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Option> opts;
    // Empty tokens add no option, so the "nobody" row covers a client built without these options
    // and not one given blank tokens.
    if (!c.worker.empty()) opts.push_back(WithWorkerToken(c.worker));
    if (!c.device.empty()) opts.push_back(WithDeviceToken(c.device));
    Client client = New(srv.URL(), c.token, opts);
    nlohmann::json seen;
    ASSERT_TRUE(client.GetJSON(Context(), "echo", {}, &seen));
    const auto& h = seen["headers"];
    // value() turns a missing header into "", which is how an empty expectation in the table
    // stands for an absent header.
    EXPECT_EQ(h.value("disable-snake", ""), "true");
    EXPECT_EQ(h.value("origin", ""), "https://web.example");
    EXPECT_EQ(h.value("referer", ""), "https://web.example/");
    EXPECT_EQ(h.value("accept", ""), "application/json");
    EXPECT_EQ(h.value("cookie", ""), c.want_cookie);
    EXPECT_EQ(h.value("x-worker-token", ""), c.want_worker);
    EXPECT_EQ(h.value("device-token", ""), c.want_device);
  }
}

TEST(ClientTest, BuildsURLsAndBodies) {
  LocalHttpServer srv([](httplib::Server& s) {
    s.Get("/api/echo", EchoHandler);
    s.Post("/api/echo", EchoHandler);
  });
  // All trailing slashes of the base are dropped, and the leading ones of a path are folded into
  // one: "/api///" and "//echo" meet as "/api/echo".
  Client client = New(srv.URL() + "/api///", "tok");
  EXPECT_EQ(client.BaseURL(), srv.URL() + "/api");

  nlohmann::json seen;
  // The query goes out sorted by key, so "a" precedes "b" although it was given second. é is
  // escaped as its two UTF-8 bytes C3 A9, the reserved characters & = / become %26 %3D %2F, and
  // the space becomes a plus sign.
  ASSERT_TRUE(client.GetJSON(Context(), "//echo", {{"b", "x y"}, {"a", "é&=/"}}, &seen));
  EXPECT_EQ(seen["target"], "/api/echo?a=%C3%A9%26%3D%2F&b=x+y");
  // Without parameters the target must not end in a bare question mark.
  ASSERT_TRUE(client.GetJSON(Context(), "/echo", {}, &seen));
  EXPECT_EQ(seen["target"], "/api/echo");

  nlohmann::ordered_json body = {{"z", "<&>"}, {"a", 1}};
  ASSERT_TRUE(client.PostJSON(Context(), "echo", &body, &seen));
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], R"({"z":"\u003c\u0026\u003e","a":1})");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json; charset=utf-8");

  // A null body pointer sends an empty body, not the text "null". The content-type given by the
  // caller is the one that reaches the server.
  ASSERT_TRUE(client.PostJSONHeaders(Context(), "echo", nullptr,
                                     {{"refresh-token", "r1"}, {"content-type", "text/x"}}, &seen));
  EXPECT_EQ(seen["body"], "");
  EXPECT_EQ(seen["headers"]["refresh-token"], "r1");
  EXPECT_EQ(seen["headers"]["content-type"], "text/x");
}

struct Record {
  // The default of 7 appears in none of the replies, so finding it after a call proves that
  // decoding left the record untouched.
  int x = 7;
};
// nlohmann finds this by argument-dependent lookup, so it has to stay in the namespace of Record.
// Both at() and get_to() throw, on a missing key and on a wrong type; the row with "one" for x
// relies on that to provoke the "parse data: " error.
void from_json(const nlohmann::json& j, Record& r) { j.at("x").get_to(r.x); }

// One route serves every row; the test swaps the status and body it returns before each request.
TEST(ClientTest, UnpacksTheEnvelopeAndTurnsFailuresIntoAPIErrors) {
  // The handler runs on a server thread, so the lock guards status and body. All three are
  // declared ahead of srv and therefore outlive it.
  std::mutex mu;
  int status = 200;
  std::string body;
  LocalHttpServer srv([&](httplib::Server& s) {
    s.Get("/reply", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.status = status;
      res.set_content(body, "application/json");
    });
  });
  // Each of these characters takes three bytes in UTF-8. The 500 row sends 400 of them and expects
  // 300 plus an ellipsis, so the limit counts characters, not bytes, and a character is not cut in
  // half. Blanks around the body are trimmed first.
  std::string chinese_400;
  for (int i = 0; i < 400; ++i) chinese_400 += "错";
  std::string chinese_300;
  for (int i = 0; i < 300; ++i) chinese_300 += "错";

  struct Case {
    int status;
    std::string body;
    bool ok;
    int want_x;  // on success
    int want_status, want_code;
    std::string want_message;  // a prefix when it ends in "*"
  };
  // A non-zero envelope code is reported even with status 200, while a failure that has no such
  // code gets -1, as in the 403 row with code 0. The message comes from "message", then "msg", and
  // blank ones are skipped, so the second 404 row falls back to the raw body. A 401 without an
  // envelope gets the fixed login hint even when its body has text, and an empty 503 gets the
  // standard status phrase. Null or absent data on success leaves the target at 7.
  const Case cases[] = {
      {200, R"({"meta":{"code":0},"data":{"x":1}})", true, 1, 0, 0, ""},
      {200, R"({"meta":{"code":0},"data":null})", true, 7, 0, 0, ""},
      {200, R"({"meta":{"code":0,"serverTime":1}})", true, 7, 0, 0, ""},
      {200, R"({"meta":{"code":20001,"message":"未登录"}})", false, 0, 200, 20001, "未登录"},
      {200, "<html>", false, 0, 200, -1, "parse envelope: *"},
      {200, R"({"meta":{"code":0},"data":{"x":"one"}})", false, 0, 200, -1, "parse data: *"},
      {401, "", false, 0, 401, -1, "登录态缺失或失效(请检查 ~/.mav_auth_info)"},
      {401, "session gone", false, 0, 401, -1, "登录态缺失或失效(请检查 ~/.mav_auth_info)"},
      {401, R"({"meta":{"code":20001,"message":"token expired"}})", false, 0, 401, 20001,
       "token expired"},
      {403, R"({"meta":{"code":0,"message":"denied"}})", false, 0, 403, -1, "denied"},
      {404, R"({"msg":"x"})", false, 0, 404, -1, "x"},
      {404, R"({"message":" ","msg":"  "})", false, 0, 404, -1, R"({"message":" ","msg":"  "})"},
      {500, "  " + chinese_400 + "\n", false, 0, 500, -1, chinese_300 + "…"},
      {503, "", false, 0, 503, -1, "Service Unavailable"},
  };
  Client client = New(srv.URL(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    {
      // The inner block releases the lock before the request is made. Holding it longer would
      // block the handler, and this thread would wait for a reply that cannot come.
      std::lock_guard lock(mu);
      status = c.status;
      body = c.body;
    }
    Record rec;
    auto got = client.GetJSON(Context(), "reply", {}, &rec);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(rec.x, c.want_x);
      // A successful result holds no error, so the checks below must not run for it.
      continue;
    }
    const APIError& api = ApiErrorOf(got.error());
    EXPECT_EQ(api.HTTPStatus, c.want_status);
    EXPECT_EQ(api.Code, c.want_code);
    // The rest of a parse message is wording from below the client, so just the prefix is pinned
    // down.
    if (c.want_message.ends_with("*")) {
      EXPECT_THAT(api.Message, StartsWith(c.want_message.substr(0, c.want_message.size() - 1)));
    } else {
      EXPECT_EQ(api.Message, c.want_message);
    }
    EXPECT_EQ(got.error().message(), api.Text());
  }

  // The text the automatic login looks for, kept through wrapping.
  {
    std::lock_guard lock(mu);
    status = 200;
    body = R"({"meta":{"code":20001,"message":"未登录"}})";
  }
  // The type has to be spelled out because nullptr gives nothing to deduce it from. A null target
  // means the caller wants the outcome without the data.
  auto got = client.GetJSON<nlohmann::json>(Context(), "reply", {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "server 请求失败 (http=200 code=20001): 未登录");
  // Two layers of context are added to show that AsAPIError looks through more than one level and
  // that the code is still readable at the end.
  Error wrapped = got.error().Wrap("list").Wrap("search");
  ASSERT_NE(AsAPIError(wrapped), nullptr);
  EXPECT_EQ(AsAPIError(wrapped)->Code, 20001);
}

// Covers requests that end without an HTTP reply. Each error has to say what went wrong while
// leaving out the query value or token involved.
TEST(ClientTest, FailsWithoutAReplyAndNeverShowsSecrets) {
  int dead_port;
  {
    // Starting a server and letting it go out of scope yields a port with no listener, so a
    // connection to it is refused.
    LocalHttpServer gone([](httplib::Server&) {});
    dead_port = gone.Port();
  }
  Client refused = New("http://127.0.0.1:" + std::to_string(dead_port), "tok");
  // The value sits in the query string, so the URL quoted in the error must not include it.
  auto got = refused.GetJSON<nlohmann::json>(Context(), "api/oidc/token", {{"code", "secret-code"}},
                                             nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(ApiErrorOf(got.error()).HTTPStatus, 0);
  EXPECT_EQ(ApiErrorOf(got.error()).Code, -1);
  EXPECT_THAT(got.error().message(), HasSubstr("Get \"http://127.0.0.1:"));
  EXPECT_THAT(got.error().message(), Not(HasSubstr("secret-code")));

  // Tokens travel in headers: plain http is for this machine only.
  Client remote = New("http://registry.example", "tok");
  // Building the client succeeds; the address is turned down once a request is made, and the
  // status stays 0.
  got = remote.GetJSON<nlohmann::json>(Context(), "api/skill/list", {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(ApiErrorOf(got.error()).HTTPStatus, 0);
  EXPECT_THAT(ApiErrorOf(got.error()).Message, StartsWith("build request: "));

  // Inside a header, CR LF would end the line and begin a new one. The error names the Cookie
  // header but must not repeat its value.
  Client bad_token = New("http://127.0.0.1:" + std::to_string(dead_port), "tok\r\nX-Evil: 1");
  got = bad_token.GetJSON<nlohmann::json>(Context(), "x", {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("invalid header field value for \"Cookie\""));
  EXPECT_THAT(got.error().message(), Not(HasSubstr("X-Evil")));
}

// Server B records what reached it; server A redirects there.
class RedirectTest : public ::testing::Test {
 protected:
  // The handlers capture this and are called later, on server threads, when the members they use
  // have been constructed.
  RedirectTest()
      : target_([this](httplib::Server& s) {
          s.Get("/target", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_header("X-Integrity", "sha256-t");
            res.set_content(Envelope("at target"), "application/json");
          });
          s.Post("/target", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_content(Envelope("posted"), "application/json");
          });
        }),
        origin_([this](httplib::Server& s) {
          s.Get("/away", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            // The absolute URL with localhost as its host sends the client to target_, whereas the
            // relative "/here" further down stays on the same server.
            res.set_redirect(target_.URL("localhost") + "/target", 302);
          });
          s.Post("/away", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            // Status 307 obliges the client to repeat the POST with its body, so the second server
            // can check both.
            res.set_redirect(target_.URL("localhost") + "/target", 307);
          });
          s.Get("/near", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_redirect("/here", 302);
          });
          s.Get("/here", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_header("X-Integrity", "sha256-h");
            res.set_content(Envelope("here"), "application/json");
          });
          // Counts down by one per redirect, so /hops/N takes N + 1 requests to land. These
          // requests are not recorded.
          s.Get(R"(/hops/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0) return res.set_content(Envelope("landed"), "application/json");
            res.set_redirect("/hops/" + std::to_string(left - 1), 302);
          });
        }) {}

  // Both servers write to the same list from their own threads, hence the lock. A redirecting
  // handler records before it answers, so the request it causes always comes later in the list.
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(Echo(req));
  }
  // Returns a copy, which the test can inspect without holding the lock.
  std::vector<nlohmann::json> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // The lock and the list come before the servers, so they exist before a handler can run and are
  // destroyed after both servers.
  std::mutex mu_;
  std::vector<nlohmann::json> seen_;
  LocalHttpServer target_;
  LocalHttpServer origin_;
};

TEST_F(RedirectTest, IdentityNeverReachesAnotherHost) {
  const std::vector<std::string> credentials = {"cookie", "x-worker-token", "device-token",
                                                "refresh-token"};
  // Checks a request after the redirect: no credential may be present, but Origin must survive.
  // The throwaway client sends nothing and just supplies the expected origin.
  auto check_target = [&](const nlohmann::json& at_target) {
    for (const auto& name : credentials)
      EXPECT_FALSE(at_target["headers"].contains(name)) << name << " reached the other host";
    EXPECT_EQ(at_target["headers"].value("origin", ""), New("", "").WebOrigin());
  };

  Client user = New(origin_.URL(), "tok", {WithDeviceToken("dev")});
  nlohmann::json data;
  ASSERT_TRUE(user.GetJSON(Context(), "away", {}, &data));
  EXPECT_EQ(data, "at target");
  nlohmann::ordered_json body = {{"k", "v"}};
  ASSERT_TRUE(user.PostJSONHeaders(Context(), "away", &body, {{"refresh-token", "r"}}, &data));
  EXPECT_EQ(data, "posted");

  // Repeats the check with a worker token and through Download, where the integrity value must
  // come from the final reply.
  Client worker = New(origin_.URL(), "", {WithWorkerToken("wt")});
  auto dl = worker.Download(Context(), "away", {});
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(dl->Integrity, "sha256-t");

  auto seen = Seen();
  // Three exchanges of two requests each: even positions hold what the first server saw, odd
  // positions what followed at the target. The even ones are checked for credentials too, since
  // their absence at the target would otherwise prove nothing.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0]["headers"]["cookie"], "SESSION=tok");
  EXPECT_EQ(seen[0]["headers"]["device-token"], "dev");
  check_target(seen[1]);
  EXPECT_EQ(seen[2]["headers"]["refresh-token"], "r");
  EXPECT_EQ(seen[3]["method"], "POST");  // 307 keeps the method and the body
  EXPECT_EQ(seen[3]["body"], R"({"k":"v"})");
  check_target(seen[3]);
  EXPECT_EQ(seen[4]["headers"]["x-worker-token"], "wt");
  check_target(seen[5]);
}

TEST_F(RedirectTest, SameHostKeepsIdentityUnlessToldToDropIt) {
  Client user = New(origin_.URL(), "tok");
  nlohmann::json data;
  ASSERT_TRUE(user.GetJSON(Context(), "near", {}, &data));
  Client worker = New(origin_.URL(), "", {WithWorkerToken("wt")});
  // The named header is still sent with the first request and is left out of the redirected one,
  // even though the host stays the same.
  auto dl = worker.DownloadWithoutRedirectHeaders(Context(), "near", {}, {"X-Worker-Token"});
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(dl->Integrity, "sha256-h");

  auto seen = Seen();
  // Entries 0 and 1 belong to the login client, 2 and 3 to the worker client.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1]["headers"].value("cookie", ""), "SESSION=tok");
  EXPECT_EQ(seen[2]["headers"].value("x-worker-token", ""), "wt");
  EXPECT_FALSE(seen[3]["headers"].contains("x-worker-token"));
}

TEST_F(RedirectTest, AChainStopsAfterTenRequests) {
  Client client = New(origin_.URL(), "");
  nlohmann::json data;
  // Ten requests, for 9 down to 0, are within the limit. Starting at 10 would need an eleventh, so
  // that call fails, with status 0 although every reply received was a valid redirect.
  ASSERT_TRUE(client.GetJSON(Context(), "hops/9", {}, &data));
  EXPECT_EQ(data, "landed");
  auto got = client.Download(Context(), "hops/10", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(ApiErrorOf(got.error()).HTTPStatus, 0);
  EXPECT_THAT(got.error().message(), HasSubstr("stopped after 10 redirects"));
}

// A server whose replies wait for the test: /stall holds the headers back,
// /body sends part of the body and holds the rest.
class StallTest : public ::testing::Test {
 protected:
  StallTest()
      : srv_([this](httplib::Server& s) {
          s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // Tells the test that the request has arrived, so it can act while the client is
            // waiting for headers.
            entered_.Open();
            release_.Wait();
            res.set_content(Envelope(1), "application/json");
          });
          s.Get("/body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Integrity", "sha256-body");
            res.set_chunked_content_provider("application/zip",
                                             [this](size_t, httplib::DataSink& sink) {
                                               // A single call of the provider sends both parts,
                                               // with the gate between them. The headers and the
                                               // first part can reach the client while the second
                                               // is held.
                                               sink.write(first_.data(), first_.size());
                                               release_.Wait();
                                               sink.write(rest_.data(), rest_.size());
                                               sink.done();
                                               return true;
                                             });
          });
        }) {}
  // Runs before the members are destroyed, so a handler still waiting at the gate is let go before
  // srv_ is torn down.
  ~StallTest() override { release_.Open(); }

  std::string first_ = std::string(100000, 'a');
  std::string rest_ = std::string(300000, 'b');
  // The gates are declared before srv_ because its handlers use them until it is gone.
  Gate entered_, release_;
  LocalHttpServer srv_;
};

TEST_F(StallTest, CancellingTheContextEndsTheExchange) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    // Cancelling before the request arrived would test a different case, so the thread waits for
    // the handler first.
    entered_.Wait();
    cancel.Cancel();
  });
  auto got = New(srv_.URL(), "").GetJSON<nlohmann::json>(ctx, "stall", {}, nullptr);
  // The join has to come before the assertions: a failed ASSERT returns from the test, and
  // destroying a joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(ApiErrorOf(got.error()).HTTPStatus, 0);
  EXPECT_THAT(got.error().message(), HasSubstr("context canceled"));

  // Also while the body is being read.
  auto [ctx2, cancel2] = Context().WithCancel();
  // The client is a temporary that is gone after this statement, so the download has to work
  // without it.
  auto dl = New(srv_.URL(), "").Download(ctx2, "body", {});
  ASSERT_TRUE(dl) << dl.error().message();
  char buf[4096];
  auto n = dl->Body.Read(buf);
  ASSERT_TRUE(n && *n > 0);
  cancel2.Cancel();
  // Bytes that had already arrived may still be handed out after the cancel, so reading goes on
  // until it stops. Ending with 0 would look like a complete body, and the assertion after the
  // loop rejects that.
  for (;;) {
    n = dl->Body.Read(buf);
    if (!n || *n == 0) break;
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "context canceled");
}

// Nothing opens the gate before the checks are done, so the 200 ms limit is what ends both
// exchanges.
TEST_F(StallTest, ASlowReplyHitsTheTimeLimit) {
  Client client = New(srv_.URL(), "", {WithTimeout(std::chrono::milliseconds(200))});
  auto got = client.GetJSON<nlohmann::json>(Context(), "stall", {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(ApiErrorOf(got.error()).HTTPStatus, 0);
  EXPECT_THAT(got.error().message(), HasSubstr("Client.Timeout"));

  // The headers arrive at once and Download succeeds; the limit then strikes during ReadAll, which
  // shows that it covers the body as well.
  auto dl = client.Download(Context(), "body", {});
  ASSERT_TRUE(dl) << dl.error().message();
  auto all = dl->Body.ReadAll();
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().message(), HasSubstr("Client.Timeout"));
}

TEST_F(StallTest, DownloadHandsOverTheBodyAsItArrives) {
  auto dl = New(srv_.URL(), "").Download(Context(), "body", {});
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(dl->Integrity, "sha256-body");
  EXPECT_EQ(dl->Body.Status(), 200);
  // The first part is readable while the server still holds the rest back.
  std::string got;
  char buf[8192];
  // One read returns at most 8192 bytes, so the 100000 bytes of the first part take at least 13
  // reads. A read beyond them would block, because the server is still holding the rest.
  while (got.size() < first_.size()) {
    auto n = dl->Body.Read(buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  // Must come before ReadAll, which would otherwise wait for bytes the server is not sending.
  release_.Open();
  auto rest = dl->Body.ReadAll();
  ASSERT_TRUE(rest) << rest.error().message();
  // Comparing inside EXPECT_TRUE keeps a failure from printing 400000 characters.
  EXPECT_TRUE(got + *rest == first_ + rest_);
}

TEST(ClientTest, ALargeBodyReadInSmallPiecesArrivesIntact) {
  std::string big(6 << 20, '\0');
  // A varied pattern makes lost, repeated or swapped pieces visible, which a body of equal bytes
  // would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  LocalHttpServer srv([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/zip");
    });
  });
  auto dl = New(srv.URL(), "").Download(Context(), "big", {});
  ASSERT_TRUE(dl) << dl.error().message();
  std::string got;
  // The body has 6291456 bytes, not a multiple of 1000, so the reads cannot all fill the buffer.
  char buf[1000];
  for (;;) {
    auto n = dl->Body.Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    // Zero bytes mean the end of the body; a failure arrives as an error and is caught by the
    // assertion above.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(ClientTest, DownloadFailsOnAnErrorReply) {
  LocalHttpServer srv([](httplib::Server& s) {
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"msg":"no such version"})", "application/json");
    });
  });
  // An error status makes Download itself fail, so the caller gets the server's message and no
  // body to read.
  auto dl = New(srv.URL(), "").Download(Context(), "gone", {});
  ASSERT_FALSE(dl);
  EXPECT_EQ(ApiErrorOf(dl.error()).HTTPStatus, 404);
  EXPECT_EQ(ApiErrorOf(dl.error()).Message, "no such version");
}

TEST(ClientTest, GetRawReturnsAnyStatus) {
  LocalHttpServer srv([](httplib::Server& s) {
    s.Get("/healthy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("down", "text/plain");
    });
  });
  // Unlike the JSON calls, GetRaw treats a 503 as a result and returns the body as sent, with no
  // envelope expected.
  auto raw = New(srv.URL(), "").GetRaw(Context(), "/healthy");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->Status, 503);
  EXPECT_EQ(raw->Body, "down");
}

// The form of the argument decides: a path is joined to the base URL and carries the identity,
// while an absolute URL is sent without it, even though it points to the same server here.
TEST(ClientTest, PutPresignedSendsIdentityOnlyToTheAPIServer) {
  std::mutex mu;
  std::vector<nlohmann::json> seen;
  LocalHttpServer srv([&](httplib::Server& s) {
    s.Put("/upload", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(Echo(req));
      res.set_header("ETag", "\"e1\"");
    });
    s.Put("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(" <Error>AccessDenied</Error>\n", "application/xml");
    });
  });
  Client client = New(srv.URL(), "tok");
  auto etag = client.PutPresigned(Context(), "/upload", "zip-bytes");
  ASSERT_TRUE(etag) << etag.error().message();
  // The ETag is passed on exactly as received, including its quotes.
  EXPECT_EQ(*etag, "\"e1\"");
  etag = client.PutPresigned(Context(), srv.URL() + "/upload?X-Amz-Signature=s", "more");
  ASSERT_TRUE(etag) << etag.error().message();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["body"], "zip-bytes");
  EXPECT_EQ(seen[0]["headers"].value("cookie", ""), "SESSION=tok");
  EXPECT_EQ(seen[0]["headers"].value("disable-snake", ""), "true");
  EXPECT_EQ(seen[1]["body"], "more");
  // General headers such as accept and content-type have to be absent as well, not just the
  // credentials.
  for (const char* absent : {"cookie", "origin", "disable-snake", "accept", "content-type"})
    EXPECT_FALSE(seen[1]["headers"].contains(absent)) << absent;

  auto denied = client.PutPresigned(Context(), srv.URL() + "/denied", "x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(ApiErrorOf(denied.error()).HTTPStatus, 403);
  // The reply body is trimmed and placed behind a fixed prefix, so a storage failure can be told
  // from one of the API.
  EXPECT_EQ(ApiErrorOf(denied.error()).Message, "对象存储 PUT 失败: <Error>AccessDenied</Error>");
}

TEST(ClientTest, PutPresignedReportsTheBytesSentAsTheyGo) {
  LocalHttpServer srv([](httplib::Server& s) {
    s.Put("/upload",
          [](const httplib::Request&, httplib::Response& res) { res.set_header("ETag", "\"e\""); });
  });
  // 3 MiB, large enough to give progress reports a transfer to follow.
  const std::string body(3 << 20, 'z');
  std::vector<std::int64_t> sent;
  auto etag =
      New(srv.URL(), "").PutPresigned(Context(), srv.URL() + "/upload", body, [&](std::int64_t n) {
        sent.push_back(n);
      });
  ASSERT_TRUE(etag) << etag.error().message();
  ASSERT_FALSE(sent.empty());
  // The callback receives running totals, not piece sizes: they may repeat but not fall, and the
  // last one must equal the full 3145728 bytes.
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(sent.back(), static_cast<std::int64_t>(body.size()));
}

}  // namespace
}  // namespace hivekit::httpx
