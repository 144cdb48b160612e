#include <gtest/gtest.h>

#include <string>

#include "daemon/runtime/runtime.hpp"

namespace hivekit::daemon::runtime {
namespace {

struct MaskCase {
  const char* name;
  std::string in;
  std::string want;
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, MasksSecretsAndKeepsTheRest) {
  EXPECT_EQ(MaskSecrets(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskTest,
    ::testing::Values(
        MaskCase{"refresh_token_word_kept_after", "refresh-token=r-123 done",
                 "refresh-token=**** done"},
        MaskCase{"token_colon", "token: abc.def", "token: ****"},
        MaskCase{"any_case", "Refresh-Token : XyZ", "Refresh-Token : ****"},
        MaskCase{"authorization_scheme_and_credential",
                 "Authorization: Bearer eyJhbGciOi.payload.sig end", "Authorization: **** end"},
        MaskCase{"authorization_single_value", "authorization=abc123", "authorization=****"},
        MaskCase{"query_token_up_to_ampersand", "GET /x?token=abc&page=2",
                 "GET /x?token=****&page=2"},
        MaskCase{"query_access_token", "https://h/p?a=1&access_token=s3cr3t xyz",
                 "https://h/p?a=1&access_token=**** xyz"},
        MaskCase{"query_refresh_token", "u?refresh_token=r1", "u?refresh_token=****"},
        MaskCase{"cookie_every_pair", "Cookie: SESSION=t-alice; lang=zh status=500",
                 "Cookie: **** status=500"},
        MaskCase{"set_cookie", "set-cookie=SESSION=abc", "set-cookie=****"},
        MaskCase{"bare_session_cookie", "sent SESSION=t-alice;", "sent SESSION=****;"},
        MaskCase{"json_camel_case_tokens",
                 R"({"deviceId":"d1","accessToken":"a-1","refreshToken":"r-1"})",
                 R"({"deviceId":"d1","accessToken":"****","refreshToken":"****"})"},
        MaskCase{"json_inside_a_string", R"(body "{\"refreshToken\":\"r-9\"}")",
                 R"(body "{\"refreshToken\":\"****\"}")"},
        MaskCase{"header_names", "device-token: dev-abc X-Worker-Token: w-1",
                 "device-token: **** X-Worker-Token: ****"},
        MaskCase{"snake_case_key", "access_token=abc", "access_token=****"},
        MaskCase{"chinese_around", "刷新失败 token=abc,请重试", "刷新失败 token=****"},
        MaskCase{"no_value_nothing_to_mask", "token: ", "token: "},
        MaskCase{"words_that_are_not_keys", "tokens=3 tokenizer: x authorized: yes",
                 "tokens=3 tokenizer: x authorized: yes"},
        MaskCase{"plain_text", "daemon 就绪(设备鉴权完成)", "daemon 就绪(设备鉴权完成)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegisteredSecret, MaskedWhereverItAppears) {
  RegisterSecret("rt-0123456789abcdef");
  RegisterSecret("short");  // too short to register: it would mask ordinary words
  EXPECT_EQ(MaskSecrets("refresh failed for rt-0123456789abcdef (short)"),
            "refresh failed for **** (short)");
}

TEST(MaskLongInput, LongRunsDoNotExhaustTheStack) {
  std::string blob(4 << 20, 'A');
  std::string out = MaskSecrets("token=" + blob + " tail " + blob);
  EXPECT_EQ(out, "token=**** tail " + blob);
}

}  // namespace
}  // namespace hivekit::daemon::runtime
