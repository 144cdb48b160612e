#include "authstore/authstore.hpp"

namespace hivekit::authstore {

Result<bool> Clear(const std::filesystem::path&) {
  // Until the credential file's location and format are built here, report
  // that plainly rather than claim a removal that did not happen.
  return Fail("authstore: 清除凭证尚未在此版本中实现");
}

}  // namespace hivekit::authstore
