/*
 * Binds libcurl at run time and recycles its handles. LoadCurlApi fills a table of function
 * pointers once and hands out its address; callers pass that table to AcquireHandles before a
 * transfer and to ReleaseHandles after it. Those two share one mutex-guarded idle list, while new
 * pairs are created and surplus ones freed outside the lock.
 */
#include "httpx/libcurl.hpp"

#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/dynlib.hpp"

namespace hivekit::httpx::internal {

namespace {

constexpr const char* kSoname = "libcurl.so.4";
// Idle pairs kept for reuse; enough for the daemon's concurrent workers.
constexpr std::size_t kMaxIdle = 8;

Result<CurlApi> Resolve() {
  static platform::DynLib lib(kSoname);
  CurlApi api;
#define HIVEKIT_CURL_RESOLVE(name) \
  { HK_TRY_ASSIGN(api.name, lib.Function<std::remove_pointer_t<decltype(api.name)>>(#name)); }
  HIVEKIT_CURL_FUNCTIONS(HIVEKIT_CURL_RESOLVE)
#undef HIVEKIT_CURL_RESOLVE
  if (CURLcode rc = api.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Fail(std::string("init libcurl: ") + api.curl_easy_strerror(rc));
  return api;
}

struct Pool {
  std::mutex mu;
  std::vector<HandlePair> idle;
};

Pool& ThePool() {
  // Never destroyed: daemon threads may still hold handles while the process exits.
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

Result<const CurlApi*> LoadCurlApi() {
  // The first call's outcome is kept for the whole process, so a failed load is returned again,
  // not retried.
  static const Result<CurlApi> api = Resolve();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

Result<HandlePair> AcquireHandles(const CurlApi& api) {
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      HandlePair pair = pool.idle.back();
      pool.idle.pop_back();
      // Options set for the previous transfer must not carry over; the multi handle and its open
      // connections stay untouched.
      api.curl_easy_reset(pair.easy);
      return pair;
    }
  }
  HandlePair pair{api.curl_multi_init(), api.curl_easy_init()};
  if (!pair.multi || !pair.easy) {
    if (pair.multi) api.curl_multi_cleanup(pair.multi);
    if (pair.easy) api.curl_easy_cleanup(pair.easy);
    return Fail("libcurl: out of memory");
  }
  return pair;
}

void ReleaseHandles(const CurlApi& api, HandlePair pair) {
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    // With eight pairs already idle, a ninth falls through and is closed.
    if (pool.idle.size() < kMaxIdle) {
      pool.idle.push_back(pair);
      return;
    }
  }
  api.curl_easy_cleanup(pair.easy);
  api.curl_multi_cleanup(pair.multi);
}

}  // namespace hivekit::httpx::internal
