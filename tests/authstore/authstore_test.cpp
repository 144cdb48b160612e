/*
 * Exercises the storage of a login record as encrypted, Base64-coded JSON in a file that only its
 * owner may access. The fixture gives each test a home directory and clears the variables that
 * select another file or key. Save, LoadStored, Load and Clear then meet at the path from
 * ActiveAuthFile unless a test passes its own. Reads return two layers: an error for a file that
 * cannot be used, and an empty optional when there is no login. Error texts are also searched for
 * the token, which must not leak into them.
 */
#include "authstore/authstore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/strings.hpp"
#include "build_settings.hpp"
#include "fsx/fsx.hpp"
#include "platform/process.hpp"
#include "support/dead_process.hpp"
#include "support/git_fixture.hpp"
#include "support/home_sandbox.hpp"

namespace hivekit::authstore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::HomeSandbox;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// The upper-case part is what the tests search error messages for, so it must stay in step with
// those checks.
constexpr char kToken[] = "tok-SECRET-4f1c9e";

// An expiry of 0 never runs out, so this login is usable at any time. The user name mixes
// multi-byte characters with <, & and >, which an encoder that escapes for HTML would change.
LarkLoginUser Alice() {
  LarkLoginUser u;
  u.Token = kToken;
  u.TokenExpireTimestamp = 0;
  u.Username = "张三 <dev&ops>";
  u.UserID = "u-1";
  u.Permissions = "skill:read";
  u.LarkUserID = "ou_9";
  u.TenantManager = true;
  u.Avatar = "https://a.example/x.png";
  return u;
}

// Compares field by field with EXPECT, so one run reports every differing field. A new field needs
// a line here to be covered by the round trip.
void ExpectSame(const LarkLoginUser& a, const LarkLoginUser& b) {
  EXPECT_EQ(a.Token, b.Token);
  EXPECT_EQ(a.TokenExpireTimestamp, b.TokenExpireTimestamp);
  EXPECT_EQ(a.Username, b.Username);
  EXPECT_EQ(a.UserID, b.UserID);
  EXPECT_EQ(a.Permissions, b.Permissions);
  EXPECT_EQ(a.LarkUserID, b.LarkUserID);
  EXPECT_EQ(a.TenantManager, b.TenantManager);
  EXPECT_EQ(a.Avatar, b.Avatar);
}

// lstat describes a link itself instead of its target. The mask drops the file type bits but keeps
// setuid, setgid and sticky, so a comparison with 0600 also rules those out.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned because a negative char would be sign-extended: byte 0xab has to
  // give "ab", not "ffffffab".
  for (unsigned char c : bytes) out += Sprintf("%02x", c);
  return out;
}

// A file content whose plain text is exactly `blocks` (whole blocks, no padding added).
std::string Sealed(std::string_view blocks) {
  // Adds no padding of its own, which lets a test encrypt a record with wrong padding under the
  // right key.
  auto sealed = internal::EncryptBlocks(blocks, build::kCredentialKey);
  EXPECT_TRUE(sealed.has_value());
  return internal::Base64Encode(sealed.value_or(""));
}

class AuthstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the developer's shell would move the file or change the key, and the
    // default paths expected below would not match.
    env_.Unset("MAV_CLI_TEST");
    env_.Unset("HIVEKIT_CREDENTIAL_KEY");
  }
  // GoogleTest builds a new fixture object for each test, so no login file carries over from one
  // test to the next.
  HomeSandbox home_;
  ScopedEnv env_;
};

TEST_F(AuthstoreTest, RoundTripsThroughTheSharedFileFormat) {
  ASSERT_TRUE(Save(Alice()));
  fs::path file = home_.path() / ".mav_auth_info";
  EXPECT_EQ(ActiveAuthFile(), file);

  auto loaded = LoadStored();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  ExpectSame(**loaded, Alice());

  // The other tools read the file with plain AES-128-ECB, PKCS#7 and Base64 on
  // one line: an independent implementation must find the compact record.
  auto text = fsx::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  ScratchDir tmp;
  // The store writes no line end; this one is added only to the copy that openssl reads.
  WriteFile(tmp.path() / "in.b64", *text + "\n");
  // ECB uses no initialization vector, so the key is the only secret input, and -K expects it in
  // hexadecimal.
  auto run = platform::RunProcess(
      Context(), {"openssl", "enc", "-d", "-aes-128-ecb", "-a", "-A", "-K",
                  Hex(build::kCredentialKey), "-in", (tmp.path() / "in.b64").string()});
  // A tool that cannot be started skips the rest, while one that runs and fails to decrypt is a
  // test failure.
  if (!run) GTEST_SKIP() << "openssl not available";
  ASSERT_TRUE(run->Success()) << run->Stderr;
  // Pins the member order, the absence of blanks and the unescaped <, & and >, since the text is
  // compared as a whole.
  EXPECT_EQ(run->Stdout,
            std::string(R"({"token":")") + kToken +
                R"(","tokenExpireTimestamp":0,"username":"张三 <dev&ops>","userId":"u-1",)"
                R"("permissions":"skill:read","larkUserId":"ou_9","tenantManager":true,)"
                R"("avatar":"https://a.example/x.png"})");
}

TEST_F(AuthstoreTest, ContentWithSurroundingBlanksLoads) {
  auto content = EncryptJSON(Alice());
  ASSERT_TRUE(content);
  auto user = DecryptJSON("  " + *content + " \r\n");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Token, kToken);
}

TEST_F(AuthstoreTest, DamagedContentIsRefusedWithoutShowingTheToken) {
  // An unterminated string: the JSON reader's own message would quote the token.
  std::string token_text = std::string(R"({"token":")") + kToken;
  while (token_text.size() % 16 != 0) token_text += ' ';
  // One more byte completes a 16-byte block, so the cases can choose the padding byte freely. The
  // token text has 27 characters and is filled with blanks to 32; a full block of 0x10 bytes then
  // acts as valid padding, so decryption succeeds and only the JSON stage can fail.
  std::string block(15, 'a');
  // The rows follow the decoding stages: blank input, Base64, cipher length, padding, JSON.
  // Fifteen bytes are not a whole block. Padding bytes 0 and 17 lie outside 1 to 16, and a final 2
  // claims two bytes of padding although the one before it is 1.
  struct Case {
    std::string content;
    std::string message_prefix;
  } cases[] = {
      {"", "authstore: 空字符串"},
      {" \n\t", "authstore: 空字符串"},
      {"not*base64", "authstore: Base64 解码失败: illegal base64 data"},
      {"QUJD=A==", "authstore: Base64 解码失败: illegal base64 data"},
      {internal::Base64Encode(std::string(15, 'x')), "authstore: 密文长度无效"},
      {Sealed(block + '\0'), "authstore: PKCS7 padding 无效"},
      {Sealed(block + '\x11'), "authstore: PKCS7 padding 无效"},
      {Sealed(std::string(14, 'a') + "\x01\x02"), "authstore: PKCS7 padding 无效"},
      {Sealed(token_text + std::string(16, '\x10')), "authstore: JSON 解析失败: "},
  };
  for (const auto& c : cases) {
    auto user = DecryptJSON(c.content);
    ASSERT_FALSE(user) << c.content;
    EXPECT_THAT(user.error().message(), StartsWith(c.message_prefix)) << c.content;
    EXPECT_THAT(user.error().message(), Not(HasSubstr("SECRET"))) << c.content;
  }
}

TEST_F(AuthstoreTest, AnotherKeyCannotReadTheFile) {
  ASSERT_TRUE(Save(Alice()));
  env_.Set("HIVEKIT_CREDENTIAL_KEY", "0123456789abcdef");
  auto loaded = LoadStored();
  ASSERT_FALSE(loaded);
  // Only the prefix is fixed, because the stage that notices a wrong key depends on the garbage it
  // produces: mostly the padding check, otherwise the JSON reader.
  EXPECT_THAT(loaded.error().message(), StartsWith("authstore: "));
  EXPECT_THAT(loaded.error().message(), Not(HasSubstr("SECRET")));

  // Saved and read under the same overriding key, the login is back.
  ASSERT_TRUE(Save(Alice()));
  auto again = LoadStored();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->Token, kToken);

  // AES-128 needs 16 key bytes. A key of another length must make Save fail, not be stretched or
  // replaced by the built-in one.
  env_.Set("HIVEKIT_CREDENTIAL_KEY", "short");
  auto bad_key = Save(Alice());
  ASSERT_FALSE(bad_key);
  EXPECT_THAT(bad_key.error().message(), StartsWith("authstore: "));
}

TEST_F(AuthstoreTest, TestEnvironmentFileAndFolderAreOwnerOnly) {
  // The blanks and the capital letter show that the value is trimmed and compared without regard
  // to case.
  env_.Set("MAV_CLI_TEST", " Yes ");
  fs::path file = home_.path() / ".mav_cli" / "test_auth_info";
  EXPECT_EQ(ActiveAuthFile(), file);

  mode_t old_mask = ::umask(0);  // the modes must not depend on the caller's umask
  // The result is held until the mask is restored, because a failing ASSERT returns at once and
  // would leave a zero umask for the rest of the process.
  auto saved = Save(Alice());
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_FALSE(fs::exists(home_.path() / ".mav_auth_info"));
}

TEST_F(AuthstoreTest, ReplacingKeepsTheFileOwnerOnlyAndLeavesNoTemporaryFile) {
  fs::path file = home_.path() / ".mav_auth_info";
  WriteFile(file, "old");
  // The old file is readable by all, so a Save that kept the existing mode would fail the check
  // below.
  fs::permissions(file, fs::perms(0644));
  // A temporary file of an earlier run that was killed, readable by all.
  fs::path stale =
      home_.path() / (fsx::kTempPrefix + std::to_string(testsupport::DeadProcessId()) + "-1");
  // The name carries the id of a process that no longer runs, which is how the leftover can be
  // told from a temporary file still in use.
  WriteFile(stale, "stale");
  fs::permissions(stale, fs::perms(0644));

  ASSERT_TRUE(Save(Alice()));
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_FALSE(fs::exists(stale));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_.path())) ++entries;
  // Only the login file may remain, so this also catches a temporary file left by the Save above.
  EXPECT_EQ(entries, 1);
}

TEST_F(AuthstoreTest, ALinkPlantedAtTheFileIsNeverFollowed) {
  fs::path file = home_.path() / ".mav_auth_info";
  ScratchDir elsewhere;
  fs::path victim = elsewhere.path() / "victim";
  // The target is a complete login under the right key. Reading through the link would succeed, so
  // the error below can only come from refusing the link.
  ASSERT_TRUE(Save(Alice(), victim));
  const std::string before = testsupport::ReadFile(victim);
  fs::create_symlink(victim, file);

  // Not read through: a login that someone else's file supplies is no login.
  auto loaded = LoadStored();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(), HasSubstr("not followed for a private file"));

  LarkLoginUser bob = Alice();
  bob.UserID = "u-2";
  ASSERT_TRUE(Save(bob));
  // Save has to replace the link with a regular file; writing through it would have changed the
  // target.
  EXPECT_EQ(testsupport::ReadFile(victim), before);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(Mode(file), 0600u);
  auto mine = LoadStored();
  ASSERT_TRUE(mine && mine->has_value());
  // The target still holds "u-1", so "u-2" proves that this login came from the new file.
  EXPECT_EQ((*mine)->UserID, "u-2");
}

TEST_F(AuthstoreTest, ExpiryAndValidity) {
  // Passing the time in milliseconds, not reading the clock, lets the cases sit exactly one step
  // either side of the limit. A nonzero expiry equal to now already counts as expired.
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::int64_t expire;
    std::string user_id;
    bool expired, valid;
  } cases[] = {
      {0, "u-1", false, true},        // 0 never expires
      {now - 1, "u-1", true, false},  // one millisecond ago
      {now, "u-1", true, false},      // at the instant
      {now + 1, "u-1", false, true},
      {0, "", false, false},  // a token without a user id is not a usable login
  };
  for (const auto& c : cases) {
    LarkLoginUser u = Alice();
    u.TokenExpireTimestamp = c.expire;
    u.UserID = c.user_id;
    EXPECT_EQ(IsTokenExpired(u, now), c.expired) << c.expire;
    EXPECT_EQ(IsValid(u, now), c.valid) << c.expire << " " << c.user_id;
  }
}

TEST_F(AuthstoreTest, LoadSkipsExpiredAndEmptyTokensButLoadStoredKeepsThem) {
  LarkLoginUser expired = Alice();
  // One millisecond back is enough, since Load reads the clock later than this line does.
  expired.TokenExpireTimestamp = NowMillis() - 1;
  ASSERT_TRUE(Save(expired));
  auto stored = LoadStored();
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->Token, kToken);
  // An expired login is reported as success without a value, the same answer as for no login.
  // LoadStored is the call that still shows it.
  auto usable = Load();
  ASSERT_TRUE(usable);
  EXPECT_FALSE(usable->has_value());

  LarkLoginUser empty = Alice();
  empty.Token.clear();
  ASSERT_TRUE(Save(empty));
  auto none = Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(AuthstoreTest, MissingUnreadableAndClearedFiles) {
  auto missing = LoadStored();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The value tells whether a file was removed; having none to remove is not an error.
  auto nothing = Clear();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  ASSERT_TRUE(Save(Alice()));
  auto removed = Clear();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(ActiveAuthFile()));

  // A folder in the file's place cannot be read: an error, and it stays.
  fs::create_directories(ActiveAuthFile());
  // Unlike a missing file, one that exists but cannot be read must not pass for "not logged in".
  auto unreadable = LoadStored();
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(),
              StartsWith("authstore: 读 " + ActiveAuthFile().string() + " 失败: "));
  EXPECT_TRUE(fs::is_directory(ActiveAuthFile()));
}

TEST_F(AuthstoreTest, ExplicitPathWins) {
  ScratchDir tmp;
  fs::path file = tmp.path() / "nested" / "auth";
  ASSERT_TRUE(Save(Alice(), file));
  // Save creates the missing parent folder itself, and with owner-only access.
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(ActiveAuthFile()));
  auto loaded = Load(file);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->UserID, "u-1");
}

}  // namespace
}  // namespace hivekit::authstore
