// libFuzzer target for the reply-envelope decoder: the first byte picks the
// HTTP status, the rest is the body. Any reply is decoded into data or an
// APIError without a crash, and decoded data goes through every record the
// operations read (a type mismatch is a nlohmann exception, caught as the
// client catches it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "httpx/httpx.hpp"
#include "serverapi/serverapi.hpp"

namespace api = hivekit::serverapi;

namespace {

template <class T>
void DecodeAs(const nlohmann::json& data) {
  try {
    T record;
    data.get_to(record);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr int kStatuses[] = {200, 200, 200, 200, 401, 404, 500, 302};
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto reply = hivekit::httpx::DecodeReply(status, body);
  if (!reply) {
    const auto* err = hivekit::httpx::AsAPIError(reply.error());
    if (!err || err->HTTPStatus != status) {
      fprintf(stderr, "reply fuzz: the error is not the reply's APIError\n");
      abort();
    }
    (void)err->Text();
    return 0;
  }
  if (status != 200) {
    fprintf(stderr, "reply fuzz: an error reply gave data\n");
    abort();
  }
  const nlohmann::json& d = *reply;
  DecodeAs<api::ListVo>(d);
  DecodeAs<api::DetailVo>(d);
  DecodeAs<api::VersionDetailVo>(d);
  DecodeAs<api::RecordPublishedVo>(d);
  DecodeAs<api::SignURLVo>(d);
  DecodeAs<api::InitMultipartVo>(d);
  DecodeAs<api::DeviceCredentialsVo>(d);
  DecodeAs<api::AgentMeVo>(d);
  DecodeAs<api::HeartbeatVo>(d);
  DecodeAs<api::DesiredConfigVo>(d);
  DecodeAs<api::EventsPageVo>(d);
  DecodeAs<api::DeviceSubscribeVo>(d);
  DecodeAs<api::LarkLoginUser>(d);
  return 0;
}
