/*
 * Tests the device event stream from raw bytes to decoded events. The fixture's local server plays
 * a script of pieces, and a client reads them back through Next until the stream ends in an error.
 * A gate can hold the server in the middle of a script, which shows that events arrive, and limits
 * and cancellation work, while the connection is still open. The decoder is also fed directly to
 * check its size cap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "serverapi/serverapi.hpp"
#include "support/local_http_server.hpp"

namespace hivekit::serverapi {

// GoogleTest finds this through the argument's namespace, so it has to stay beside SSEEvent and
// outside the unnamed namespace below.
void PrintTo(const SSEEvent& e, std::ostream* os) {
  *os << "{id=" << e.ID << " event=" << e.Event << " data=" << e.Data << "}";
}

namespace {

using testsupport::Gate;
using testsupport::LocalHttpServer;

// Serves the current script on the device event stream: its pieces in order,
// each written as it comes, then a clean end or a cut connection.
struct Script {
  // A piece that reads "<wait>" is not sent; the server stops there until the test opens the gate.
  std::vector<std::string> pieces;
  bool cut = false;
};

class EventStreamTest : public ::testing::Test {
 protected:
  EventStreamTest()
      : srv_([this](httplib::Server& s) {
          s.Get("/api/skill/agent/events/stream",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // The content provider runs after this handler has returned, so it gets its own
                  // copy of the script and a later Play cannot change a stream under way.
                  Script script;
                  {
                    std::lock_guard lock(mu_);
                    script = script_;
                    accept_ = req.get_header_value("Accept");
                    last_event_id_ = req.get_header_value("Last-Event-ID");
                    device_token_ = req.get_header_value("device-token");
                  }
                  res.set_chunked_content_provider(
                      "text/event-stream", [this, script](size_t, httplib::DataSink& sink) {
                        for (const auto& piece : script.pieces) {
                          if (piece == "<wait>") {
                            release_.Wait();
                            continue;
                          }
                          // A failed write means that the client has gone, and the provider gives
                          // up.
                          if (!sink.write(piece.data(), piece.size())) return false;
                        }
                        if (script.cut) return false;  // drops the connection mid-stream
                        sink.done();
                        return true;
                      });
                });
        }) {}
  // Runs before any member is destroyed. A provider may still be blocked at "<wait>", and opening
  // the gate lets it finish before srv_, the first member to go, is torn down.
  ~EventStreamTest() override { release_.Open(); }

  void Play(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  Client DeviceClient() {
    return Client(httpx::New(srv_.URL(), "", {httpx::WithDeviceToken("dev")}));
  }

  std::mutex mu_;
  Script script_;
  std::string accept_, last_event_id_, device_token_;
  Gate release_;
  LocalHttpServer srv_;
};

TEST_F(EventStreamTest, ParsesTheStreamFormat) {
  struct Case {
    const char* name;
    Script script;
    std::vector<SSEEvent> want;
  };
  // The split line "da" + "ta: a" joins with "data:b" to "a\nb", the blank after the colon being
  // optional. An id without an event waits for the next event, but once an event has been
  // delivered its id is gone, so the event after "id: 1" has none. An event name without data
  // still makes an event, while a block that no blank line ends is dropped.
  const Case cases[] = {
      {"event with multi-line data, a line split across writes",
       {{"event: x\nda", "ta: a\ndata:b\n", "\n"}},
       {{"", "x", "a\nb"}}},
      {"id-only block carries its id to the next event",
       {{"id: 7\n\n", "data: z\n\n"}},
       {{"7", "", "z"}}},
      {"empty first data line adds no line feed", {{"data:\ndata: y\n\n"}}, {{"", "", "y"}}},
      {"CRLF line ends", {{"id: 3\r\nevent: x\r\ndata: a\r\n\r\n"}}, {{"3", "x", "a"}}},
      {"comments and unknown fields are ignored",
       {{": keep-alive\n\n", "retry: 10\nevent: ping\n\n"}},
       {{"", "ping", ""}}},
      {"each event starts afresh",
       {{"id: 1\ndata: a\n\ndata: b\n\n"}},
       {{"1", "", "a"}, {"", "", "b"}}},
      {"an unterminated last line is dropped", {{"data: one\n\ndata: par"}}, {{"", "", "one"}}},
      {"a stream cut in the middle of an event",
       {{"data: one\n\n", "event: half\ndata: lost\n"}, true},
       {{"", "", "one"}}},
  };
  Client client = DeviceClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Play(c.script);
    auto stream = client.StreamEvents(Context(), "");
    ASSERT_TRUE(stream) << stream.error().message();
    for (const auto& want : c.want) {
      auto ev = stream->Next();
      ASSERT_TRUE(ev) << ev.error().message();
      EXPECT_EQ(*ev, want);
    }
    auto end = stream->Next();
    ASSERT_FALSE(end) << "unexpected event " << end->Event << " " << end->Data;
    // The error for a cut connection is left unchecked beyond being an error; a clean end must
    // read EOF.
    if (!c.script.cut) {
      EXPECT_EQ(end.error().message(), "EOF");
    }
  }
}

TEST_F(EventStreamTest, EventsArriveWhileTheStreamStaysOpen) {
  Play({{"id: 41\nevent: skill.version_published\ndata: {\"name\":\"s\"}\n\n", "<wait>",
         "event: bye\n\n"}});
  // The client is a temporary that is gone after this statement, so the stream must keep working
  // without it.
  auto stream = DeviceClient().StreamEvents(Context(), "40");
  ASSERT_TRUE(stream) << stream.error().message();
  // The gate is still closed, so this returns only if events are passed on as they arrive and not
  // when the reply is complete.
  auto first = stream->Next();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (SSEEvent{"41", "skill.version_published", R"({"name":"s"})"}));
  release_.Open();
  auto second = stream->Next();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Event, "bye");

  // These fields are written by a server thread, hence the lock. "40" is the cursor given to
  // StreamEvents, which travels as the Last-Event-ID header.
  std::lock_guard lock(mu_);
  EXPECT_EQ(accept_, "text/event-stream");
  EXPECT_EQ(last_event_id_, "40");
  EXPECT_EQ(device_token_, "dev");
}

TEST_F(EventStreamTest, ClosingOrCancellingEndsTheStream) {
  Play({{"event: a\n\n", "<wait>"}});
  auto [ctx, cancel] = Context().WithCancel();
  auto stream = DeviceClient().StreamEvents(ctx, "");
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(stream->Next());
  cancel.Cancel();
  // The server is held at "<wait>" and sends nothing more, so only the cancellation can end this
  // call.
  auto next = stream->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "context canceled");

  auto again = DeviceClient().StreamEvents(Context(), "");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Next());
  again->Close();
  // After Close the next read must fail at once; it would otherwise wait for a server that stays
  // silent.
  EXPECT_FALSE(again->Next());
}

// An event that never ends, or a line that never does, is given up once it
// passes the cap, while the server still sends it: nothing waits for its end.
TEST_F(EventStreamTest, AnEventOverTheCapEndsTheStreamWithoutWaitingForItsEnd) {
  const std::string value(4090, 'x');
  std::vector<std::string> endless_event{"event: first\n\n", "event: skill\n"};
  std::vector<std::string> endless_line{"event: first\n\n", "data: "};
  // Adds pieces until the values alone pass the cap: 256 of them make 1047040 bytes, still below
  // 1048576, so a 257th brings the sum to 1051130.
  for (std::size_t sent = 0; sent <= kMaxEventBytes; sent += value.size()) {
    endless_event.push_back("data: " + value + "\n");
    endless_line.push_back(value);
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {{"data lines and no blank line", endless_event},
                        {"one line without a line feed", endless_line}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.pieces};
    script.pieces.push_back("<wait>");  // the event would go on for ever
    script.pieces.push_back("event: never\n\n");
    Play(script);
    auto stream = DeviceClient().StreamEvents(Context(), "");
    ASSERT_TRUE(stream) << stream.error().message();
    auto first = stream->Next();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Event, "first");
    // The gate is never opened before this call, so it can return only by counting bytes while
    // they come in.
    auto over = stream->Next();
    ASSERT_FALSE(over) << "an event of " << over->Data.size() << " bytes";
    // The error has its own type, which lets a caller tell an oversized event from a lost
    // connection.
    EXPECT_NE(over.error().As<EventTooLarge>(), nullptr) << over.error().message();
    EXPECT_EQ(over.error().message(), "event stream: an event larger than 1048576 bytes");
  }
}

TEST(SSEDecoderTest, AnEventJustUnderTheCapPassesAndOneOverItStopsTheDecoder) {
  SSEDecoder fits(16);
  fits.Feed("id: 1\nevent: e\ndata: 12345678\n\n");  // 1 + 1 + 8 bytes
  auto ev = fits.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (SSEEvent{"1", "e", "12345678"}));
  EXPECT_FALSE(fits.Overflowed());

  SSEDecoder over(16);
  // Event a is complete before the limit is passed and is still delivered. The two data lines of
  // the next event are over the cap together, though neither is alone.
  over.Feed("event: a\n\ndata: 12345678\ndata: 12345678\n\nevent: b\n\n");
  ev = over.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Event, "a");
  EXPECT_FALSE(over.Next());
  EXPECT_TRUE(over.Overflowed());
  // Overflow is final: neither event b, already fed, nor anything fed later comes out.
  over.Feed("event: c\n\n");
  EXPECT_FALSE(over.Next());
}

TEST(EventStreamOpenTest, AnErrorReplyIsTheServersError) {
  LocalHttpServer srv([](httplib::Server& s) {
    s.Get("/api/skill/agent/events/stream", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"meta":{"code":96521,"message":"bad credential"}})", "application/json");
    });
  });
  // The refusal shows when the stream is opened, not at the first Next, and keeps the HTTP status
  // as well as the server's own code.
  auto stream = Client(httpx::New(srv.URL(), "")).StreamEvents(Context(), "");
  ASSERT_FALSE(stream);
  const httpx::APIError* api = httpx::AsAPIError(stream.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->HTTPStatus, 403);
  EXPECT_TRUE(api->IsDeviceCredInvalid());
}

}  // namespace
}  // namespace hivekit::serverapi
