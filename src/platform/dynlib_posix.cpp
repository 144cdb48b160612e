#include <dlfcn.h>

#include "platform/dynlib.hpp"

namespace hivekit::platform {

namespace {

std::string LastDlError() {
  // dlerror() text is per thread; read it right after the failing call.
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

Status DynLib::Load() {
  std::call_once(once_, [this] {
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, so a
    // second copy loaded by a plugin or a test cannot be interposed by ours.
    handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) load_error_ = "load " + soname_ + ": " + LastDlError();
  });
  if (!handle_) return Fail(load_error_);
  return {};
}

Result<void*> DynLib::Symbol(const char* name) {
  HK_TRY(Load());
  dlerror();
  void* sym = dlsym(handle_, name);
  if (!sym) return Fail("load " + soname_ + ": symbol " + name + ": " + LastDlError());
  return sym;
}

}  // namespace hivekit::platform
