#include "fsx/fsx.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dead_process.hpp"
#include "support/fake_links.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::fsx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// A file that cannot be opened reads as "", so a comparison with real content fails instead of
// throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Follows links, so it reports the target's mode. The mask keeps the setuid, setgid and sticky
// bits along with the permissions.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in `dir` that look like our temporary files.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path().filename());
  return out;
}

// Runs `work` while a watchdog stands by: should `work` still be running after
// ten seconds (stuck opening the named pipe `fifo`), the watchdog opens the
// pipe itself, which lets that open return, so a fault fails the test instead
// of hanging it.
template <class Work>
auto WithPipeWatchdog(const fs::path& fifo, Work work) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and work that finished before this thread began to
    // wait.
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
    ADD_FAILURE() << "blocked on " << fifo;
    // On Linux, opening a pipe for both reading and writing does not wait for a peer, and it
    // releases an open blocked on either end.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto result = work();
  {
    // Setting the flag under the mutex keeps the notification from falling between the watchdog's
    // check and its sleep, which would cost the full ten seconds.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The thread uses this function's locals by reference, so it must end before they do.
  watchdog.join();
  return result;
}

TEST(AtomicWriteTextTest, CreatesFoldersThenReplacesKeepingMode) {
  ScratchDir tmp;
  fs::path file = tmp.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(AtomicWriteText(file, "first"));
  EXPECT_EQ(Read(file), "first");
  EXPECT_EQ(Mode(file), 0600u);  // a new file is owner-only

  // A mode other than the 0600 of new files shows that the second write takes over the existing
  // mode.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(AtomicWriteText(file, "second"));
  EXPECT_EQ(Read(file), "second");
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_THAT(Leftovers(file.parent_path()), ::testing::IsEmpty());
}

TEST(AtomicWriteTextTest, WritesThroughLinkChainAndKeepsTheLinks) {
  ScratchDir tmp;
  // ~/.claude/settings.json -> ../dotfiles/current -> claude-settings.json
  fs::path real = tmp.path() / "dotfiles" / "claude-settings.json";
  WriteFile(real, "old");
  fs::create_symlink("claude-settings.json", tmp.path() / "dotfiles" / "current");
  fs::create_directories(tmp.path() / ".claude");
  fs::path link = tmp.path() / ".claude" / "settings.json";
  fs::create_symlink("../dotfiles/current", link);

  ASSERT_TRUE(AtomicWriteText(link, "new"));
  // Renaming a temporary file onto the link itself would turn the link into a plain file, so the
  // write has to find the end of the chain first.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "dotfiles" / "current"));
  EXPECT_EQ(fs::read_symlink(link), "../dotfiles/current");
  EXPECT_EQ(Read(real), "new");
  EXPECT_THAT(Leftovers(tmp.path() / "dotfiles"), ::testing::IsEmpty());
  EXPECT_THAT(Leftovers(tmp.path() / ".claude"), ::testing::IsEmpty());

  // A dangling link gets its target created, still behind the link.
  fs::path dangling = tmp.path() / "dangling";
  fs::create_symlink(tmp.path() / "elsewhere" / "new.txt", dangling);
  ASSERT_TRUE(AtomicWriteText(dangling, "made"));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(Read(tmp.path() / "elsewhere" / "new.txt"), "made");

  fs::path loop = tmp.path() / "loop";
  // The link points at itself, so resolving it never reaches a file; the write must report that
  // and leave the link in place.
  fs::create_symlink("loop", loop);
  auto looped = AtomicWriteText(loop, "x");
  ASSERT_FALSE(looped);
  EXPECT_THAT(looped.error().message(), HasSubstr("too many levels of symbolic links"));
  EXPECT_TRUE(fs::is_symlink(loop));
}

TEST(AtomicWriteTextTest, FailuresLeaveNoTempFileAndOldContent) {
  ScratchDir tmp;
  // Renaming a file onto a folder that has content fails.
  fs::path occupied = tmp.path() / "occupied";
  WriteFile(occupied / "keep.txt", "keep");
  auto renamed = AtomicWriteText(occupied, "x");
  ASSERT_FALSE(renamed);
  // Only the start is compared, because the temporary file's name that follows differs from run to
  // run.
  EXPECT_THAT(renamed.error().message(), StartsWith("rename temp: rename " + tmp.path().string()));
  EXPECT_THAT(Leftovers(tmp.path()), ::testing::IsEmpty());
  EXPECT_EQ(Read(occupied / "keep.txt"), "keep");

  // A parent that is a file.
  WriteFile(tmp.path() / "plain", "p");
  auto mkdir = AtomicWriteText(tmp.path() / "plain" / "x.json", "x");
  ASSERT_FALSE(mkdir);
  EXPECT_EQ(mkdir.error().message(),
            "mkdir " + (tmp.path() / "plain").string() + ": not a directory");
}

TEST(AtomicWriteJSONTest, IndentedEscapedWithLineFeed) {
  ScratchDir tmp;
  fs::path file = tmp.path() / "v.json";
  nlohmann::json v = {{"b", "<a & b>\u2028é"}, {"a", nlohmann::json::array()}};
  ASSERT_TRUE(AtomicWriteJSON(file, v));
  // The keys come out sorted, "a" before "b", although they were given the other way round. The
  // characters <, >, & and U+2028 are escaped, while é stays as UTF-8.
  EXPECT_EQ(Read(file), "{\n  \"a\": [],\n  \"b\": \"\\u003ca \\u0026 b\\u003e\\u2028é\"\n}\n");

  // The JSON library by itself would dump NaN as null, so the error shows that the value is
  // checked before writing.
  auto bad = AtomicWriteJSON(file, nlohmann::ordered_json{{"x", std::nan("")}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("marshal json: "));
  EXPECT_THAT(Read(file), StartsWith("{\n  \"a\""));  // untouched
}

TEST(CopyFileTest, CopiesBytesAndMode) {
  ScratchDir tmp;
  fs::path src = tmp.path() / "run.sh";
  // The explicit length keeps the zero byte and what follows it: 10 bytes for the first line, 1
  // for the zero, 6 for "binary". Without it the string would end at the zero.
  WriteFile(src, std::string("#!/bin/sh\n\0binary", 17));
  fs::permissions(src, fs::perms(0750));
  fs::path dst = tmp.path() / "out.sh";
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(Read(dst), Read(src));
  EXPECT_EQ(Mode(dst), 0750u);

  // Onto itself (also through a link): the content survives.
  fs::create_symlink(src, tmp.path() / "alias");
  // The alias leads back to the source, so opening the destination with truncation before reading
  // would empty the only copy.
  ASSERT_TRUE(CopyFile(src, tmp.path() / "alias"));
  EXPECT_EQ(Read(src), std::string("#!/bin/sh\n\0binary", 17));

  auto missing = CopyFile(tmp.path() / "nope", dst);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (tmp.path() / "nope").string() + ": no such file or directory");
  // Unlike AtomicWriteText, CopyFile does not make the missing parent folder.
  auto blocked = CopyFile(src, tmp.path() / "no-such-dir" / "x");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), StartsWith("create " + tmp.path().string()));
}

// A skill folder with a nested folder, a link to a folder and a link to a file.
fs::path SkillTree(const fs::path& root) {
  // Both links are relative, so their texts also work inside a copy of the folder. The 0640 mode
  // on the guide lets a test tell a copied mode from a default one.
  fs::path src = root / "skill";
  WriteFile(src / "SKILL.md", "# skill");
  WriteFile(src / "docs" / "guide.md", "guide");
  fs::permissions(src / "docs" / "guide.md", fs::perms(0640));
  fs::create_symlink("docs", src / "docs-link");
  fs::create_symlink("SKILL.md", src / "readme-link");
  return src;
}

TEST(CopyDirTest, RecreatesLinks) {
  ScratchDir tmp;
  fs::path src = SkillTree(tmp.path());
  fs::path dst = tmp.path() / "out" / "skill";
  ASSERT_TRUE(CopyDir(src, dst));
  EXPECT_EQ(Read(dst / "SKILL.md"), "# skill");
  EXPECT_EQ(Read(dst / "docs" / "guide.md"), "guide");
  EXPECT_EQ(Mode(dst / "docs" / "guide.md"), 0640u);
  ASSERT_TRUE(fs::is_symlink(dst / "docs-link"));
  // The link text itself is compared: a link rewritten to an absolute path would still open the
  // right folder but point back into the source.
  EXPECT_EQ(fs::read_symlink(dst / "docs-link"), "docs");
  ASSERT_TRUE(fs::is_symlink(dst / "readme-link"));
  EXPECT_EQ(fs::read_symlink(dst / "readme-link"), "SKILL.md");
}

TEST(CopyDirTest, CopiesContentWhereLinksCannotBeMade) {
  struct Case {
    int err;
    bool copied;  // false: the copy fails with the link error
  };
  // The first three errors say that links cannot be made here, so content is copied in their
  // place. EIO is a real fault and must reach the caller.
  for (Case c : {Case{EPERM, true}, Case{EROFS, true}, Case{ENOTSUP, true}, Case{EIO, false}}) {
    SCOPED_TRACE(c.err);
    ScratchDir tmp;
    fs::path src = SkillTree(tmp.path());
    fs::path dst = tmp.path() / "out";
    testsupport::FailingLinks no_links(c.err);
    auto st = CopyDir(src, dst, no_links);
    if (!c.copied) {
      ASSERT_FALSE(st);
      // Making readme-link would fail as well, so this expectation relies on docs-link being
      // handled first.
      EXPECT_THAT(st.error().message(),
                  StartsWith("symlink docs " + (dst / "docs-link").string() + ": "));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(fs::is_symlink(dst / "docs-link"));
    // The folder behind the link is copied in full, so the guide now exists twice in the
    // destination.
    EXPECT_EQ(Read(dst / "docs-link" / "guide.md"), "guide");
    EXPECT_FALSE(fs::is_symlink(dst / "readme-link"));
    EXPECT_EQ(Read(dst / "readme-link"), "# skill");
  }
}

TEST(CopyDirTest, LinkBackUpTheTreeIsNotCopiedForever) {
  ScratchDir tmp;
  fs::path src = tmp.path() / "skill";
  WriteFile(src / "SKILL.md", "x");
  // The link leads to the parent, which holds both the skill folder and the output. Copying
  // content in place of the link would descend through skill/up/skill/up without end.
  fs::create_symlink("..", src / "up");
  testsupport::FailingLinks no_links(EPERM);
  auto st = CopyDir(src, tmp.path() / "out", no_links);
  ASSERT_FALSE(st);
  // The original link error comes back, not one about path length or depth.
  EXPECT_THAT(st.error().message(), HasSubstr("operation not permitted"));
}

TEST(CreateSymlinkTest, ReplacesWhatIsThereWithoutFollowingIt) {
  ScratchDir tmp;
  fs::path target = tmp.path() / "store" / "skill";
  WriteFile(target / "SKILL.md", "keep");
  fs::path link = tmp.path() / "agent" / "skills" / "skill";

  ASSERT_TRUE(CreateSymlink(target, link));  // parent folders made
  EXPECT_EQ(fs::read_symlink(link), target);
  // The new target does not exist, which is accepted: a link may dangle.
  ASSERT_TRUE(CreateSymlink(tmp.path() / "other", link));  // an old link goes, its target stays
  EXPECT_EQ(fs::read_symlink(link), tmp.path() / "other");
  EXPECT_EQ(Read(target / "SKILL.md"), "keep");

  fs::path copied = tmp.path() / "agent" / "skills" / "copied";
  WriteFile(copied / "SKILL.md", "old copy");
  ASSERT_TRUE(CreateSymlink(target, copied));  // a folder is replaced by the link
  EXPECT_TRUE(fs::is_symlink(copied));

  // None of these ends in a name of its own: "a/.." means the folder that holds a. Since
  // CreateSymlink removes what is at the path, accepting one could delete a whole working folder
  // or the root.
  for (const char* bad : {"", ".", "/", "a/.."}) {
    auto st = CreateSymlink(target, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().message(), HasSubstr("refusing to replace")) << bad;
  }

  testsupport::FailingLinks no_links(EPERM);
  auto st = CreateSymlink(target, link, no_links);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "symlink " + link.string() + " -> " + target.string() + ": operation not permitted");
  // The check works on the error CreateSymlink returns, so a caller can tell "links cannot be made
  // here" from other failures such as an existing file.
  EXPECT_TRUE(SymlinkUnsupported(st.error()));
  EXPECT_FALSE(SymlinkUnsupported(Error("symlink a -> b: file exists")));
}

TEST(CopyTest, NamedPipesAreRefusedWithoutWaitingOnThem) {
  ScratchDir tmp;
  fs::path src = tmp.path() / "res";
  WriteFile(src / "a.txt", "a");
  fs::path fifo = src / "zz-pipe";
  // Opening a pipe to read waits until someone opens it to write, and nobody does here, so a copy
  // that opened it normally would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::function<Status()> copy;
  } cases[] = {
      {"folder", [&] { return CopyDir(src, tmp.path() / "out"); }},
      {"file", [&] { return CopyFile(fifo, tmp.path() / "pipe-copy"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both entry points run under the watchdog: the folder copy meets the pipe as an entry, the
    // file copy gets it as its source.
    Status copied = WithPipeWatchdog(fifo, c.copy);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(),
              "copy " + fifo.string() +
                  ": not a regular file, folder or link (a named pipe, socket or device), "
                  "refusing to copy it");
  }
  // The refusal must leave no empty destination file behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "pipe-copy"));
}

TEST(TempPathTest, NamedAfterThisProcess) {
  ScratchDir tmp;
  fs::path first = TempPath(tmp.path());
  fs::path second = TempPath(tmp.path());
  EXPECT_EQ(first.parent_path(), tmp.path());
  // The process id in the name is what lets RemoveStaleTemps decide later whether the owner still
  // runs.
  EXPECT_THAT(first.filename().string(),
              StartsWith(std::string(kTempPrefix) + std::to_string(::getpid()) + "-"));
  EXPECT_NE(first, second);
  auto dir = MakeTempDir(tmp.path());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_THAT(dir->filename().string(), StartsWith(kTempPrefix));
}

TEST(RemoveStaleTempsTest, OnlyTemporariesOfEndedOrOldRunsGo) {
  ScratchDir tmp;
  const std::string dead = std::to_string(testsupport::DeadProcessId());
  // The parent process outlives this test, so its id belongs to a running process other than ours.
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  // An item goes when its name is the prefix, a process id, a dash and more, and either that
  // process has ended or the item is old. So a fresh file of the live parent stays, while one two
  // days old goes. The last four names break the pattern, so even great age does not remove them.
  struct Case {
    std::string name;
    bool folder, old, removed;
  } cases[] = {
      {kTempPrefix + dead + "-1", false, false, true},
      {kTempPrefix + dead + "-2", true, false, true},  // an unpack or copy in progress
      {kTempPrefix + live + "-1", false, false, false},
      {kTempPrefix + self + "-1", false, false, false},
      {kTempPrefix + live + "-2", false, true, true},  // its id may be someone else's by now
      // Not ours, whatever they look like.
      {".tmp-" + dead, false, true, false},
      {kTempPrefix + std::string("x-1"), false, true, false},
      {kTempPrefix + dead, false, true, false},
      {"notes-" + dead + ".txt", false, true, false},
  };
  for (const Case& c : cases) {
    fs::path p = tmp.path() / c.name;
    if (c.folder) {
      WriteFile(p / "inside" / "file", "x");
    } else {
      WriteFile(p, "x");
    }
    if (c.old) {
      // Both the access and the modification time are set, and only after the content is written,
      // since writing would make the file new again.
      struct timeval two_days_ago[2] = {{::time(nullptr) - 2 * 24 * 3600, 0},
                                        {::time(nullptr) - 2 * 24 * 3600, 0}};
      ASSERT_EQ(::utimes(p.c_str(), two_days_ago), 0);
    }
  }
  RemoveStaleTemps(tmp.path());
  for (const Case& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp.path() / c.name)), !c.removed) << c.name;
}

TEST(PrivateFileTest, LinksAtThePathAreReplacedNeverFollowed) {
  ScratchDir tmp;
  fs::path victim = tmp.path() / "victim.txt";
  WriteFile(victim, "precious\n");
  fs::path file = tmp.path() / "private" / "secret.json";
  fs::create_directories(file.parent_path());
  fs::create_symlink(victim, file);

  // Reading must fail too: following the link would return the victim's content as if it were the
  // private file's.
  auto read = ReadPrivateFileIfExists(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "open " + file.string() + ": a symbolic link, not followed for a private file");

  // With no umask to trim it, a file created with a wider mode would show that mode below instead
  // of 0600.
  mode_t old_mask = ::umask(0);  // the mode must not depend on the caller's umask
  auto written = AtomicWritePrivate(file, "secret");
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().message();
  // The write replaced the link itself, so the file it pointed to keeps its content. This is the
  // reverse of AtomicWriteText, which writes through links.
  EXPECT_EQ(Read(victim), "precious\n");
  ASSERT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(Mode(file), 0600u);
  auto again = ReadPrivateFileIfExists(file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->value_or(""), "secret");
  EXPECT_THAT(Leftovers(file.parent_path()), ::testing::IsEmpty());

  auto missing = ReadPrivateFileIfExists(tmp.path() / "none");
  ASSERT_TRUE(missing);
  // A missing file is a success holding no value, so callers can tell it from a refused or failed
  // read.
  EXPECT_FALSE(*missing);
}

TEST(CopyDirTest, LeavesOutTheSkippedNamesAtAnyDepth) {
  ScratchDir tmp;
  fs::path src = tmp.path() / "plugin";
  WriteFile(src / "core" / "engine.py", "x");
  WriteFile(src / ".git" / "HEAD", "ref");
  WriteFile(src / "core" / "node_modules" / "m.js", "x");
  WriteFile(src / "core" / ".DS_Store", "x");
  // Unwanted names sit both at the top (.git) and one level down (node_modules, .DS_Store), so
  // filtering only the top level would fail. The real link maker is passed just to reach the last
  // parameter.
  ASSERT_TRUE(CopyDir(src, tmp.path() / "out", platform::SystemLinks(), kUnpackagedNames));
  EXPECT_EQ(testsupport::ListTree(tmp.path() / "out"),
            (std::vector<std::string>{"core/", "core/engine.py"}));
}

TEST(SameTreeTest, ComparesNamesKindsBytesAndLinkTexts) {
  ScratchDir tmp;
  fs::path a = tmp.path() / "a";
  WriteFile(a / "SKILL.md", "skill");
  WriteFile(a / "scripts" / "run.sh", "echo");
  fs::create_symlink("scripts/run.sh", a / "run");
  // Each case makes one change to a fresh copy. The edited byte keeps the length the same, "skill"
  // against "skilL", so comparing sizes alone would miss it.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool same;
  } cases[] = {
      {"copy", [](const fs::path&) {}, true},
      {"edited byte", [](const fs::path& b) { WriteFile(b / "SKILL.md", "skilL"); }, false},
      {"extra file", [](const fs::path& b) { WriteFile(b / "notes.md", ""); }, false},
      {"missing folder", [](const fs::path& b) { fs::remove_all(b / "scripts"); }, false},
      {"link retargeted",
       [](const fs::path& b) {
         fs::remove(b / "run");
         fs::create_symlink("SKILL.md", b / "run");
       },
       false},
      {"file for a link",
       [](const fs::path& b) {
         fs::remove(b / "run");
         // The file holds the same bytes the link led to, so only the kind of entry differs; a
         // comparison that followed links would call the trees equal.
         WriteFile(b / "run", "echo");
       },
       false},
  };
  for (const Case& c : cases) {
    fs::path b = tmp.path() / c.name;
    // A new copy for each case keeps one change from adding to the next.
    ASSERT_TRUE(CopyDir(a, b));
    c.change(b);
    EXPECT_EQ(SameTree(a, b), c.same) << c.name;
  }
  // A missing tree counts as different rather than as an error.
  EXPECT_FALSE(SameTree(a, tmp.path() / "nowhere"));
}

}  // namespace
}  // namespace hivekit::fsx
