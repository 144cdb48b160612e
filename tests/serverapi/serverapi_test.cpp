/*
 * Checks the registry client against a fake server that records each request and answers with
 * prepared replies. One helper calls the client's operations in turn, and its record is compared
 * once with the expected endpoints and once with the built-in base paths. Further tests cover how
 * replies are decoded, how archives are uploaded in one piece or in parts, how release notes are
 * capped, and how login polling and the health check tell "not yet" from failure. Replies are
 * wrapped in an envelope of data and meta, with code 0 for success, except where a test needs a
 * raw one.
 */
#include "serverapi/serverapi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <build_settings.hpp>
#include <functional>
#include <mutex>

#include "base/strings.hpp"
#include "support/local_http_server.hpp"

namespace hivekit::serverapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::LocalHttpServer;

// The data member is written even when it is null, which is the shape the client has to accept
// from operations that return nothing.
std::string Envelope(const nlohmann::json& data, int code = 0, const std::string& message = "") {
  return nlohmann::json{{"data", data}, {"meta", {{"code", code}, {"message", message}}}}.dump();
}

// A registry stand-in: every request is recorded, and the reply for a path is
// whatever the test put into `replies` (an empty envelope otherwise).
struct Recorded {
  std::string method, target, body;
  // Header names do not depend on case, so they are stored in one form and tests can look them up
  // without knowing how the client wrote them.
  std::map<std::string, std::string> headers;  // names lower-cased
};

class FakeRegistry {
 public:
  // The same handler serves GET, POST and PUT, so a call with the wrong method is still recorded
  // and shows up in the comparison instead of as a plain 404.
  FakeRegistry()
      : srv_([this](httplib::Server& s) {
          auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            // Keeps the target with its query string, while the reply below is chosen by the path
            // alone.
            Recorded r{req.method, req.target, req.body, {}};
            for (const auto& [name, value] : req.headers) r.headers[ToLowerAscii(name)] = value;
            // Copied out under the lock and called after it is released, so a slow reply, or one
            // that uses the registry again, holds up no other request.
            std::function<void(const httplib::Request&, httplib::Response&)> reply;
            {
              std::lock_guard lock(mu_);
              // Recorded before the reply is sent, so once a client call has returned, its request
              // is certain to be in the list.
              seen_.push_back(r);
              if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
            }
            if (reply) return reply(req, res);
            res.set_content(Envelope(nullptr), "application/json");
          };
          s.Get(".*", handler);
          s.Post(".*", handler);
          s.Put(".*", handler);
        }) {}

  // The reply of `path`: data in an envelope.
  void Data(const std::string& path, const nlohmann::json& data) {
    // The envelope is turned into text once, here, and the reply owns it; the caller's JSON need
    // not live on.
    On(path, [text = Envelope(data)](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, "application/json");
    });
  }
  // A second call for the same path replaces the first reply, which the tests with several cases
  // rely on.
  void On(const std::string& path,
          std::function<void(const httplib::Request&, httplib::Response&)> reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // Returns a copy, so the caller can walk through it while further requests arrive.
  std::vector<Recorded> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string URL() const { return srv_.URL(); }

 private:
  std::mutex mu_;
  std::vector<Recorded> seen_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> replies_;
  // Declared last so that the server stops before the maps and the mutex its handlers use are
  // destroyed.
  LocalHttpServer srv_;
};

// The path part of a base URL ("https://h/x" gives "/x", "https://h" gives "").
std::string PathOf(std::string_view url) {
  auto host = url.find("://");
  auto slash = url.find('/', host == std::string_view::npos ? 0 : host + 3);
  return slash == std::string_view::npos ? "" : std::string(url.substr(slash));
}

// Every operation against a server whose API base URL is reg.URL() + `prefix`:
// the method and target the server saw, by operation.
struct Sent {
  std::string name, method, target, body;
};
// Makes each call once, with the kind of client it belongs to: user token, worker token, device
// token or none. The returned list keeps the order of the calls, which the endpoint test depends
// on.
std::vector<Sent> CallEveryOperation(FakeRegistry& reg, const std::string& prefix) {
  const std::string base = reg.URL() + prefix;
  Client user(httpx::New(base, "tok"));
  // The blanks are on purpose: the token must arrive as "wt", which the endpoint test checks in
  // the header.
  Client worker = Client::NewWorker(base, " wt ");
  Client device(httpx::New(base, "", {httpx::WithDeviceToken("dev")}));
  Client anonymous(httpx::New(base, ""));
  Context ctx;
  // The operations return different result types. This drops the value and keeps only the error,
  // so that they fit into one table.
  auto ok = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  ListQuery only_mine;
  only_mine.Mine = true;
  // Filled by position. The third field stays empty and must not appear in the query, while "k w"
  // has a blank that needs encoding.
  ListQuery filters{"k w", "SKILL", "", "cat", "t", "me", "downloads", "desc", false};
  // The functions capture the clients by reference and are run before this function returns, so
  // nothing outlives its client.
  const std::pair<const char*, std::function<Status()>> calls[] = {
      {"list, only mine", [&] { return ok(user.List(ctx, 0, 20, only_mine)); }},
      {"list, filters and paging", [&] { return ok(user.List(ctx, 2, 20, filters)); }},
      {"detail", [&] { return ok(user.Detail(ctx, "a b")); }},
      {"download", [&] { return ok(user.Download(ctx, "a", "1.0.0")); }},
      {"publish",
       [&] {
         return ok(user.Publish(ctx, {{"name", "a"}}, "k", {}));
       }},
      {"init multipart", [&] { return ok(user.InitFileMultipart(ctx, "k")); }},
      {"sign single", [&] { return ok(user.FileSignURLSingle(ctx, "k")); }},
      {"sign part", [&] { return ok(user.FileSignURLPart(ctx, "k", "u1", 3)); }},
      {"complete multipart", [&] { return ok(user.CompleteFileMultipart(ctx, "k", "u1")); }},
      {"login poll", [&] { return ok(anonymous.PollOIDCToken(ctx, "c1")); }},
      {"logout", [&] { return user.Logout(ctx); }},
      {"health", [&] { return ok(anonymous.Health(ctx)); }},
      {"worker list", [&] { return ok(worker.WorkerList(ctx, 1, 5, {})); }},
      {"worker detail", [&] { return ok(worker.WorkerDetail(ctx, "x")); }},
      {"worker download", [&] { return ok(worker.WorkerDownload(ctx, "x", "1.0.0")); }},
      {"refresh", [&] { return ok(anonymous.RefreshDeviceToken(ctx, "r1")); }},
      {"me", [&] { return ok(device.AgentMe(ctx)); }},
      {"heartbeat", [&] { return ok(device.Heartbeat(ctx, "10.0.0.2")); }},
      {"configuration", [&] { return ok(device.AgentConfiguration(ctx)); }},
      {"events, no cursor", [&] { return ok(device.FetchEventsAfter(ctx, "")); }},
      {"events after", [&] { return ok(device.FetchEventsAfter(ctx, "e9")); }},
      {"subscribe", [&] { return ok(device.SubscribeGroup(ctx, "g")); }},
      {"unsubscribe", [&] { return ok(device.UnsubscribeGroup(ctx, "g")); }},
      {"device detail", [&] { return ok(device.AgentSkillDetail(ctx, "s")); }},
      {"device version", [&] { return ok(device.AgentSkillVersionDetail(ctx, "s", "1.0.0")); }},
      {"device download", [&] { return ok(device.AgentSkillDownload(ctx, "s", "1.0.0")); }},
      {"event stream", [&] { return ok(device.StreamEvents(ctx, "")); }},
  };
  std::vector<Sent> sent;
  for (const auto& [name, call] : calls) {
    // No replies need to be prepared: the empty envelope must be enough for these operations to
    // succeed.
    auto done = call();
    EXPECT_TRUE(done) << name << ": " << done.error().message();
    auto seen = reg.Seen();
    if (seen.empty()) continue;
    // Calls run one after another, so the newest record belongs to this one. A call that sent
    // nothing would repeat the previous record, and the method and target comparison would show
    // it.
    sent.push_back({name, seen.back().method, seen.back().target, seen.back().body});
  }
  return sent;
}

// A new operation needs a row here and a call in CallEveryOperation at the same position, because
// the two lists are compared index by index.
TEST(ServerClientTest, EveryOperationUsesItsEndpoint) {
  struct Case {
    const char* name;
    std::string method, target;
    std::string body = {};  // empty = not checked
  };
  // Query keys come in alphabetical order and a blank is sent as +. The first row asks for page 0
  // and a size of 20 and neither is sent; the worker row with page 1 and size 5 sends both. Empty
  // values are left out, so the event list without a cursor has no "after".
  const Case cases[] = {
      {"list, only mine", "GET", "/api/skill/list?mine=true"},
      {"list, filters and paging", "GET",
       "/api/skill/list?author=me&category=cat&keyword=k+w&order=desc&page=2&pageSize=20&"
       "sort=downloads&tag=t&type=SKILL"},
      {"detail", "GET", "/api/skill/detail?name=a+b"},
      {"download", "GET", "/api/skill/download?name=a&version=1.0.0"},
      {"publish", "POST", "/api/skill/publish",
       R"({"metadata":{"name":"a"},"objectKey":"k","releaseNotes":[]})"},
      {"init multipart", "POST", "/api/file/init_multipart"},
      {"sign single", "POST", "/api/file/sign_url"},
      {"sign part", "POST", "/api/file/sign_url",
       R"({"uploadType":"s3","bucketName":"qel-resource-new","region":"ap-southeast-1",)"
       R"("s3Key":"k","uploadId":"u1","partId":3})"},
      {"complete multipart", "POST", "/api/file/complete_multipart"},
      {"login poll", "GET", "/api/oidc/token?code=c1"},
      {"logout", "POST", "/logout"},
      {"health", "GET", "/healthy"},
      {"worker list", "GET", "/worker/skill/list?page=1&pageSize=5"},
      {"worker detail", "GET", "/worker/skill/detail?name=x"},
      {"worker download", "GET", "/worker/skill/download?name=x&version=1.0.0"},
      {"refresh", "POST", "/api/skill/agent/token/refresh"},
      {"me", "GET", "/api/skill/agent/me"},
      {"heartbeat", "POST", "/api/skill/agent/heartbeat", R"({"lanIp":"10.0.0.2"})"},
      {"configuration", "GET", "/api/skill/agent/configuration"},
      {"events, no cursor", "GET", "/api/skill/agent/events"},
      {"events after", "GET", "/api/skill/agent/events?after=e9"},
      {"subscribe", "POST", "/api/skill/agent/subscribe/addgroup", R"({"groupName":"g"})"},
      {"unsubscribe", "POST", "/api/skill/agent/subscribe/delgroup", R"({"groupName":"g"})"},
      {"device detail", "GET", "/api/skill/agent/skill/detail?name=s"},
      {"device version", "GET", "/api/skill/agent/skill/version/detail?name=s&version=1.0.0"},
      {"device download", "GET", "/api/skill/agent/skill/download?name=s&version=1.0.0"},
      {"event stream", "GET", "/api/skill/agent/events/stream"},
  };
  FakeRegistry reg;
  std::vector<Sent> sent = CallEveryOperation(reg, "");
  // Stops the test on a difference in length, since the loop below uses one index for both lists.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sent[i].name, cases[i].name);
    EXPECT_EQ(sent[i].method, cases[i].method);
    EXPECT_EQ(sent[i].target, cases[i].target);
    if (!cases[i].body.empty()) {
      EXPECT_EQ(sent[i].body, cases[i].body);
    }
  }

  auto seen = reg.Seen();
  // Gives the first request whose target starts with the text, as a copy. Without a match it is an
  // empty record, whose header lookups then yield "" and fail the comparison.
  auto find = [&](std::string_view prefix) {
    for (const auto& r : seen)
      if (r.target.starts_with(prefix)) return r;
    return Recorded{};
  };
  EXPECT_EQ(find("/worker/skill/list").headers["x-worker-token"], "wt");
  // Uses count and not the value, because looking up a missing header by [] would give the same
  // empty text as a header sent empty.
  EXPECT_EQ(find("/worker/skill/list").headers.count("cookie"), 0u);
  EXPECT_EQ(find("/api/skill/agent/me").headers["device-token"], "dev");
  // The refresh token travels in its own header only: no cookie, no old device token and no body
  // go with it.
  Recorded refresh = find("/api/skill/agent/token/refresh");
  EXPECT_EQ(refresh.headers["refresh-token"], "r1");
  EXPECT_EQ(refresh.headers.count("cookie") + refresh.headers.count("device-token"), 0u);
  EXPECT_EQ(refresh.body, "");
}

// The built-in API base URLs, their path put behind a local server: no
// endpoint repeats a segment the base already ends with.
TEST(ServerClientTest, EveryEndpointBuildsOnTheBuiltInBase) {
  for (std::string_view builtin : {build::kProdApiUrl, build::kTestApiUrl}) {
    SCOPED_TRACE(builtin);
    FakeRegistry reg;
    // The built-in bases point to real servers, so only their path is used, put behind the local
    // address. With a path of "/api", an endpoint that also began with it would give "/api/api/".
    const std::string prefix = PathOf(builtin);
    for (const Sent& s : CallEveryOperation(reg, prefix)) {
      SCOPED_TRACE(s.name);
      EXPECT_THAT(s.target, ::testing::StartsWith(prefix + "/"));
      EXPECT_THAT(s.target, ::testing::Not(HasSubstr("/api/api/")));
    }
  }
}

// Feeds the decoder replies with the irregularities it must bear: null values, a second spelling
// of a key, missing fields and values of another type.
TEST(ServerClientTest, DecodesTheReplyRecords) {
  FakeRegistry reg;
  // In these nested braces the JSON library makes an object of a list of pairs that start with a
  // text, and an array of anything else. The extra pair of braces round the record is what makes
  // "list" an array of one.
  reg.Data("/api/skill/list", {{"list",
                                {{{"name", "a"},
                                  {"type", "PLUGIN"},
                                  {"tags", {"x"}},
                                  {"downloadCount", 3},
                                  {"category", nullptr},
                                  {"canEdit", true},
                                  {"originUrl", "https://o"}}}},
                               {"total", 9}});
  reg.Data(
      "/api/skill/detail",
      {{"entry", {{"name", "a"}}},
       {"latest", "1.1.0"},
       {"versions", {{{"version", "1.1.0"}, {"integrity", "sha256-x"}, {"releaseNotes", {"n"}}}}}});
  // This spelling with an underscore must be understood; the upload test with parts below uses
  // "uploadId".
  reg.Data("/api/file/init_multipart", {{"upload_id", "legacy"}});
  reg.Data("/api/skill/agent/token/refresh", {{"deviceId", "d"},
                                              {"accessToken", "at"},
                                              {"accessTokenExpireAt", 1700000000123},
                                              {"refreshToken", "rt"},
                                              {"refreshTokenExpireAt", 1800000000000}});
  reg.Data("/api/skill/agent/configuration", {{"deviceRevision", 4},
                                              {"desiredSkills",
                                               {{{"name", "s"},
                                                 {"versionPolicy", "^1.0.0"},
                                                 {"versionPolicyConflict", true},
                                                 {"conflictingPolicies", {{{"group", "g"}}}},
                                                 {"autoUpdate", true}}}}});
  // The version inside "skill" is a number here, while the accessor returns text.
  reg.Data("/api/skill/agent/events", {{"events",
                                        {{{"eventId", "e1"},
                                          {"type", "skill.version_published"},
                                          {"skill", {{"name", "s"}, {"version", 2}}}}}},
                                       {"nextEventId", "e2"}});
  // A revision that is no number spoils the whole reply, as checked at the end of the test.
  reg.Data("/api/skill/agent/heartbeat", {{"deviceRevision", "not a number"}});
  Client client(httpx::New(reg.URL(), "tok"));
  Context ctx;

  auto list = client.List(ctx, 0, 0, {});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->List.size(), 1u);
  EXPECT_EQ(list->Total, 9);
  // The reply says "PLUGIN"; the accessor gives the type in lower case. The null category of the
  // same record must not make decoding fail.
  EXPECT_EQ(list->List[0].SkillType(), "plugin");
  EXPECT_THAT(list->List[0].Tags, ElementsAre("x"));
  EXPECT_EQ(list->List[0].DownloadCount, 3);
  EXPECT_EQ(list->List[0].OriginURL, "https://o");
  EXPECT_TRUE(list->List[0].CanEdit);

  auto detail = client.Detail(ctx, "a");
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->Latest, "1.1.0");
  ASSERT_EQ(detail->Versions.size(), 1u);
  EXPECT_EQ(detail->Versions[0].Integrity, "sha256-x");
  EXPECT_THAT(detail->Versions[0].ReleaseNotes, ElementsAre("n"));

  auto upload_id = client.InitFileMultipart(ctx, "k");
  ASSERT_TRUE(upload_id);
  EXPECT_EQ(*upload_id, "legacy");

  auto creds = client.RefreshDeviceToken(ctx, "r");
  ASSERT_TRUE(creds);
  // Milliseconds since 1970 do not fit in 32 bits, so the exact value shows that nothing was cut
  // off.
  EXPECT_EQ(creds->AccessTokenExpireAt, 1700000000123);
  EXPECT_EQ(creds->RefreshToken, "rt");

  auto config = client.AgentConfiguration(ctx);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->DesiredSkills.size(), 1u);
  EXPECT_EQ(config->DesiredSkills[0].VersionPolicy, "^1.0.0");
  EXPECT_EQ(config->DesiredSkills[0].ConflictingPolicies[0]["group"], "g");
  EXPECT_TRUE(config->DesiredSkills[0].AutoUpdate);
  // Not part of the reply, so it must keep its default of false.
  EXPECT_FALSE(config->DesiredSkills[0].AutoInstall);

  auto events = client.FetchEventsAfter(ctx, "");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->Events.size(), 1u);
  EXPECT_EQ(events->Events[0].SkillName(), "s");
  // A value of the wrong type inside the skill data reads as empty, and the event itself is kept.
  EXPECT_EQ(events->Events[0].SkillVersion(), "");  // not a string
  EXPECT_EQ(events->NextEventID, "e2");

  auto beat = client.Heartbeat(ctx, "");
  ASSERT_FALSE(beat);
  // HTTP went well, hence 200, and the code of -1 stands where the server gave no error code of
  // its own. The parser's wording after the prefix is left open.
  EXPECT_THAT(beat.error().message(), HasSubstr("(http=200 code=-1): parse data: "));
}

// An archive of exactly kUploadChunkSize bytes is the largest that still goes up in one piece, so
// a limit written as "less than" fails here.
TEST(ServerClientTest, PublishUploadsInOnePieceUpToFiveMiB) {
  FakeRegistry reg;
  // The signed address points back to the fake registry, so the upload to storage is recorded
  // along with the other calls.
  reg.Data("/api/file/sign_url", {{"url", reg.URL() + "/storage/single?sig=1"}});
  reg.Data("/api/skill/publish", {{"name", "demo"}, {"version", "1.0.0"}});
  Client client(httpx::New(reg.URL(), "tok"));
  nlohmann::ordered_json manifest = {{"name", "demo"}, {"version", "1.0.0"}};

  auto published =
      client.PublishTarball(Context(), manifest, std::string(kUploadChunkSize, 'z'), {" ", ""});
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->Name, "demo");

  auto seen = reg.Seen();
  // The order is fixed: sign the address, put the bytes, then publish. Publishing first would name
  // an object that is not there yet.
  ASSERT_EQ(seen.size(), 3u);
  auto sign = nlohmann::json::parse(seen[0].body);
  // The key is made by the client and differs on each run, so it is read from the first request
  // and then expected again in the publish call.
  std::string key = sign["s3Key"];
  EXPECT_THAT(key, MatchesRegex("skill/staging/[0-9a-f]{32}\\.zip"));
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body.size(), kUploadChunkSize);
  // The client has a user token, yet the PUT to storage must not carry it: the signed address is
  // meant to be enough.
  EXPECT_EQ(seen[1].headers.count("cookie"), 0u);
  EXPECT_EQ(seen[2].target, "/api/skill/publish");
  // Both notes given were blank, so the list arrives empty, but the key is still sent.
  EXPECT_EQ(seen[2].body, R"({"metadata":{"name":"demo","version":"1.0.0"},"objectKey":")" + key +
                              R"(","releaseNotes":[]})");
}

TEST(ServerClientTest, LargerArchivesGoInNumberedParts) {
  FakeRegistry reg;
  reg.Data("/api/file/init_multipart", {{"uploadId", "up-1"}});
  // Builds a different address for each part number, so the recorded targets show which part was
  // sent where.
  reg.On("/api/file/sign_url", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body);
    std::string part = std::to_string(body["partId"].get<int>());
    res.set_content(Envelope({{"url", reg.URL() + "/storage/part" + part}}), "application/json");
  });
  Client client(httpx::New(reg.URL(), "tok"));
  // One byte over the limit is the smallest archive that is split, giving a full first part and a
  // second part of 1 byte.
  const std::string zip(kUploadChunkSize + 1, 'q');

  ASSERT_TRUE(client.UploadTarball(Context(), "skill/staging/k.zip", zip));
  auto seen = reg.Seen();
  std::vector<std::string> steps;
  for (const auto& r : seen)
    steps.push_back(r.method + " " + r.target + " " + std::to_string(r.body.size()));
  // Six requests: init, then sign and put for part 1, sign and put for part 2, and complete. Each
  // address is signed right before its use, which puts the uploads at indexes 2 and 4.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_THAT(steps[0], HasSubstr("POST /api/file/init_multipart"));
  EXPECT_EQ(steps[2], "PUT /storage/part1 " + std::to_string(kUploadChunkSize));
  EXPECT_EQ(steps[4], "PUT /storage/part2 1");
  EXPECT_THAT(steps[5], HasSubstr("POST /api/file/complete_multipart"));
  // The id from the init reply has to come back in the final call, as it ties the parts together.
  EXPECT_EQ(nlohmann::json::parse(seen[5].body)["uploadId"], "up-1");

  // The first failing part ends the upload, with the part's number in front.
  reg.On("/storage/part2", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  auto failed = client.UploadTarball(Context(), "skill/staging/k.zip", zip);
  ASSERT_FALSE(failed);
  // The part number is put in front of the storage error, and the API error below must still be
  // found through that wrapping.
  EXPECT_EQ(failed.error().message(),
            "put part 2: server 请求失败 (http=500 code=-1): 对象存储 PUT 失败: boom");
  ASSERT_NE(httpx::AsAPIError(failed.error()), nullptr);
  // The last request is the failed part, so no complete call was made for an upload with a hole in
  // it.
  EXPECT_EQ(reg.Seen().back().target, "/storage/part2");
}

TEST(ReleaseNotesTest, CapsCountLengthAndTotal) {
  auto many = [](int n, std::size_t len) {
    return std::vector<std::string>(n, std::string(len, 'n'));
  };
  // Each of these characters takes three bytes in UTF-8, which makes a limit in bytes and one in
  // characters give different results.
  std::string long_chinese;
  for (int i = 0; i < 501; ++i) long_chinese += "说";

  // 25 short notes stay far below the total, so the cap on their number is what leaves 20.
  auto twenty = CapReleaseNotes(many(25, 3));
  EXPECT_EQ(twenty.size(), 20u);
  // Each note is first cut from 600 to 500 characters. Ten of them make 5000, and the eleventh no
  // longer fits into the total; counted at 600 each, fewer than ten would have fitted into 5000.
  auto ten = CapReleaseNotes(many(11, 600));
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[9].size(), 500u);
  // Notes are trimmed, and those with nothing left are dropped without leaving a gap.
  auto blanks = CapReleaseNotes({"  ", " a ", "\t", "b"});
  EXPECT_THAT(blanks, ElementsAre("a", "b"));
  auto cut = CapReleaseNotes({long_chinese});
  ASSERT_EQ(cut.size(), 1u);
  // 501 characters are cut to 500, which is 1500 bytes. Cutting by bytes would leave a third of
  // the text and split a character in two, as 500 is not a multiple of 3.
  EXPECT_EQ(cut[0], long_chinese.substr(0, 500 * 3));
  EXPECT_TRUE(CapReleaseNotes({}).empty());
}

TEST(LoginTest, AuthorizeURLEncodesTheReturnAddress) {
  // The code is encoded twice because it sits in a query inside a query: "c 1" becomes "c+1" in
  // the return address, and encoding that address turns the + into %2B. Once would let the outer
  // query end at the inner "&".
  EXPECT_EQ(BuildAuthorizeURL("https://api.example/api", "https://web.example", "c 1"),
            "https://api.example/api/oauth2/authorization/mav?redirectUri="
            "https%3A%2F%2Fweb.example%2Fauth%2Fjwt%2Flogin%3Fcode%3Dc%2B1%26state%3Doidc_login");
}

// A poll has three outcomes: a token, no token yet, or an error. The first three rows must count
// as "not yet", even the 401 and the business code, so that a caller goes on polling; only a
// server that cannot be reached is an error.
TEST(LoginTest, PollingWaitsUntilTheServerHandsOutAToken) {
  FakeRegistry reg;
  Client client(httpx::New(reg.URL(), ""));
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool done;
  };
  const Case cases[] = {
      {"not yet", 200, Envelope({{"token", ""}}), false},
      {"business code", 200, Envelope(nullptr, 40001, "code not authorised"), false},
      {"unauthorised", 401, "", false},
      {"authorised", 200, Envelope({{"token", "t1"}, {"userId", "u"}, {"tenantManager", true}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg.On("/api/oidc/token", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto got = client.PollOIDCToken(Context(), "code-1");
    ASSERT_TRUE(got) << got.error().message();
    // The outer result says whether the poll worked, the inner optional whether there is a token.
    EXPECT_EQ(got->has_value(), c.done);
    if (c.done) {
      EXPECT_EQ((*got)->Token, "t1");
      EXPECT_TRUE((*got)->TenantManager);
    }
  }
  EXPECT_EQ(reg.Seen().back().target, "/api/oidc/token?code=code-1");

  int dead_port;
  {
    // Takes a free port and gives it up at the end of the scope, which yields a port where nothing
    // listens.
    LocalHttpServer gone([](httplib::Server&) {});
    dead_port = gone.Port();
  }
  Client refused(httpx::New("http://127.0.0.1:" + std::to_string(dead_port), ""));
  auto got = refused.PollOIDCToken(Context(), "code-1");
  ASSERT_FALSE(got);
  // Status 0 means that no HTTP reply came at all, which separates this case from the 401 above.
  EXPECT_EQ(httpx::AsAPIError(got.error())->HTTPStatus, 0);
}

// Health is read without the usual envelope rules: the first row has a meta code of 500 and still
// succeeds, because only the HTTP status and readable JSON count.
TEST(HealthTest, ReadsTheRawReply) {
  FakeRegistry reg;
  Client client(httpx::New(reg.URL(), ""));
  struct Case {
    int status;
    std::string body;
    // The page in the last row has status 200, so it gets past the status check and fails in the
    // parser.
    std::string want_error;  // a prefix; empty = success
  };
  const Case cases[] = {
      {200, R"({"data":"ok","meta":{"code":500,"serverTime":1700000000000}})", ""},
      {503, "down", "healthy 返回 HTTP 503"},
      {200, "<html>", "parse healthy: "},
  };
  for (const auto& c : cases) {
    reg.On("/healthy", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto got = client.Health(Context());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Data, "ok");
      // Taken from inside "meta", not from the top level of the reply.
      EXPECT_EQ(got->ServerTime, 1700000000000);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want_error));
    }
  }
}

// The key holds 32 hex digits, so two calls giving the same one is not a realistic chance. A
// repeated key would let one upload overwrite another in the staging area.
TEST(StagingKeyTest, IsFreshEachTime) {
  auto a = GenerateStagingKey(), b = GenerateStagingKey();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, MatchesRegex("skill/staging/[0-9a-f]{32}\\.zip"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace hivekit::serverapi
