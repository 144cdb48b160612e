// Shell completion as a shell meets it: the bash script loaded into a real
// bash and its function called the way bash calls it, and each script typed
// into its real shell on a terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/installed_state.hpp"
#include "support/pty_shell.hpp"

namespace hivekit::e2e {
namespace {

using Args = std::vector<std::string>;

class CompletionTest : public InstalledTest {
 protected:
  void WriteLocks() {
    ojson skill = LockEntry("skill", {Installation("claude-code")});
    WriteFile(UserLock(), LockText({{"beta", skill}, {"alpha", skill}}));
    WriteFile(ProjectLock(), LockText({{"proj-one", skill}}));
  }

  // Runs `script` in bash with the sandbox's environment; $HK is the built hivekit.
  testing::ProcessResult Bash(const std::string& script) {
    std::vector<std::string> env{"HOME=" + home().string(), "NO_COLOR=", "HIVEKIT_NO_UPDATE=1",
                                 "PATH=/usr/local/bin:/usr/bin:/bin",
                                 std::string("HK=") + std::getenv("HIVEKIT_BINARY")};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    return testing::RunProcess("/bin/bash", {"-c", script}, env, std::chrono::seconds(60));
  }
};

TEST_F(CompletionTest, BashCompletesCommandsOptionsAgentsAndInstalledNames) {
  WriteLocks();
  struct Case {
    std::string words;  // COMP_WORDS after the program, as bash splits them
    std::string reply;  // COMPREPLY joined by ","
  };
  const Case cases[] = {
      {"remove ''", "beta,alpha"},
      {"--scope project disable ''", "proj-one"},
      {"re", "remove"},
      {"add -",
       "--type,--force,--plugin,--mcp,--url,--env,--header,--json,-y,--yes,-a,--agent,--scope,"
       "--verbose"},
      {"add --type p", "plugin"},
      {"-a cl", "claude-code,cline"},
      {"add --agent=cod", "--agent=codex"},
      // bash breaks "--scope=pro" at "=": the reply replaces only the last piece.
      {"--scope = pro", "project"},
      {"list --scope =", "user,project"},
  };
  std::string script =
      "source <(\"$HK\" completion bash) || exit 9\n"
      "complete -p hivekit\n"
      "fn=$(complete -p hivekit | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n"
      "ask() { COMP_WORDS=(\"$HK\" \"$@\"); COMP_CWORD=$#; COMPREPLY=(); \"$fn\";"
      " (IFS=,; echo \"${COMPREPLY[*]}\"); }\n";
  std::string want = "complete -o default -F _hivekit hivekit\n";
  for (const Case& c : cases) {
    script += "ask " + c.words + "\n";
    want += c.reply + "\n";
  }
  auto r = Bash(script);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, want);
  EXPECT_EQ(r.Err, "");
}

// A lock file is anyone's text: whatever a name holds, each shell inserts it
// as one word, quoted for where the cursor is (after a quote the user opened,
// for that quote), and nothing in it runs; a name with a control character in
// it is never offered.
TEST_F(CompletionTest, EveryShellInsertsAnInstalledNameAsOneWordAndRunsNothing) {
  const fs::path ran = home() / "ran";
  const std::string command = "$(touch " + ran.string() + ")";
  ojson skill = LockEntry("skill", {Installation("claude-code")});
  WriteFile(UserLock(), LockText({{"my name", skill},
                                  {"it's", skill},
                                  {command, skill},
                                  {"dq\"x", skill},
                                  {"bad\x1b]0;x\x07name", skill}}));
  // "hivekit" on PATH completes as the built one does and shows the words of
  // any other command line it is given.
  const fs::path bin = home() / "bin";
  WriteFile(bin / "hivekit",
            "#!/bin/sh\ncase $1 in __complete|completion) exec \"$HK\" \"$@\";; esac\n"
            "printf '<w>%s</w>\\n' \"$@\"\necho =end=\n");
  fs::permissions(bin / "hivekit", fs::perms::owner_all);

  struct Case {
    std::string typed;  // before Tab
    std::string word;   // what the command then gets
  };
  const Case cases[] = {
      {"my", "my name"},  {"my\\ n", "my name"}, {"'my", "my name"}, {"\"my", "my name"},
      {"it", "it's"},     {"'it", "it's"},       {"\"it", "it's"},   {"\\$", command},
      {"\"\\$", command}, {"dq", "dq\"x"},       {"'dq", "dq\"x"},   {"\"dq", "dq\"x"},
      {"ba", "ba"},
  };
  struct Shell {
    std::string program;
    std::vector<std::string> args;
    std::string setup;
  };
  const Shell shells[] = {
      {"/bin/bash", {"--norc", "--noprofile", "-i"}, "source <(hivekit completion bash)"},
      {"/usr/bin/zsh",
       {"-f", "-i"},
       "autoload -Uz compinit && compinit -D && source <(hivekit completion zsh)"},
      {"/usr/bin/fish", {"--no-config", "-i"}, "hivekit completion fish | source"},
  };
  std::vector<std::string> env{"HOME=" + home().string(),
                               "TERM=xterm",
                               "NO_COLOR=",
                               "HIVEKIT_NO_UPDATE=1",
                               "PATH=" + bin.string() + ":/usr/bin:/bin",
                               std::string("HK=") + std::getenv("HIVEKIT_BINARY")};
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);

  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.program);
    ASSERT_TRUE(fs::exists(shell.program)) << "scripts/setup installs it";
    testing::PtyShell sh(shell.program, shell.args, env);
    ASSERT_TRUE(sh.Started());
    std::string shown;
    sh.Type(shell.setup + "; echo @rea''dy@\n");
    ASSERT_TRUE(sh.ReadUntil("@ready@", shown)) << shown;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed);
      sh.Type("hivekit remove " + c.typed + "\t\n");
      ASSERT_TRUE(sh.ReadUntil("=end=", shown)) << shown;
      std::vector<std::string> words;
      for (size_t at = 0; (at = shown.find("<w>", at)) != std::string::npos;) {
        size_t end = shown.find("</w>", at);
        words.push_back(shown.substr(at + 3, end - at - 3));
        at = end;
      }
      EXPECT_EQ(words, (std::vector<std::string>{"remove", c.word})) << shown;
    }
  }
  EXPECT_FALSE(Present(ran));
}

// Completing a name reads the lock file and nothing else: no network or
// archive library is loaded, no update check runs.
TEST_F(CompletionTest, FastPathLoadsNoNetworkOrArchiveLibrary) {
  WriteLocks();
  auto r = Run({"__complete", "--verbose", "remove", "b"}, {"LD_DEBUG=libs"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "beta\n");
  ASSERT_NE(r.Err.find("libc.so"), std::string::npos) << "LD_DEBUG gave nothing:\n" << r.Err;
  EXPECT_EQ(r.Err.find("libcurl"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("libarchive"), std::string::npos) << r.Err;
}

TEST_F(CompletionTest, ScriptsForEachShellAndUsageErrors) {
  struct Case {
    Args args;
    std::vector<std::string> names;  // texts the script must hold
  };
  const Case cases[] = {
      {{"completion", "bash"}, {"__complete", "complete -o default -F _hivekit hivekit"}},
      {{"completion", "zsh"}, {"#compdef hivekit", "__complete", "compdef _hivekit hivekit"}},
      {{"completion", "fish"}, {"__complete", "complete -c hivekit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    for (const std::string& name : c.names)
      EXPECT_NE(r.Out.find(name), std::string::npos) << name << " missing from\n" << r.Out;
  }

  const std::pair<Args, std::string> refused[] = {
      {{"completion"}, "错误: 缺少参数: <shell>\n"},
      {{"completion", "tcsh"}, "错误: 不支持的 shell: tcsh\n"},
  };
  for (const auto& [args, error] : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, error + "建议: 用法: hivekit completion bash|zsh|fish\n");
  }
}

}  // namespace
}  // namespace hivekit::e2e
