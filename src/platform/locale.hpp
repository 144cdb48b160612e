// The calling thread's locale, switched for a while without touching the
// process-wide one that other threads read.
#pragma once

namespace hivekit::platform {

// While alive, the calling thread's character type is UTF-8, so that C
// libraries that convert names by the locale (libarchive) pass UTF-8 through
// unchanged. Does nothing where no UTF-8 locale exists.
class ScopedUtf8Ctype {
 public:
  ScopedUtf8Ctype();
  ~ScopedUtf8Ctype();
  ScopedUtf8Ctype(const ScopedUtf8Ctype&) = delete;
  ScopedUtf8Ctype& operator=(const ScopedUtf8Ctype&) = delete;

 private:
  void* previous_ = nullptr;  // the thread's locale before, to put back
};

}  // namespace hivekit::platform
