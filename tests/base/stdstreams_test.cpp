#include "base/stdstreams.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/resource_fixture.hpp"

namespace hivekit {
namespace {

// Both streams into one file, as `cmd >log 2>&1` does: standard output is
// then fully buffered, yet what was printed first must come first.
TEST(StdStreamsTest, ErrorsFollowWhatWasPrintedBeforeThem) {
  testsupport::ScratchDir dir;
  const std::string log = (dir.path() / "log").string();
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (std::freopen(log.c_str(), "w", stdout) == nullptr || dup2(fileno(stdout), 2) < 0) _exit(2);
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    StdoutStream() << "result\n";
    std::printf("printf\n");
    StderrStream() << "error\n";
    StdoutStream() << "after\n" << std::flush;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "result\nprintf\nerror\nafter\n");
}

}  // namespace
}  // namespace hivekit
