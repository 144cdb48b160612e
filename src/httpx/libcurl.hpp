// The libcurl functions httpx calls, resolved from the shared library the first
// time a request is made, and the pool of transfer handles that keeps
// connections open between requests.
#pragma once

// The type-checking macros of curl.h would turn calls through the resolved
// function pointers into calls of the (unlinked) library functions.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "base/error.hpp"

namespace hivekit::httpx::internal {

#define HIVEKIT_CURL_FUNCTIONS(X) \
  X(curl_global_init)             \
  X(curl_easy_init)               \
  X(curl_easy_cleanup)            \
  X(curl_easy_reset)              \
  X(curl_easy_setopt)             \
  X(curl_easy_getinfo)            \
  X(curl_easy_pause)              \
  X(curl_easy_strerror)           \
  X(curl_multi_init)              \
  X(curl_multi_cleanup)           \
  X(curl_multi_add_handle)        \
  X(curl_multi_remove_handle)     \
  X(curl_multi_perform)           \
  X(curl_multi_poll)              \
  X(curl_multi_wakeup)            \
  X(curl_multi_info_read)         \
  X(curl_multi_strerror)          \
  X(curl_slist_append)            \
  X(curl_slist_free_all)          \
  X(curl_url)                     \
  X(curl_url_cleanup)             \
  X(curl_url_set)                 \
  X(curl_url_get)                 \
  X(curl_free)

struct CurlApi {
#define HIVEKIT_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  HIVEKIT_CURL_FUNCTIONS(HIVEKIT_CURL_MEMBER)
#undef HIVEKIT_CURL_MEMBER
};

// The resolved functions, the library loaded and initialised on the first call,
// or why not.
Result<const CurlApi*> LoadCurlApi();

// One transfer's handles. libcurl keeps finished connections in the multi
// handle, so a pair taken from the pool reuses them. A pair is used by one
// thread at a time; connections are never shared between concurrent transfers.
struct HandlePair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// A pair from the pool, or a new one; the easy handle is reset.
Result<HandlePair> AcquireHandles(const CurlApi& api);
// Returns a pair (its easy handle already removed from the multi handle).
void ReleaseHandles(const CurlApi& api, HandlePair pair);

}  // namespace hivekit::httpx::internal
