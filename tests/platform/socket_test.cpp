/*
 * Exercises local sockets and the private folders meant to hold them. Pair sets up a listener, a
 * client and the accepted server end in one thread, and the stream tests use it to check line
 * reading, deadlines, cancellation, hang-ups and peer identity. The listener tests cover stale
 * socket files, addresses in use and waiting that runs out. The last tests check which folders
 * EnsurePrivateDir repairs and which ones it and CheckPrivateDir refuse.
 */
#include "platform/socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/resource_fixture.hpp"

namespace hivekit::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ScratchDir;

// A listener in a scratch folder and one connection to it, both ends at hand.
struct Pair {
  // Declared first so that it is destroyed last: the folder still exists while the streams and the
  // listener close.
  ScratchDir dir;
  LocalListener listener;
  LocalStream client;
  LocalStream server;

  // Connecting before accepting works in one thread because the kernel queues the connection on
  // the listening socket. Failures are thrown because the ASSERT macros return from their function
  // and cannot be used in a constructor.
  Pair() {
    auto l = LocalListener::Listen(dir.path() / "s.sock", 0600);
    if (!l) throw std::runtime_error(l.error().message());
    listener = std::move(*l);
    auto [ctx, cancel] = Context::Background().WithTimeout(5s);
    auto c = LocalStream::Connect(dir.path() / "s.sock", ctx);
    if (!c) throw std::runtime_error(c.error().message());
    client = std::move(*c);
    auto s = listener.Accept(ctx);
    // Accept can fail in two ways, with an error or with an empty value when the context ends, so
    // both layers are checked before unwrapping.
    if (!s || !*s) throw std::runtime_error("accept failed");
    server = std::move(**s);
  }
};

// The cap counts the line feed: "abc\n" is 4 bytes and just fits a cap of 4, while "abcd\n" does
// not. Text cut short by the end of the stream is returned without a line feed, and EOF is
// reported only if nothing came before the end.
TEST(LocalStreamTest, ReadLineStopsAtTheLineFeedTheEndOrTheCap) {
  struct Case {
    const char* name;
    std::string sent;
    // When false, the client stays open, so the read has to stop by itself at the line feed or the
    // cap.
    bool hang_up;
    std::size_t cap;
    Result<std::string> want;
  } cases[] = {
      {"one line", "{\"a\":1}\nextra", false, 64, "{\"a\":1}\n"},
      {"cut short by the end", "{\"a\":1}", true, 64, "{\"a\":1}"},
      {"nothing before the end", "", true, 64, std::unexpected(Error("EOF"))},
      {"exactly the cap", "abc\n", false, 4, "abc\n"},
      {"over the cap", "abcd\n", false, 4, std::unexpected(Error("line longer than 4 bytes"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto [ctx, cancel] = Context::Background().WithTimeout(5s);
    ASSERT_TRUE(p.client.WriteAll(c.sent, ctx));
    if (c.hang_up) p.client.CloseWrite();
    auto got = p.server.ReadLine(c.cap, ctx);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
      // Of the failing cases only the one over the cap uses a cap of 4, so this tells LineTooLong
      // apart from the plain EOF error.
      EXPECT_EQ(got.error().As<LineTooLong>() != nullptr, c.cap == 4);
    }
  }
}

TEST(LocalStreamTest, ReadsEndAtTheDeadlineOrTheContext) {
  Pair p;
  p.server.SetDeadline(LocalStream::Clock::now() + 100ms);
  auto got = p.server.ReadLine(64, Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "i/o timeout");

  // Without clearing the old deadline, which has passed by now, the next read would report a
  // timeout and the context would go untested.
  p.server.SetDeadline(std::nullopt);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The cancellation may land before or during the read; the result must be the same either way.
  std::thread canceller([&] { cancel.Cancel(); });
  got = p.server.ReadLine(64, ctx);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
}

TEST(LocalStreamTest, WaitPeerClosedSeesAHangUpOrItsStop) {
  Pair p;
  auto [stop, cancel] = Context::Background().WithTimeout(5s);
  // Closes from another thread, so the wait below may begin before or after the hang-up and must
  // notice it in both orders.
  std::thread closer([&] { (void)p.client.Close(); });
  EXPECT_TRUE(p.server.WaitPeerClosed(stop));
  closer.join();

  Pair q;
  auto [quick, quick_cancel] = Context::Background().WithTimeout(100ms);
  // The client of q stays open, so the wait can end only through its context, and false tells that
  // apart from a hang-up.
  EXPECT_FALSE(q.server.WaitPeerClosed(quick));
}

// By default, writing to a closed socket raises SIGPIPE, which would end the whole test program;
// the write has to return an error instead.
TEST(LocalStreamTest, WritingToAGonePeerFailsWithoutASignal) {
  Pair p;
  (void)p.server.Close();
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  auto sent = p.client.WriteAll(std::string(1 << 20, 'x'), ctx);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "broken pipe");
}

// Both ends belong to this process, so each must see the same user on the other side.
TEST(LocalStreamTest, PeerUidIsThisProcesssUser) {
  Pair p;
  EXPECT_EQ(p.server.PeerUid().value(), EffectiveUid());
  EXPECT_EQ(p.client.PeerUid().value(), EffectiveUid());
}

TEST(LocalListenerTest, ConnectingToNothingFailsAtOnce) {
  ScratchDir dir;
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  auto c = LocalStream::Connect(dir.path() / "none.sock", ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "dial unix " + (dir.path() / "none.sock").string() + ": no such file or directory");
  // The 120-character name alone is longer than the 108 bytes Linux has for a socket address path,
  // so the length is exceeded whatever the scratch folder is called.
  auto too_long = LocalStream::Connect(dir.path() / std::string(120, 'x'), ctx);
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message(), HasSubstr("socket path too long"));
}

TEST(LocalListenerTest, ReplacesOnlyASocketThatNoOneAnswers) {
  ScratchDir dir;
  fs::path path = dir.path() / "d.sock";
  // A socket file whose listener is gone: bound elsewhere, moved here, then closed.
  {
    // The listener goes away at the end of this block, but its file was renamed before that, so
    // what stays at path is a socket nobody listens on.
    auto old = LocalListener::Listen(dir.path() / "old.sock", 0600);
    ASSERT_TRUE(old) << old.error().message();
    fs::rename(dir.path() / "old.sock", path);
  }
  // Confirms the setup: without a leftover socket file the next Listen would prove nothing about
  // replacing one.
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(path)));
  auto fresh = LocalListener::Listen(path, 0600);
  ASSERT_TRUE(fresh) << fresh.error().message();

  auto second = LocalListener::Listen(path, 0600);  // the fresh one answers
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen " + path.string() + ": address already in use");

  // An ordinary file at the address must make Listen fail and must stay in place, as only sockets
  // may be replaced.
  testsupport::WriteFile(dir.path() / "file.sock", "keep me");
  auto over_file = LocalListener::Listen(dir.path() / "file.sock", 0600);
  ASSERT_FALSE(over_file);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file.sock"));

  // Closing the listener also removes its socket file, even though that path was taken over from
  // an older socket.
  fresh->Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(LocalListenerTest, AcceptReturnsNothingOnceTheContextEnds) {
  ScratchDir dir;
  auto l = LocalListener::Listen(dir.path() / "a.sock", 0600);
  ASSERT_TRUE(l) << l.error().message();
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  auto next = l->Accept(ctx);
  // Running out of time is not an error: the outer result succeeds and the value in it is empty.
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(*next);
}

TEST(PrivateDirTest, EnsureClosesTheFolderAndCheckRefusesAnOpenOne) {
  ScratchDir dir;
  // The parent "a" does not exist either, so EnsurePrivateDir has to create both levels.
  fs::path run = dir.path() / "a" / "run";
  ASSERT_TRUE(EnsurePrivateDir(run));
  struct stat st {};
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0700 with
  // none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(CheckPrivateDir(run));

  // 0750 lets the group in. CheckPrivateDir only reports this, while EnsurePrivateDir sets the
  // mode right, after which the check passes again.
  fs::permissions(run, fs::perms(0750));
  auto open = CheckPrivateDir(run);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "insecure folder " + run.string() + ": open to other users");
  ASSERT_TRUE(EnsurePrivateDir(run));
  EXPECT_TRUE(CheckPrivateDir(run));

  fs::path link = dir.path() / "link";
  fs::create_symlink(run, link);
  // The link points to a folder that passes the check, so the refusal is about the link itself;
  // neither function may follow it.
  for (auto result : {EnsurePrivateDir(link), CheckPrivateDir(link)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "insecure folder " + link.string() + ": not a real folder");
  }
}

// The fallback folder lies in the shared temporary folder, where another user
// may have made it first: it is refused and left as its owner made it.
TEST(PrivateDirTest, AFolderOfAnotherUserIsRefusedAndNeverChanged) {
  ScratchDir dir;
  fs::path theirs = dir.path() / "hivekit-0";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms(0755));
  constexpr unsigned kOther = 54321;
  // Giving a folder to another user needs root rights, so the test stops here without them.
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0) << "the test needs to run as root";
  auto ensured = EnsurePrivateDir(theirs);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(),
            "insecure folder " + theirs.string() + ": owned by uid 54321");
  struct stat st {};
  ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
  // Mode and owner are read again, because an attempt to repair the folder before refusing it
  // would show up here.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, kOther);
}

}  // namespace
}  // namespace hivekit::platform
