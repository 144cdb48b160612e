// The local registry server, started in-process on an ephemeral port and driven
// over HTTP the way the client and the daemon drive the organisation's server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registry-server/server.hpp"
#include "registry-server/util.hpp"
#include "support/resource_fixture.hpp"
#include "support/run_process.hpp"

namespace hivekit::registryserver {
namespace {

using json = nlohmann::json;
using testsupport::ScratchDir;

// The first four bytes are the signature of a ZIP entry. That is enough for the server to accept
// the upload as an archive, while PublishRefusals shows that plain text is refused.
const std::string kZip = std::string("PK\x03\x04", 4) + "archive bytes of hello";

// Disable-Snake asks for camelCase field names. Without it the same reply has page_size in place
// of pageSize.
httplib::Headers AsUser(const std::string& token) {
  return {{"Cookie", "SESSION=" + token}, {"Disable-Snake", "true"}};
}
httplib::Headers AsDevice(const std::string& token) {
  return {{"device-token", token}, {"Disable-Snake", "true"}};
}
httplib::Headers Refresh(const std::string& refresh_token) {
  return {{"refresh-token", refresh_token}, {"Disable-Snake", "true"}};
}

// A request without a reply gives null, and a body that does not parse gives a discarded value,
// since exceptions are turned off for the parse. Indexing the null by key yields null again, so a
// lost reply shows up as a failed comparison, but calling value() on that null throws.
json Body(const httplib::Result& res) {
  if (!res) return nullptr;
  return json::parse(res->body, nullptr, false);
}
// -999 means that no code was found: no reply, no JSON object, no meta object or no code in it.
int MetaCode(const httplib::Result& res) {
  json doc = Body(res);
  return doc.is_object() && doc["meta"].is_object() ? doc["meta"].value("code", -999) : -999;
}

// Sends `request` as it is over a fresh connection and returns the whole reply.
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A failed connect or a short send leaves the reply empty. The loop reads until the peer closes,
  // so the request should carry "Connection: close", or it waits for as long as the server keeps
  // the connection open.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Reads an event stream on its own thread, keeping everything received.
class StreamReader {
 public:
  StreamReader(const std::string& base, const httplib::Headers& headers) : cli_(base) {
    // Longer than the 20 s waits below, so a quiet stream does not end by the reader's own timeout
    // while a test is still waiting on it.
    cli_.set_read_timeout(60);
    // Started in the constructor's body, when the members declared after thread_ are initialised
    // too, because the thread uses them at once. The headers are captured by copy, since the
    // caller may pass a temporary.
    thread_ = std::thread([this, headers] {
      auto res =
          cli_.Get("/api/skill/agent/events/stream", headers, [this](const char* data, size_t n) {
            std::lock_guard lock(mu_);
            text_.append(data, n);
            cv_.notify_all();
            // Returning false makes the client abandon the transfer, so data that arrives after
            // stop_ is set ends the request.
            return !stop_;
          });
      // ended_ and error_ are set under one lock, so WaitEnded cannot see the end without its
      // cause.
      std::lock_guard lock(mu_);
      ended_ = true;
      error_ = res.error();
      cv_.notify_all();
    });
  }
  // stop_ covers a stream that is still delivering, and stop() wakes a read that is blocked with
  // nothing to deliver. The join has to come last, because until then the thread uses the members
  // about to be destroyed.
  ~StreamReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cli_.stop();
    thread_.join();
  }

  // Whether the received text came to contain `part` (waits up to 20 s).
  bool WaitFor(const std::string& part) {
    // The search covers everything received so far, so text that arrived before the call is found
    // at once, and the same text satisfies a second call too.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return text_.find(part) != std::string::npos; });
  }
  // Whether the stream ended (waits up to 20 s); `error` is how it ended.
  bool WaitEnded(httplib::Error* error) {
    std::unique_lock lock(mu_);
    // After a timeout the error is still Success, so the return value has to be looked at first.
    bool ended = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_; });
    *error = error_;
    return ended;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  httplib::Client cli_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The text and the flags below are shared by the reading thread and the test, and are touched
  // under mu_.
  std::string text_;
  bool stop_ = false;
  bool ended_ = false;
  httplib::Error error_ = httplib::Error::Success;
};

// Holds one data folder, server and client per test. A test starts the server itself, so it can
// choose whether the control endpoint exists, prepare the folder beforehand, or start a second
// time over the same folder.
class RegistryServerTest : public ::testing::Test {
 protected:
  // alice and bob with ready login tokens, a worker token, a group "team"
  // holding the skill hello, and device dev-1 bound to alice.
  void StartServer(bool test_control = true) {
    Options o;
    o.DataDir = data_.path();
    o.TestControl = test_control;
    auto seed = ParseSeed(json::parse(R"({
      "users": [{"name": "alice", "token": "t-alice"}, {"name": "bob", "token": "t-bob"}],
      "workers": ["w-1"],
      "groups": [{"name": "team", "skills": [{"name": "hello", "versionPolicy": "^1.0.0"}]}],
      "devices": [{"deviceId": "dev-1", "refreshToken": "r-1", "user": "alice"}]
    })"));
    ASSERT_TRUE(seed.has_value()) << seed.error().message();
    o.Preload = *seed;
    // The new server starts before the old one is replaced, so a test that restarts over the same
    // folder stops the old one first.
    auto started = Server::Start(std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = std::move(*started);
    // The client is bound to one URL, so each start needs a new one.
    cli_ = std::make_unique<httplib::Client>(server_->URL());
  }

  httplib::Result PostJson(const std::string& path, const httplib::Headers& headers,
                           const json& body) {
    return cli_->Post(path, headers, body.dump(), "application/json; charset=utf-8");
  }

  // The path and query of one of the server's own absolute URLs.
  std::string Local(const std::string& url) {
    // A URL with another base is recorded as a failure, but the cut is made all the same. What
    // remains starts at the path and keeps the query, which is the form the client's Get and Put
    // take.
    EXPECT_EQ(url.rfind(server_->URL(), 0), 0u) << url;
    return url.substr(server_->URL().size());
  }

  // Signs a staging key, PUTs the bytes to the signed address with no
  // credentials (as object storage is reached), and returns the key.
  std::string Upload(const std::string& token, const std::string& bytes) {
    // The random part keeps uploads apart, so several can wait in staging until a publish names
    // one of them by its key.
    std::string key = "skill/staging/" + RandomHex(16) + ".zip";
    auto sign = PostJson("/api/file/sign_url", AsUser(token),
                         {{"uploadType", "s3"},
                          {"bucketName", "qel-resource-new"},
                          {"region", "ap-southeast-1"},
                          {"s3Key", key}});
    std::string url = Body(sign)["data"].value("url", "");
    // A separate client with no headers shows that the signed address alone is enough. Publish
    // later refers to the bytes by the key, not by this address.
    auto put = httplib::Client(server_->URL()).Put(Local(url), bytes, "");
    EXPECT_TRUE(put && put->status == 200 && !put->get_header_value("ETag").empty());
    return key;
  }

  // Everything but the name, version and key is fixed. The listing test relies on these values: it
  // searches for part of the keyword "greeting" and expects the author "Alice A.".
  httplib::Result Publish(const std::string& token, const std::string& name,
                          const std::string& version, const std::string& key) {
    return PostJson("/api/skill/publish", AsUser(token),
                    {{"metadata",
                      {{"name", name},
                       {"version", version},
                       {"description", "says hello"},
                       {"author", {{"name", "Alice A."}}},
                       {"keywords", {"greeting"}}}},
                     {"objectKey", key},
                     {"releaseNotes", {"first"}}});
  }

  // dev-1's access token from its refresh token.
  std::string DeviceAccess() {
    // The refresh replaces r-1 with a new token that is not kept here, so this works once per
    // server. A test that needs the access token again has to hold on to it.
    auto res = cli_->Post("/api/skill/agent/token/refresh", Refresh("r-1"), "", "");
    return Body(res)["data"].value("accessToken", "");
  }

  // Declared first and so destroyed last, after the server that works in it.
  ScratchDir data_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(RegistryServerTest, RepliesInTheEnvelopeWithCamelCaseOnlyWhenAsked) {
  StartServer(false);
  auto camel = cli_->Get("/api/skill/list", AsUser("t-alice"));
  ASSERT_TRUE(camel);
  EXPECT_EQ(camel->status, 200);
  json doc = Body(camel);
  EXPECT_EQ(doc["meta"]["code"], 0);
  // These differ from run to run, so only their presence is checked.
  for (const char* key : {"serverTime", "message", "responseTime", "requestId"}) {
    EXPECT_TRUE(doc["meta"].contains(key)) << key;
  }
  // With nothing published the list is an empty array, not null, so a client can iterate over it
  // without a special case.
  EXPECT_EQ(doc["data"]["list"], json::array());
  EXPECT_TRUE(doc["data"].contains("pageSize"));

  // The same request without Disable-Snake: the fields are renamed while the envelope stays.
  auto snake = cli_->Get("/api/skill/list", {{"Cookie", "SESSION=t-alice"}});
  EXPECT_TRUE(Body(snake)["data"].contains("page_size"));

  auto health = cli_->Get("/healthy");
  EXPECT_EQ(Body(health)["data"], "ok");
}

TEST_F(RegistryServerTest, RefusesMissingOrWrongCredentials) {
  StartServer(false);
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status, code;
  };
  // A credential counts only where it belongs: alice's login cookie, good for the user routes, is
  // refused on a worker route. The last two rows answer with HTTP 200, so there a caller learns of
  // the refusal from the code in the envelope and not from the status.
  const Case cases[] = {
      {"GET", "/api/skill/list", {}, 401, 20001},
      {"GET", "/api/skill/list", {{"Cookie", "SESSION=nope"}}, 401, 20001},
      {"POST", "/api/skill/publish", {}, 401, 20001},
      {"POST", "/api/file/sign_url", {{"device-token", "nope"}}, 401, 20001},
      {"GET", "/worker/skill/list", {{"X-Worker-Token", "nope"}}, 401, 20001},
      {"GET", "/worker/skill/list", {{"Cookie", "SESSION=t-alice"}}, 401, 20001},
      {"GET", "/api/skill/agent/me", {{"device-token", "nope"}}, 401, 20001},
      {"GET", "/api/skill/agent/events/stream", {}, 401, 20001},
      // Group calls and the refresh answer with the codes the daemon reacts to.
      {"POST", "/api/skill/agent/subscribe/addgroup", {{"device-token", "nope"}}, 200, 96521},
      {"POST", "/api/skill/agent/token/refresh", {{"refresh-token", "nope"}}, 200, 20002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The POST rows share one body, because the refusal they expect concerns the credential and
    // not what was sent.
    auto res = c.method == "GET"
                   ? cli_->Get(c.path, c.headers)
                   : cli_->Post(c.path, c.headers, "{\"groupName\":\"team\"}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(MetaCode(res), c.code);
    EXPECT_FALSE(Body(res)["meta"].value("message", "").empty());
  }
}

TEST_F(RegistryServerTest, PublishedPackageIsListedLookedUpAndDownloadedWithItsIntegrity) {
  StartServer(false);
  auto first = Publish("t-alice", "hello", "1.0.0", Upload("t-alice", kZip));
  json rec = Body(first)["data"];
  EXPECT_EQ(rec["name"], "hello");
  EXPECT_EQ(rec["version"], "1.0.0");
  // The integrity is "sha256-" followed by the hex digest of the uploaded bytes, and the download
  // repeats it in X-Integrity, so a client can check what it received.
  EXPECT_EQ(rec["integrity"], "sha256-" + Sha256Hex(kZip));
  EXPECT_GT(rec["publishedAt"].get<int64_t>(), 0);
  // Different bytes for the second version let the downloads below show which version was served.
  const std::string newer = kZip + " v1.10";
  ASSERT_EQ(MetaCode(Publish("t-alice", "hello", "1.10.0", Upload("t-alice", newer))), 0);

  // "greet" occurs only inside the keyword "greeting", so this also checks that a search matches
  // part of a keyword.
  auto list =
      cli_->Get("/api/skill/list?keyword=greet&type=SKILL&page=1&pageSize=20", AsUser("t-alice"));
  json listed = Body(list)["data"];
  // Two versions of one name count as one resource, listed under its latest version.
  ASSERT_EQ(listed["total"], 1);
  json entry = listed["list"][0];
  EXPECT_EQ(entry["name"], "hello");
  EXPECT_EQ(entry["version"], "1.10.0");  // numeric order, not text order
  EXPECT_EQ(entry["type"], "SKILL");
  EXPECT_EQ(entry["authorName"], "Alice A.");
  // alice published hello first and may edit it, while bob sees the same entry marked as not
  // editable.
  EXPECT_EQ(entry["canEdit"], true);
  EXPECT_EQ(Body(cli_->Get("/api/skill/list", AsUser("t-bob")))["data"]["list"][0]["canEdit"],
            false);

  json detail = Body(cli_->Get("/api/skill/detail?name=hello", AsUser("t-bob")))["data"];
  EXPECT_EQ(detail["latest"], "1.10.0");
  ASSERT_EQ(detail["versions"].size(), 2u);
  // Versions are listed newest first, so index 1 is 1.0.0.
  EXPECT_EQ(detail["versions"][1]["version"], "1.0.0");
  EXPECT_EQ(detail["versions"][1]["integrity"], "sha256-" + Sha256Hex(kZip));
  EXPECT_EQ(detail["versions"][1]["releaseNotes"], json::array({"first"}));

  auto download = cli_->Get("/api/skill/download?name=hello&version=1.0.0", AsUser("t-bob"));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, kZip);
  EXPECT_EQ(download->get_header_value("X-Integrity"), "sha256-" + Sha256Hex(kZip));

  // Workers are sent on to a signed storage address that needs no credential.
  auto redirect =
      cli_->Get("/worker/skill/download?name=hello&version=", {{"X-Worker-Token", "w-1"}});
  ASSERT_TRUE(redirect);
  ASSERT_EQ(redirect->status, 302);
  std::string location = Local(redirect->get_header_value("Location"));
  // The version in the request was empty, which picks the latest, so these are the bytes of
  // 1.10.0.
  EXPECT_EQ(cli_->Get(location)->body, newer);
  std::string tampered = location;
  // Swaps in a character that differs whatever the last one was: '0' becomes '1', and anything
  // else becomes '0'. The signature then no longer matches and the answer is 403.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(cli_->Get(tampered)->status, 403);

  auto missing = cli_->Get("/api/skill/download?name=hello&version=9.9.9", AsUser("t-alice"));
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(MetaCode(missing), 40400);
}

TEST_F(RegistryServerTest, PublishRefusals) {
  StartServer(false);
  ASSERT_EQ(MetaCode(Publish("t-alice", "hello", "1.0.0", Upload("t-alice", kZip))), 0);
  struct Case {
    const char* what;
    std::string token, name, version, key;
    int code;
  };
  // The uploads run while the table is being built, so the loop sends nothing but publishes. Names
  // are refused when they could lead out of the package's folder, and the bytes are looked at as
  // well as the metadata.
  const Case cases[] = {
      {"someone else's resource", "t-bob", "hello", "2.0.0", Upload("t-bob", kZip), 40300},
      {"a version again", "t-alice", "hello", "1.0.0", Upload("t-alice", kZip), 40900},
      {"a name that is a path", "t-alice", "../hello", "1.0.0", Upload("t-alice", kZip), 40000},
      {"a key never uploaded", "t-alice", "other", "1.0.0", "skill/staging/none.zip", 40400},
      {"bytes that are no archive", "t-alice", "other", "1.0.0", Upload("t-alice", "plain"), 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MetaCode(Publish(c.token, c.name, c.version, c.key)), c.code);
  }
  // The refused attempts on hello added no version.
  EXPECT_EQ(
      Body(cli_->Get("/api/skill/detail?name=hello", AsUser("t-alice")))["data"]["versions"].size(),
      1u);
}

TEST_F(RegistryServerTest, MultipartUploadJoinsPartsInOrder) {
  StartServer(false);
  const std::string key = "skill/staging/" + RandomHex(16) + ".zip";
  auto storage = [&](json extra) {
    json body = {{"uploadType", "s3"}, {"bucketName", "b"}, {"region", "r"}, {"s3Key", key}};
    // Passing {} gives a null json and not an empty object, and update() throws on null, hence the
    // check.
    if (extra.is_object()) body.update(extra);
    return body;
  };
  auto init = PostJson("/api/file/init_multipart", AsUser("t-alice"), storage({}));
  std::string upload_id = Body(init)["data"].value("uploadId", "");
  ASSERT_FALSE(upload_id.empty());
  // Only the first part carries the ZIP signature, so the parts make an acceptable archive only
  // when it comes first.
  const std::string parts[] = {std::string("PK\x03\x04", 4) + "first part|", "second part"};
  // Part numbers count from 1 and the array from 0. Each part is signed on its own, with the
  // upload id tying the parts together.
  for (int n = 1; n <= 2; ++n) {
    auto sign = PostJson("/api/file/sign_url", AsUser("t-alice"),
                         storage({{"uploadId", upload_id}, {"partId", n}}));
    std::string url = Local(Body(sign)["data"].value("url", ""));
    EXPECT_EQ(cli_->Put(url, parts[n - 1], "")->status, 200);
  }
  auto complete = PostJson("/api/file/complete_multipart", AsUser("t-alice"),
                           storage({{"uploadId", upload_id}}));
  ASSERT_EQ(MetaCode(complete), 0);
  auto published = Publish("t-alice", "big", "1.0.0", key);
  // The digest is taken over the two parts joined, so a missing or swapped part would change it.
  EXPECT_EQ(Body(published)["data"]["integrity"], "sha256-" + Sha256Hex(parts[0] + parts[1]));
}

TEST_F(RegistryServerTest, LoginCodeIsHandedOutOnceAfterItIsAuthorised) {
  StartServer(false);
  const std::string code = RandomHex(16);
  auto poll = [&] {
    return cli_->Get("/api/oidc/token?code=" + code, {{"Disable-Snake", "true"}});
  };
  // The code is unknown to the server at this point. The client is told 40100 and can go on
  // polling until somebody authorises it.
  EXPECT_EQ(MetaCode(poll()), 40100);

  auto authorise = PostJson("/oauth2/authorize", {}, {{"code", code}, {"user", "bob"}});
  ASSERT_EQ(MetaCode(authorise), 0);
  json record = Body(poll())["data"];
  EXPECT_EQ(record["username"], "bob");
  EXPECT_EQ(record["userId"], "u-bob");
  EXPECT_GT(record["tokenExpireTimestamp"].get<int64_t>(), 0);
  std::string token = record.value("token", "");
  ASSERT_FALSE(token.empty());
  // The first successful poll used the code up, so a second one gets the same answer as before the
  // authorisation.
  EXPECT_EQ(MetaCode(poll()), 40100);

  EXPECT_EQ(cli_->Get("/api/skill/list", AsUser(token))->status, 200);
  // Logging out ends the session on the server: the cookie accepted just above is refused just
  // below.
  EXPECT_EQ(MetaCode(cli_->Post("/logout", AsUser(token), "", "")), 0);
  EXPECT_EQ(cli_->Get("/api/skill/list", AsUser(token))->status, 401);
  // No such user was seeded, so the code cannot be bound to anyone.
  EXPECT_EQ(MetaCode(PostJson("/oauth2/authorize", {}, {{"code", code}, {"user", "mallory"}})),
            40400);
}

TEST_F(RegistryServerTest, BrowserLoginPageAuthorisesAndReturnsOnlyToItsOwnOrigin) {
  StartServer(false);
  const std::string code = RandomHex(16);
  const std::string back = server_->URL() + "/auth/jwt/login?code=" + code + "&state=oidc_login";
  // The return address has a query of its own and must be encoded to travel as one parameter.
  // Otherwise its "&state=" would be read as a parameter of the outer request.
  auto page = cli_->Get("/oauth2/authorization/mav?redirectUri=" + UrlEncode(back));
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(code), std::string::npos);
  EXPECT_NE(page->body.find("action=\"/oauth2/authorize\""), std::string::npos);

  // The form has no code field, so the server has to take the code from the query of the
  // redirectUri. The poll below succeeds only if it did.
  httplib::Params form = {{"user", "alice"}, {"redirectUri", back}};
  auto submitted = cli_->Post("/oauth2/authorize", form);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->status, 302);
  EXPECT_EQ(submitted->get_header_value("Location"), back);
  EXPECT_EQ(Body(cli_->Get("/api/oidc/token?code=" + code))["data"]["username"], "alice");

  // An address at another origin gets a plain page with no Location, so the browser is not sent
  // there with the code in its URL.
  const std::string code2 = RandomHex(16);
  httplib::Params foreign = {{"user", "alice"},
                             {"redirectUri", "https://elsewhere.example/cb?code=" + code2}};
  auto stays = cli_->Post("/oauth2/authorize", foreign);
  EXPECT_EQ(stays->status, 200);
  EXPECT_FALSE(stays->has_header("Location"));
}

TEST_F(RegistryServerTest, DeviceRefreshRotatesTheRefreshToken) {
  StartServer(false);
  auto first = cli_->Post("/api/skill/agent/token/refresh", Refresh("r-1"), "", "");
  json creds = Body(first)["data"];
  EXPECT_EQ(creds["deviceId"], "dev-1");
  EXPECT_GT(creds["accessTokenExpireAt"].get<int64_t>(), 0);
  std::string rotated = creds.value("refreshToken", "");
  ASSERT_FALSE(rotated.empty());
  // A refresh hands out a new refresh token along with the access token, and the caller must store
  // it, because the old one stops working.
  EXPECT_NE(rotated, "r-1");

  // Sent with no body at all, not even a declared length, as the refresh may be.
  std::string raw = RawExchange(server_->Port(),
                                "POST /api/skill/agent/token/refresh HTTP/1.1\r\nHost: x\r\n"
                                "refresh-token: " +
                                    rotated + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  // The raw request had no Disable-Snake header, hence refresh_token. The body begins four
  // characters after the start of the blank line's "\r\n\r\n".
  rotated = json::parse(raw.substr(raw.find("\r\n\r\n") + 4))["data"].value("refresh_token", "");

  // r-1 was replaced two refreshes ago and stays refused. The newest token still works afterwards,
  // so an attempt with an old one does not lock the device out.
  auto reused = cli_->Post("/api/skill/agent/token/refresh", Refresh("r-1"), "", "");
  EXPECT_EQ(MetaCode(reused), 20002);
  auto next = cli_->Post("/api/skill/agent/token/refresh", Refresh(rotated), "", "");
  std::string access = Body(next)["data"].value("accessToken", "");

  json me = Body(cli_->Get("/api/skill/agent/me", AsDevice(access)))["data"];
  EXPECT_EQ(me["deviceId"], "dev-1");
  EXPECT_EQ(me["userId"], "u-alice");
  EXPECT_EQ(me["subscriptionEnabled"], true);
  auto beat = PostJson("/api/skill/agent/heartbeat", AsDevice(access), {{"lanIp", "10.0.0.7"}});
  // The heartbeat stores the address but does not move the device's revision.
  EXPECT_EQ(Body(beat)["data"]["deviceRevision"], me["deviceRevision"]);
  EXPECT_EQ(Body(cli_->Get("/api/skill/agent/me", AsDevice(access)))["data"]["lanIp"], "10.0.0.7");
}

// An administrator adds a device through the data folder while the server
// runs on it: the server takes the device up at its first refresh.
TEST_F(RegistryServerTest, ADeviceAddedToTheDataFolderIsTakenUpByTheRunningServer) {
  StartServer(false);
  // The command runs as a separate process on the folder the server has open, so the two share
  // nothing but the files.
  auto added = testing::RunProcess(
      HIVEKIT_REGISTRY_BINARY,
      {"device", "add", "laptop", "--user", "alice", "--group", "team", "--data", data_.path()},
      {});
  ASSERT_EQ(added.ExitCode, 0) << added.Err;
  // 64 characters of token and a line break make 65, so nothing else may be printed to standard
  // output.
  ASSERT_EQ(added.Out.size(), 65u) << "one token line: " << added.Out;
  const std::string token = added.Out.substr(0, 64);

  json creds = Body(cli_->Post("/api/skill/agent/token/refresh", Refresh(token), "", ""))["data"];
  EXPECT_EQ(creds["deviceId"], "laptop");
  std::string access = creds.value("accessToken", "");
  json me = Body(cli_->Get("/api/skill/agent/me", AsDevice(access)))["data"];
  EXPECT_EQ(me["userId"], "u-alice");
  // Group ids are the name behind "grp-", as user ids are the name behind "u-".
  EXPECT_EQ(me["subscribedGroups"], json::array({"grp-team"}));
  json config = Body(cli_->Get("/api/skill/agent/configuration", AsDevice(access)))["data"];
  // hello is desired because the group lists it, although no package of that name has been
  // published here.
  EXPECT_EQ(config["desiredSkills"][0]["name"], "hello");
  // Nothing else the server holds was lost by reading the folder again.
  EXPECT_EQ(Body(cli_->Get("/api/skill/agent/me", AsDevice(DeviceAccess())))["data"]["deviceId"],
            "dev-1");
}

// Calls AddDevice directly, where the test above goes through the executable. The data folder
// belongs to the running server, so the seeded users, groups and devices are what the ids are
// checked against.
TEST_F(RegistryServerTest, AddingADeviceRefusesWhatItCannotBind) {
  StartServer(false);
  struct Case {
    NewDevice device;
    std::string error;
  };
  const Case cases[] = {
      {{"dev-1", "alice", "", {}}, "device dev-1 exists already"},
      {{"laptop", "carol", "", {}}, "no user carol (users come from --seed or --user)"},
      {{"laptop", "alice", "", {"ops"}}, "no group ops (groups come from --seed)"},
      {{"my laptop", "alice", "", {}},
       "device id must be letters, digits, '.', '_' or '-': \"my laptop\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.DeviceId);
    auto added = AddDevice(data_.path(), c.device);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), c.error);
  }
  EXPECT_EQ(AddDevice(data_.path() / "none", {"laptop", "alice", "", {}}).error().message(),
            "no data folder " + (data_.path() / "none").string());
}

TEST_F(RegistryServerTest, EventStreamDeliversConfigAndSkillEventsAndReplayFollowsTheCursor) {
  StartServer(false);
  std::string access = DeviceAccess();
  StreamReader stream(server_->URL(), AsDevice(access));
  // Waiting for init makes sure the stream is attached before anything changes. Otherwise the
  // subscription could happen first and its config event be missed. The revision starts at 1.
  ASSERT_TRUE(stream.WaitFor("event: init\ndata: {\"deviceRevision\":1"));

  auto sub =
      PostJson("/api/skill/agent/subscribe/addgroup", AsDevice(access), {{"groupName", "team"}});
  EXPECT_EQ(Body(sub)["data"],
            json({{"groupId", "grp-team"}, {"name", "team"}, {"subscribed", true}}));
  // Subscribing raises the revision from 1 to 2 and announces it. The blank line at the end of the
  // expected text shows that the event was sent complete. The event holds the number alone, so the
  // device fetches the configuration separately.
  EXPECT_TRUE(stream.WaitFor("event: config\ndata: {\"deviceRevision\":2}\n\n"));
  json config = Body(cli_->Get("/api/skill/agent/configuration", AsDevice(access)))["data"];
  EXPECT_EQ(config["deviceRevision"], 2);
  ASSERT_EQ(config["desiredSkills"].size(), 1u);
  EXPECT_EQ(config["desiredSkills"][0]["name"], "hello");
  EXPECT_EQ(config["desiredSkills"][0]["versionPolicy"], "^1.0.0");
  // The sources name the groups that asked for the skill.
  EXPECT_EQ(config["desiredSkills"][0]["sources"], json::array({"team"}));

  ASSERT_EQ(MetaCode(Publish("t-alice", "hello", "1.0.0", Upload("t-alice", kZip))), 0);
  // Skill events are numbered from 1. The number is sent both as the stream's id line and, as
  // text, inside the data.
  EXPECT_TRUE(stream.WaitFor("id: 1\nevent: skill\ndata: {\"eventId\":\"1\","));
  EXPECT_NE(stream.Text().find("\"type\":\"skill.version_published\""), std::string::npos);

  json page = Body(cli_->Get("/api/skill/agent/events", AsDevice(access)))["data"];
  ASSERT_EQ(page["events"].size(), 1u);
  EXPECT_EQ(page["events"][0]["skill"]["name"], "hello");
  EXPECT_EQ(page["events"][0]["skill"]["version"], "1.0.0");
  // The cursor is the id of the last event on the page, not the one after it. Passing it back as
  // "after" gives what follows, which is nothing yet.
  EXPECT_EQ(page["nextEventId"], "1");
  json after = Body(cli_->Get("/api/skill/agent/events?after=1", AsDevice(access)))["data"];
  EXPECT_EQ(after["events"], json::array());
  // A cursor the server never issued is refused with a code of its own, so a client can tell it
  // from having no news.
  EXPECT_EQ(MetaCode(cli_->Get("/api/skill/agent/events?after=77", AsDevice(access))), 10600);
}

TEST_F(RegistryServerTest, ControlEndpointIsAbsentWithoutTheFlag) {
  StartServer(false);
  auto res = PostJson("/__control/faults", {},
                      {{"path", "/healthy"}, {"kind", "status"}, {"status", 500}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(cli_->Get("/__control/requests")->status, 404);
  // The fault posted above had no effect: /healthy still answers normally.
  EXPECT_EQ(cli_->Get("/healthy")->status, 200);
}

TEST_F(RegistryServerTest, ControlRefusedOffLoopback) {
  Options o;
  o.DataDir = data_.path();
  // This address listens on every interface, and the control routes would be reachable from other
  // machines. The server refuses to start with that combination, while test control on the default
  // host is accepted, as StartServer shows.
  o.Host = "0.0.0.0";
  o.TestControl = true;
  EXPECT_FALSE(Server::Start(std::move(o)).has_value());
}

TEST_F(RegistryServerTest, FaultsAnswerInPlaceOfTheRealReplyAsManyTimesAsAsked) {
  StartServer();
  struct Case {
    json fault;
    int status;
    std::string body;  // "" with code: an envelope of that code
    int code;
  };
  // A code of -999 selects the comparison of the raw body, so the first row expects a bare 401
  // with nothing in it. The second row fails inside an envelope while the HTTP status stays 200.
  const Case cases[] = {
      {{{"kind", "status"}, {"status", 401}}, 401, "", -999},
      {{{"kind", "code"}, {"code", 20001}, {"message", "token 过期"}}, 200, "", 20001},
      {{{"kind", "status"}, {"status", 500}, {"body", "上游错误"}}, 500, "上游错误", -999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    json fault = c.fault;
    // The star at the end matches what follows the prefix, so this covers /api/skill/list.
    fault["path"] = "/api/skill/*";
    fault["count"] = 1;
    ASSERT_EQ(MetaCode(PostJson("/__control/faults", {}, fault)), 0);
    auto hit = cli_->Get("/api/skill/list", AsUser("t-alice"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, c.status);
    if (c.code != -999) {
      EXPECT_EQ(MetaCode(hit), c.code);
    } else {
      EXPECT_EQ(hit->body, c.body);
    }
    // The count of 1 was used up by the request above, so the real reply is back. That also leaves
    // no fault behind for the next row.
    EXPECT_EQ(cli_->Get("/api/skill/list", AsUser("t-alice"))->status, 200);
  }
}

TEST_F(RegistryServerTest, RedirectChainPassesThroughEveryHopBeforeTheRealReply) {
  StartServer();
  ASSERT_EQ(MetaCode(PostJson("/__control/faults", {},
                              {{"path", "/api/skill/list"}, {"kind", "redirect"}, {"hops", 3}})),
            0);
  std::string target = "/api/skill/list?keyword=x";
  int redirects = 0;
  httplib::Result res = cli_->Get(target, AsUser("t-alice"));
  // The client does not follow redirects unless told to, so each hop can be counted here. The
  // limit of 10 ends the loop if the chain never does.
  while (res && res->status == 302 && redirects < 10) {
    ++redirects;
    target = res->get_header_value("Location");
    res = cli_->Get(target, AsUser("t-alice"));
  }
  EXPECT_EQ(redirects, 3);
  ASSERT_TRUE(res);
  EXPECT_EQ(MetaCode(res), 0);
  // The query survives the hops, so the real reply answers the original search.
  EXPECT_NE(target.find("keyword=x"), std::string::npos);

  ASSERT_EQ(MetaCode(PostJson("/__control/faults", {},
                              {{"path", "/healthy"}, {"kind", "redirect"}, {"crossHost", true}})),
            0);
  // With crossHost the Location is an absolute URL that names localhost, where the hops above
  // could be requested as they stood.
  EXPECT_EQ(cli_->Get("/healthy")->get_header_value("Location").rfind("http://localhost:", 0), 0u);
  // The log shows what each request carried, for tests of where credentials travel.
  json first_list;
  json log = Body(cli_->Get("/__control/requests"));
  // Compares the target together with its query. If several entries match, the last one is kept.
  for (const auto& entry : log["data"]) {
    if (entry["target"] == "/api/skill/list?keyword=x") first_list = entry;
  }
  EXPECT_EQ(first_list["headers"]["Cookie"], "SESSION=t-alice");
}

TEST_F(RegistryServerTest, IntegrityFaultChangesOnlyTheAdvertisedDigest) {
  StartServer();
  ASSERT_EQ(MetaCode(Publish("t-alice", "hello", "1.0.0", Upload("t-alice", kZip))), 0);
  ASSERT_EQ(MetaCode(PostJson("/__control/faults", {},
                              {{"path", "/api/skill/download"}, {"kind", "integrity"}})),
            0);
  auto res = cli_->Get("/api/skill/download?name=hello&version=1.0.0", AsUser("t-alice"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kZip);
  // The digest is replaced by 64 zeros while the body is untouched, so a client that checks the
  // one against the other finds a mismatch.
  EXPECT_EQ(res->get_header_value("X-Integrity"), "sha256-" + std::string(64, '0'));
}

TEST_F(RegistryServerTest, DroppedStreamIsCutAfterTheGivenEvents) {
  StartServer();
  ASSERT_EQ(MetaCode(PostJson("/__control/faults", {},
                              {{"path", "/api/skill/agent/events/stream"},
                               {"kind", "drop-stream"},
                               {"afterEvents", 1},
                               {"partial", "event: skill\ndata: {\"ev"}})),
            0);
  StreamReader stream(server_->URL(), AsDevice(DeviceAccess()));
  ASSERT_TRUE(stream.WaitFor("event: init"));
  // The event stream format allows all of this: line ends of "\r\n", a block with only an id, a
  // comment line and two data lines in one event. The server must pass it on byte for byte.
  const std::string raw = "id: 7\r\n\r\n: comment\r\ndata: a\r\ndata: b\r\n\r\n";
  // The stream was seen to be open above, so exactly one stream receives the bytes.
  ASSERT_EQ(Body(PostJson("/__control/events", {}, {{"raw", raw}}))["data"]["streams"], 1);
  httplib::Error how{};
  ASSERT_TRUE(stream.WaitEnded(&how));
  // The connection is cut in the middle of the reply, so the client reports an error and not a
  // normal end.
  EXPECT_NE(how, httplib::Error::Success);
  std::string text = stream.Text();
  // These bytes arrived although init had come before them, so init does not use up the one event
  // allowed by afterEvents.
  EXPECT_NE(text.find(raw), std::string::npos);
  // The partial text is the last thing sent before the cut, which leaves the reader with an
  // unfinished event.
  EXPECT_TRUE(text.ends_with("data: {\"ev"));
}

TEST_F(RegistryServerTest, SlowAndLatencyFaultsDelayTheReply) {
  StartServer();
  const json cases[] = {
      {{{"kind", "slow"}, {"delayMs", 5000}}},
      // Latency holds back even a reply that another fault gives in place of the real one.
      {{{"kind", "latency"}, {"delayMs", 5000}}, {{"kind", "status"}, {"status", 500}}},
  };
  for (const auto& faults : cases) {
    SCOPED_TRACE(faults.dump());
    // A fault without a count would stay in force, so those of the previous case are removed
    // first.
    cli_->Delete("/__control/faults");
    for (json fault : faults) {
      fault["path"] = "/healthy";
      ASSERT_EQ(MetaCode(PostJson("/__control/faults", {}, fault)), 0);
    }
    httplib::Client impatient(server_->URL());
    // One second of patience against a delay of five: getting no reply at all is the sign of the
    // delay.
    impatient.set_read_timeout(1);
    EXPECT_FALSE(impatient.Get("/healthy"));
  }
}

// ---- the state on disk ----

TEST_F(RegistryServerTest, StateJsonOfAnEarlierServerIsImportedOnceAndKeptAcrossRestarts) {
  const std::string digest_zip = "sha256-" + Sha256Hex(kZip);
  // The package lies below objects/ at the path that its version record gives as objectKey. The
  // import takes over the records and finds the bytes where they already are.
  testsupport::WriteFile(data_.path() / "objects/skill/packages/old-skill/2.0.0.zip", kZip);
  // Sessions and devices hold digests of their tokens, so the test can sign in with t-carol and
  // r-9, whose digests it writes here. An expiresAt of 0 does not count as expired, as the
  // download with t-carol shows. The device's refresh token is given one hour, in milliseconds.
  json earlier = {
      {"users", {{{"name", "carol"}, {"userId", "u-carol"}, {"skillAccess", true}}}},
      {"sessions", {{{"digest", Sha256Hex("t-carol")}, {"user", "carol"}, {"expiresAt", 0}}}},
      {"groups",
       {{{"id", "grp-old"},
         {"name", "old"},
         {"skills", {{{"name", "old-skill"}, {"versionPolicy", "^2.0.0"}}}}}}},
      {"devices",
       {{{"deviceId", "dev-9"},
         {"user", "carol"},
         {"refreshDigest", Sha256Hex("r-9")},
         {"refreshExpiresAt", NowMillis() + 3600 * 1000},
         {"revision", 3},
         {"groups", {"grp-old"}}}}},
      {"resources",
       {{{"name", "old-skill"},
         {"type", "SKILL"},
         {"owner", "carol"},
         {"versions",
          {{{"version", "2.0.0"},
            {"integrity", digest_zip},
            {"objectKey", "skill/packages/old-skill/2.0.0.zip"},
            {"publishedAt", 5},
            {"size", kZip.size()}}}}}}},
      {"events",
       {{{"id", 41},
         {"type", "skill.version_published"},
         {"skill", {{"name", "old-skill"}, {"version", "2.0.0"}}},
         {"publishedAt", 5}}}},
      {"nextEventId", 42}};
  testsupport::WriteFile(data_.path() / "state.json", earlier.dump());
  StartServer(false);

  auto download = cli_->Get("/api/skill/download?name=old-skill&version=2.0.0", AsUser("t-carol"));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->body, kZip);
  EXPECT_EQ(download->get_header_value("X-Integrity"), digest_zip);
  auto refreshed = cli_->Post("/api/skill/agent/token/refresh", Refresh("r-9"), "", "");
  json creds = Body(refreshed)["data"];
  std::string access = creds.value("accessToken", "");
  json config = Body(cli_->Get("/api/skill/agent/configuration", AsDevice(access)))["data"];
  // The revision goes on from the imported value instead of starting again at 1.
  EXPECT_EQ(config["deviceRevision"], 3);
  EXPECT_EQ(config["desiredSkills"][0]["versionPolicy"], "^2.0.0");
  json page = Body(cli_->Get("/api/skill/agent/events", AsDevice(access)))["data"];
  // 41 is the last event in the log, while the imported nextEventId of 42 is the number the next
  // event will get. The publish below takes it.
  EXPECT_EQ(page["nextEventId"], "41");
  ASSERT_EQ(MetaCode(Publish("t-carol", "old-skill", "2.1.0", Upload("t-carol", kZip + "!"))), 0);

  // Restarted over a state.json that no longer parses: the database is what counts now.
  server_->Stop();
  // A start that still read this file would fail on it.
  testsupport::WriteFile(data_.path() / "state.json", "not json");
  StartServer(false);
  // r-9 was replaced before the restart. If the old state had been imported again, its digest
  // would be back and this refresh would succeed.
  EXPECT_EQ(MetaCode(cli_->Post("/api/skill/agent/token/refresh", Refresh("r-9"), "", "")), 20002);
  auto again = cli_->Post("/api/skill/agent/token/refresh",
                          Refresh(creds.value("refreshToken", "")), "", "");
  EXPECT_EQ(MetaCode(again), 0);
  json detail = Body(cli_->Get("/api/skill/detail?name=old-skill", AsUser("t-carol")))["data"];
  EXPECT_EQ(detail["latest"], "2.1.0");
  // The one download made before the restart was counted, and the count was kept.
  EXPECT_EQ(detail["entry"]["downloadCount"], 1);
  json events = Body(cli_->Get("/api/skill/agent/events?after=41",
                               AsDevice(Body(again)["data"].value("accessToken", ""))))["data"];
  ASSERT_EQ(events["events"].size(), 1u);
  EXPECT_EQ(events["events"][0]["eventId"], "42");
}

// The hivekit-registry executable in a child process, for tests that kill it.
class RegistryProcess {
 public:
  // Starts it on an ephemeral port; URL() is empty when it did not come up.
  explicit RegistryProcess(const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2 makes lacks
    // the flag, so standard output is the child's only hold on the pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string program = HIVEKIT_REGISTRY_BINARY;
    std::vector<std::string> all = {program, "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in "all", which must not change from here on. The array is
    // ready before the fork, so the child does nothing but dup2, execv and _exit and allocates no
    // memory in between.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    // Waits up to 20 s for each piece until the first line is complete. The parent has closed its
    // write end, so a child that exits early ends the read with 0 instead of leaving it to time
    // out.
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // "listening " is ten characters long, so the URL runs from index 10 up to the line break.
    if (line.starts_with("listening ")) url_ = line.substr(10, line.find('\n') - 10);
  }
  ~RegistryProcess() { Kill(); }

  const std::string& URL() const { return url_; }
  // SIGKILL leaves the server no chance to flush or close anything. Waiting for the process makes
  // sure it has let go of its data folder before another one starts there. Setting pid_ to -1
  // turns the destructor's call after an explicit Kill() into a no-op.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// Two publishers and four devices keep changing the state until the server is killed. A second
// server on the same folder must then show every change that had been acknowledged. A change whose
// reply never came may be there or not, so the checks allow for both.
TEST_F(RegistryServerTest, KilledDuringPublishesAndDeviceTrafficKeepsEveryAcknowledgedChange) {
  constexpr int kDevices = 4;
  json seed = {{"users", {{{"name", "alice"}, {"token", "t-alice"}}}},
               {"groups", {{{"name", "team"}, {"skills", json::array()}}}},
               {"devices", json::array()}};
  for (int d = 0; d < kDevices; ++d) {
    seed["devices"].push_back({{"deviceId", "dev-" + std::to_string(d)},
                               {"refreshToken", "r-" + std::to_string(d)},
                               {"user", "alice"}});
  }
  testsupport::WriteFile(data_.path() / "seed.json", seed.dump());
  // A folder below the scratch one, so that seed.json lies outside what the server manages.
  const std::string data = (data_.path() / "data").string();
  auto first = std::make_unique<RegistryProcess>(
      std::vector<std::string>{"--data", data, "--seed", (data_.path() / "seed.json").string()});
  ASSERT_FALSE(first->URL().empty());
  const std::string url = first->URL();
  // Every worker gets a client of its own, with short timeouts, so none hangs for long on a server
  // that is gone.
  auto client = [&url] {
    auto cli = std::make_unique<httplib::Client>(url);
    cli->set_connection_timeout(5);
    cli->set_read_timeout(5);
    return cli;
  };

  // What each worker last had acknowledged, and whether a request was out
  // when the server died (its change may or may not have landed).
  struct Device {
    // next_lan_ip is set before a heartbeat goes out and becomes lan_ip once it is acknowledged.
    // After the kill, a heartbeat that was out may have left either of them on disk.
    std::string refresh, lan_ip, next_lan_ip;
    bool subscribed = false;
    bool in_flight = false;
    const char* in_flight_kind = "";
  };
  // Guards the published list and the in_flight fields. The other fields of a Device belong to its
  // worker, and the test reads them after the join.
  std::mutex mu;
  std::vector<std::string> published;
  std::vector<Device> devices(kDevices);
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};

  std::vector<std::thread> workers;
  for (int p = 0; p < 2; ++p) {
    workers.emplace_back([&, p] {
      auto cli = client();
      for (int i = 0; !stop; ++i) {
        // The publisher's number is the middle part, so the two count through 1.0.i and 1.1.i and
        // never send the same version.
        std::string version = "1." + std::to_string(p) + "." + std::to_string(i);
        std::string key = "skill/staging/" + RandomHex(16) + ".zip";
        auto sign = cli->Post("/api/file/sign_url", AsUser("t-alice"), json{{"s3Key", key}}.dump(),
                              "application/json");
        if (MetaCode(sign) != 0) break;
        std::string signed_url = Body(sign)["data"].value("url", "");
        auto put = cli->Put(signed_url.substr(url.size()), kZip + version, "");
        if (!put || put->status != 200) break;
        auto res = cli->Post(
            "/api/skill/publish", AsUser("t-alice"),
            json{{"metadata", {{"name", "pkg"}, {"version", version}}}, {"objectKey", key}}.dump(),
            "application/json");
        if (MetaCode(res) != 0) break;
        // A version is noted only after its success reply, so each one in the list has to survive
        // the kill.
        std::lock_guard lock(mu);
        published.push_back(version);
        ++acknowledged;
      }
    });
  }
  for (int d = 0; d < kDevices; ++d) {
    workers.emplace_back([&, d] {
      auto cli = client();
      Device& me = devices[d];
      me.refresh = "r-" + std::to_string(d);
      // The flag goes up before the request and comes down only on a success code. A request that
      // failed or got no reply therefore leaves the flag and its kind standing, and the null
      // returned makes the worker stop, so nothing later overwrites them.
      auto send = [&](const char* kind, auto request) {
        {
          std::lock_guard lock(mu);
          me.in_flight = true;
          me.in_flight_kind = kind;
        }
        json doc = Body(request());
        std::lock_guard lock(mu);
        bool ok = doc.is_object() && doc["meta"].value("code", -1) == 0;
        if (ok) me.in_flight = false;
        return ok ? doc["data"] : json(nullptr);
      };
      for (int i = 0; !stop; ++i) {
        json creds = send("refresh", [&] {
          return cli->Post("/api/skill/agent/token/refresh", Refresh(me.refresh), "", "");
        });
        if (creds.is_null()) break;
        // Stored before the next request, because the token just used is no longer valid.
        me.refresh = creds.value("refreshToken", "");
        std::string access = creds.value("accessToken", "");
        // The remainder keeps the last number at 249 or below, so it stays a valid part of an
        // address. From one round to the next it changes, so a lost heartbeat can be noticed.
        me.next_lan_ip = "10.0." + std::to_string(d) + "." + std::to_string(i % 250);
        if (send("heartbeat", [&] {
              return cli->Post("/api/skill/agent/heartbeat", AsDevice(access),
                               json{{"lanIp", me.next_lan_ip}}.dump(), "application/json");
            }).is_null()) {
          break;
        }
        me.lan_ip = me.next_lan_ip;
        // Joins and leaves the group in turn, so each round really changes the subscription.
        bool subscribe = !me.subscribed;
        std::string path = subscribe ? "addgroup" : "delgroup";
        if (send("subscription", [&] {
              return cli->Post("/api/skill/agent/subscribe/" + path, AsDevice(access),
                               json{{"groupName", "team"}}.dump(), "application/json");
            }).is_null()) {
          break;
        }
        me.subscribed = subscribe;
        ++acknowledged;
      }
    });
  }
  // Waits for 60 acknowledged rounds or publishes, but at most 300 times 50 ms, which is 15 s.
  for (int waited = 0; acknowledged < 60 && waited < 300; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The kill comes before stop is raised, so the workers are still sending when the server dies.
  first->Kill();
  stop = true;
  for (auto& t : workers) t.join();
  // With fewer acknowledged changes the checks below would show little.
  ASSERT_GE(acknowledged, 10);

  // Started without a seed, so what it knows has to come from the folder.
  RegistryProcess second({"--data", data});
  ASSERT_FALSE(second.URL().empty());
  httplib::Client cli(second.URL());
  json detail = Body(cli.Get("/api/skill/detail?name=pkg", AsUser("t-alice")))["data"];
  std::set<std::string> found;
  for (const auto& v : detail["versions"]) found.insert(v.value("version", ""));
  // Checked in one direction only: a version found but not in the list was stored without its
  // reply arriving, which is allowed.
  for (const auto& version : published) EXPECT_TRUE(found.contains(version)) << version;

  for (int d = 0; d < kDevices; ++d) {
    SCOPED_TRACE("dev-" + std::to_string(d));
    const Device& me = devices[d];
    bool refreshing = me.in_flight && std::string(me.in_flight_kind) == "refresh";
    auto res = cli.Post("/api/skill/agent/token/refresh", Refresh(me.refresh), "", "");
    // Only a refresh that was out may have rotated the acknowledged token away.
    if (refreshing && MetaCode(res) == 20002) continue;
    // This refresh also yields the access token needed to read the device's record. A device
    // skipped just above has no known token left, so its record cannot be checked.
    ASSERT_EQ(MetaCode(res), 0);
    std::string access = Body(res)["data"].value("accessToken", "");
    json record = Body(cli.Get("/api/skill/agent/me", AsDevice(access)))["data"];
    std::string lan_ip = record.value("lanIp", "");
    bool beating = me.in_flight && std::string(me.in_flight_kind) == "heartbeat";
    // A device that never had a heartbeat acknowledged has an empty lan_ip, which matches the
    // empty default of a record without an address.
    EXPECT_TRUE(lan_ip == me.lan_ip || (beating && lan_ip == me.next_lan_ip)) << lan_ip;
    bool subscribed = record["subscribedGroups"] == json::array({"grp-team"});
    bool toggling = me.in_flight && std::string(me.in_flight_kind) == "subscription";
    // A change of subscription that was out may have landed or not, so either state is right then.
    if (!toggling) {
      EXPECT_EQ(subscribed, me.subscribed);
    }
  }
}

}  // namespace
}  // namespace hivekit::registryserver
