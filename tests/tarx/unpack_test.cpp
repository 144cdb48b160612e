/*
 * Unpacks zip and gzipped tar archives and checks which are refused and with what message, where
 * the size and count limits fall, which modes extracted files get, and how entry names join the
 * target folder. Archives are built in memory, so a header can declare a size its body does not
 * have, and are unpacked into a ScratchDir whose tree is then listed. The state of the archive
 * library is read during static initialization, because a test that unpacks loads it for the whole
 * process.
 */
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/archive_builder.hpp"
#include "support/resource_fixture.hpp"
#include "tarx/internal.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::tarx {
namespace {

namespace fs = std::filesystem;
using testsupport::Gzip;
using testsupport::ListTree;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::Tar;
using testsupport::TarDir;
using testsupport::TarEntry;
using testsupport::TarFile;
using testsupport::TarLink;
using testsupport::Zip;
using testsupport::ZipDir;
using testsupport::ZipEntry;
using testsupport::ZipFile;
using testsupport::ZipSymlink;

// Taken before any test runs: linking tarx must not load the archive library.
const bool kArchiveLoadedAtStart = dlopen("libarchive.so.13", RTLD_LAZY | RTLD_NOLOAD) != nullptr;

std::vector<TarEntry> Repeat(TarEntry entry, int n) { return std::vector<TarEntry>(n, entry); }
std::vector<ZipEntry> Repeat(ZipEntry entry, int n) { return std::vector<ZipEntry>(n, entry); }

// The target is a subfolder of the scratch folder, so an entry such as ../evil that got through
// would land beside it, where the listing of the scratch folder shows it.
TEST(UnpackTest, RefusesHostileArchivesWithoutWritingOutsideTheTarget) {
  struct Case {
    std::string label;
    std::string archive;
    std::string message;      // "{T}" stands for the target folder; empty: any refusal
    std::string absent = "";  // an entry the refusal must come before
    bool prefix = false;      // `message` is how it begins (the rest is the reader's)
  };
  // Path refusals say "tar" for zip entries too, while link and entry count refusals name the real
  // format. A link is refused even when it points at a file in the same archive. The limits are
  // passed by one: 20001 entries against 20000, and 209715201 bytes against 200 * 1024 * 1024 =
  // 209715200. The short tar is cut after its 512-byte header and 10 of the 100 declared bytes,
  // which gives the 10 and 100 in its message.
  const Case cases[] = {
      {"tar parent", Gzip(Tar({TarFile("../evil", "x")})),
       "tar 条目 \"../evil\" 越过解压目录,拒绝解压(路径穿越)"},
      {"tar nested parent", Gzip(Tar({TarFile("a/../../evil", "x")})),
       "tar 条目 \"a/../../evil\" 越过解压目录,拒绝解压(路径穿越)"},
      {"tar absolute", Gzip(Tar({TarFile("/etc/x", "x")})),
       "tar 含绝对路径条目 \"/etc/x\",拒绝解压"},
      {"zip parent", Zip({ZipFile("ok.txt", "fine"), ZipFile("../evil", "x")}),
       "tar 条目 \"../evil\" 越过解压目录,拒绝解压(路径穿越)"},
      {"zip absolute", Zip({ZipFile("/tmp/evil", "x")}),
       "tar 含绝对路径条目 \"/tmp/evil\",拒绝解压"},
      {"tar symlink inside", Gzip(Tar({TarFile("a.txt", "x"), TarLink("l", "a.txt")})),
       "tar 含链接条目 \"l\",拒绝解压(安全)", "l"},
      {"tar hard link", Gzip(Tar({TarFile("a.txt", "x"), TarLink("h", "a.txt", '1')})),
       "tar 含链接条目 \"h\",拒绝解压(安全)", "h"},
      {"zip symlink", Zip({ZipSymlink("l", "/etc/passwd")}), "zip 含链接条目 \"l\",拒绝解压(安全)",
       "l"},
      {"tar 20001 entries", Gzip(Tar(Repeat(TarDir("d/"), 20001))),
       "tar 条目数超限 (>20000),疑似压缩炸弹"},
      {"zip 20001 entries", Zip(Repeat(ZipDir("d/"), 20001)),
       "zip 条目数超限 (>20000),疑似压缩炸弹"},
      // Headers only: the refusal must come before any of the body is wanted.
      {"zip file over 200 MiB", Zip({ZipFile("big.bin", "").Declared(209715201)}),
       "单文件 big.bin 超限 (209715201 > 209715200)", "big.bin"},
      {"tar file over 200 MiB", Gzip(Tar({TarFile("big.bin", "").Declared(209715201)}, false)),
       "单文件 big.bin 超限 (209715201 > 209715200)", "big.bin"},
      {"tar short body",
       Gzip(Tar({TarFile("s.txt", std::string(100, 's'))}, false).substr(0, 512 + 10)),
       "文件 {T}/s.txt 实际写入 10 字节,与头部声明 100 不符"},
      {"zip unknown method", Zip({ZipFile("x.txt", "hello").Method(99)}),
       "open zip entry x.txt: ", "x.txt", true},
      {"unknown format", "just text", "未知包格式(既非 zip 也非 tar.gz)"},
      {"gzip signature only", std::string("\x1f\x8b", 2), ""},
      {"zip signature only", std::string("PK\x03\x04", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir tmp;
    const fs::path target = tmp.path() / "target";
    auto r = UnpackBytes(c.archive, target);
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      std::string want = c.message;
      if (auto at = want.find("{T}"); at != std::string::npos) want.replace(at, 3, target.string());
      if (c.prefix) {
        EXPECT_THAT(r.error().message(), ::testing::StartsWith(want));
      } else {
        EXPECT_EQ(r.error().message(), want);
      }
    }
    // An empty listing passes as well, so a refusal may come before the target folder is made.
    EXPECT_THAT(ListTree(tmp.path()), ::testing::Each(::testing::StartsWith("target")));
    if (!c.absent.empty()) {
      // symlink_status looks at the entry itself; a plain exists would follow a link and report a
      // dangling one as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target / c.absent)));
    }
  }
}

TEST(UnpackTest, StopsAtTheTotalSizeLimitKeepingEarlierFiles) {
  ScratchDir tmp;
  // Files of 10 bytes just meet the per-file limit. The running total goes 10, 20, 30, so the
  // third file passes 25 and is refused while a and b stay.
  internal::Limits limits{.MaxEntries = 100, .MaxFileSize = 10, .MaxTotalSize = 25};
  std::string ten(10, 'x');
  for (const std::string& archive :
       {Gzip(Tar({TarFile("a", ten), TarFile("b", ten), TarFile("c", ten)})),
        Zip({ZipFile("a", ten), ZipFile("b", ten), ZipFile("c", ten)})}) {
    // Without this, a and b left by the tar round would satisfy the listing for the zip.
    fs::remove_all(tmp.path() / "t");
    auto r = internal::UnpackBytes(archive, tmp.path() / "t", limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "解压总体积超限 (>25),疑似压缩炸弹");
    EXPECT_THAT(ListTree(tmp.path() / "t"), ::testing::ElementsAre("a", "b"));
  }
}

// Of an entry's mode only the execute bits survive: scripts and hooks still
// run, but the archive never chooses who may write a file or that it runs as
// its owner.
TEST(UnpackTest, ExtractsWhatIsSafeKeepingOnlyExecuteBits) {
  // The umask can strip bits from newly created files; fixing it keeps the expected modes the same
  // wherever the tests run.
  const mode_t old_umask = umask(022);
  ScratchDir tmp;
  const std::string chinese = "技能/说明.md";
  // a/../b.txt lands as b.txt and leaves no folder a. Type '3' is a character device: it is
  // missing from the expected listing, yet unpacking succeeds, so it is skipped and not refused as
  // links are.
  std::vector<TarEntry> tar = {TarDir("skills/").Mode(0700),
                               TarFile("a/../b.txt", "b").Mode(0600),
                               TarFile("bin/run.sh", "#!/bin/sh\n").Mode(0755),
                               TarFile("bin/su", "#!/bin/sh\n").Mode(07777),
                               testsupport::TarOf('3', "dev"),
                               TarFile("./skills/x.md", "x").Mode(0666),
                               TarFile(chinese, "中文").PaxName()};
  // These modes include the file type bits: 040000 marks a folder and 0100000 a regular file.
  std::vector<ZipEntry> zip = {ZipDir("skills/").Mode(040700),
                               ZipFile("a/../b.txt", "b").Mode(0100600),
                               ZipFile("bin/run.sh", "#!/bin/sh\n").Mode(0100755),
                               ZipFile("bin/su", "#!/bin/sh\n").Mode(0107777),
                               ZipFile("skills/x.md", "x").Mode(0100666),
                               ZipFile(chinese, "中文")};
  for (const std::string& archive : {Gzip(Tar(tar)), Zip(zip)}) {
    const fs::path t = tmp.path() / (archive[0] == 'P' ? "zip" : "tgz");
    ASSERT_TRUE(UnpackBytes(archive, t)) << UnpackBytes(archive, t).error().message();
    EXPECT_THAT(ListTree(t), ::testing::ElementsAre("b.txt", "bin/", "bin/run.sh", "bin/su",
                                                    "skills/", "skills/x.md", "技能/", chinese));
    EXPECT_EQ(ReadFile(t / chinese), "中文");
    // Files end up as 0644, or 0755 when executable: 0600 gains read bits, 0666 loses group and
    // other write, and 07777 loses setuid, setgid and sticky too.
    for (const auto& [file, mode] : {std::pair{"b.txt", 0644}, std::pair{"bin/run.sh", 0755},
                                     std::pair{"bin/su", 0755}, std::pair{"skills/x.md", 0644}})
      EXPECT_EQ(fs::status(t / file).permissions(), fs::perms(mode)) << file;
    EXPECT_EQ(fs::status(t / "skills").permissions(), fs::perms(0755));
  }
  umask(old_umask);
}

TEST(UnpackTest, ReplacesSameNamedFilesAndKeepsOthers) {
  ScratchDir tmp;
  fs::create_directories(tmp.path() / "t");
  std::ofstream(tmp.path() / "t/keep.txt") << "old";
  // Longer than the new text on purpose: writing over it without truncating would leave "newuch
  // longer old content".
  std::ofstream(tmp.path() / "t/a.txt") << "a much longer old content";
  std::istringstream in(Zip({ZipFile("a.txt", "new")}));
  ASSERT_TRUE(Unpack(in, tmp.path() / "t"));
  EXPECT_EQ(ReadFile(tmp.path() / "t/a.txt"), "new");
  EXPECT_EQ(ReadFile(tmp.path() / "t/keep.txt"), "old");
}

TEST(UnpackTest, ReadsArchivesFromStreamsAndFiles) {
  ScratchDir tmp;
  const fs::path zip = tmp.path() / "pkg.zip";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // UnpackFile opens it.
  std::ofstream(zip, std::ios::binary) << Zip({ZipFile("skills/a.md", "from a file")});
  ASSERT_TRUE(UnpackFile(zip, tmp.path() / "mapped"));
  EXPECT_EQ(ReadFile(tmp.path() / "mapped/skills/a.md"), "from a file");
  std::ifstream in(zip, std::ios::binary);
  ASSERT_TRUE(Unpack(in, tmp.path() / "streamed"));
  EXPECT_EQ(ReadFile(tmp.path() / "streamed/skills/a.md"), "from a file");

  auto missing = UnpackFile(tmp.path() / "none.zip", tmp.path() / "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读取包内容: open " + (tmp.path() / "none.zip").string() +
                                           ": no such file or directory");
}

TEST(UnpackTest, AcceptsExactlyTheEntryLimit) {
  ScratchDir tmp;
  EXPECT_TRUE(UnpackBytes(Zip(Repeat(ZipDir("d/"), 20000)), tmp.path()));
}

TEST(UnpackTest, LoadsTheArchiveLibraryOnlyWhenAnArchiveIsRead) {
  // Reads the value saved at start-up, since an earlier test in the same process may have loaded
  // the library by now. RTLD_NOLOAD only asks whether it is resident.
  EXPECT_FALSE(kArchiveLoadedAtStart);
  ScratchDir tmp;
  ASSERT_TRUE(UnpackBytes(Zip({ZipFile("a", "b")}), tmp.path()));
  EXPECT_NE(dlopen("libarchive.so.13", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(SafeJoinTest, KeepsNamesInsideTheTarget) {
  struct Case {
    std::string name;
    std::string joined;  // empty: refused with `message`
    std::string message;
  };
  // Empty and "." parts vanish, and ".." may climb back to the target but not above it:
  // a/../../t2/x goes one deep, back to zero, then out. Its result would be /t2/x, which a bare
  // text comparison with the prefix /t would accept. A name like ..x is an ordinary one.
  const Case cases[] = {
      {"a/b", "/t/a/b", ""},
      {"a//./b/", "/t/a/b", ""},
      {"a/../b", "/t/b", ""},
      {".", "/t", ""},
      {"..x/y", "/t/..x/y", ""},
      {"", "", "tar 条目名为空"},
      {"..", "", "tar 条目 \"..\" 越过解压目录,拒绝解压(路径穿越)"},
      {"a/../../t2/x", "", "tar 条目 \"a/../../t2/x\" 越过解压目录,拒绝解压(路径穿越)"},
      {"//x", "", "tar 含绝对路径条目 \"//x\",拒绝解压"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = internal::SafeJoin("/t", c.name);
    if (c.joined.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.joined);
    }
  }
}

}  // namespace
}  // namespace hivekit::tarx
