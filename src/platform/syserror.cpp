#include "platform/syserror.hpp"

#include <cctype>
#include <string>

namespace hivekit::platform {

namespace {

std::string Reason(int err) {
  // generic_category() is thread-safe and unaffected by the locale we never set.
  std::string text = std::generic_category().message(err);
  // The program's messages quote system reasons in lower case ("permission denied");
  // acronyms such as "RPC" keep their capitals.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Error SysError(int err) { return Error(Reason(err), SysErrno{err}); }

Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + Reason(err), SysErrno{err});
}

Error SysError(const std::error_code& ec) { return SysError(ec.value()); }

Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  return PathError(op, path, ec.value());
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = err.As<SysErrno>();
  return e ? e->code : 0;
}

}  // namespace hivekit::platform
