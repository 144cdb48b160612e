// Shared libraries opened on first use. Heavy libraries (the HTTP client, the
// archive reader) are reached through here instead of being linked, so commands
// that never touch the network or an archive do not pay for loading them.
#pragma once

#include <mutex>
#include <string>

#include "base/error.hpp"

namespace hivekit::platform {

// One shared library, opened by soname the first time it is needed and kept
// open for the life of the process. Safe to use from several threads.
class DynLib {
 public:
  explicit DynLib(std::string soname) : soname_(std::move(soname)) {}
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  const std::string& Soname() const { return soname_; }

  // Opens the library once; every later call returns the outcome of the first.
  Status Load();

  // The address of `name` in the library (loading it first when needed).
  Result<void*> Symbol(const char* name);

  // The function `name`, typed as `Fn` (a function type, e.g. decltype(::strlen)).
  template <class Fn>
  Result<Fn*> Function(const char* name) {
    HK_TRY_ASSIGN(auto sym, Symbol(name));
    return reinterpret_cast<Fn*>(sym);
  }

 private:
  std::string soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string load_error_;
};

}  // namespace hivekit::platform
