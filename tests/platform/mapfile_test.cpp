/*
 * Checks reading whole files, through MappedFile, which offers the contents as a view, and through
 * ReadWholeFile, which returns them. The fixture gives each test a scratch folder and a helper
 * that fills files in it. The tests cover contents of several sizes, the system reason behind a
 * failure, and the refusal of anything but a regular file.
 */
#include "platform/mapfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/syserror.hpp"

namespace hivekit::platform {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs running side by side out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("hk-map-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  fs::path dir_;
};

TEST_F(MappedFileTest, SeesSmallAndLargeFilesWhole) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{5}, std::size_t{64 * 1024}, std::size_t{300 * 1024 + 7}}) {
    std::string text(size, 'x');
    // Puts a changing letter at the start of each 4096-byte block: 'a' at 0, 'o' at 4096 (4096 %
    // 26 is 14), 'c' at 8192. A block that is missing or out of place then shows up in the
    // comparison.
    for (std::size_t i = 0; i < size; i += 4096) text[i] = static_cast<char>('a' + i % 26);
    auto file = MappedFile::Open(Write("f" + std::to_string(size), text));
    ASSERT_TRUE(file) << file.error().message();
    // Moving keeps the view pointing at the contents, mapped or read.
    MappedFile moved = std::move(*file);
    EXPECT_EQ(moved.View(), text) << size;
  }
}

TEST_F(MappedFileTest, ReportsTheSystemReason) {
  auto missing = MappedFile::Open(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().message(), "no such file or directory");
  auto dir = MappedFile::Open(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(ErrnoOf(dir.error()), EISDIR);
}

// Nothing in a project or home folder may hold a read: a named pipe or a
// device is refused at once, and every whole-file read goes through the same gate.
TEST_F(MappedFileTest, OnlyRegularFilesAreReadAndNothingWaits) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& odd : {fifo, fs::path("/dev/null")}) {
    SCOPED_TRACE(odd);
    auto read = ReadWholeFile(odd);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "not a regular file");
    auto mapped = MappedFile::Open(odd);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message(), "not a regular file");
  }
  fs::create_symlink(fifo, dir_ / "to-fifo");
  // The link is followed here and refused because of the pipe behind it; with kOpenNoFollow the
  // link itself is the reason, hence ELOOP.
  EXPECT_FALSE(ReadWholeFile(dir_ / "to-fifo"));
  EXPECT_EQ(ErrnoOf(ReadWholeFile(dir_ / "to-fifo", kOpenNoFollow).error()), ELOOP);
  EXPECT_EQ(ErrnoOf(ReadWholeFile(dir_).error()), EISDIR);
  EXPECT_EQ(ReadWholeFile(Write("plain", "text")), "text");
}

}  // namespace
}  // namespace hivekit::platform
