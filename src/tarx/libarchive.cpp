/*
 * Loads libarchive at run time and looks up its functions once. The table, or the error that
 * prevented it, is kept for the life of the process, so a failed load is not retried.
 */
#include "tarx/libarchive.hpp"

#include <type_traits>

#include "platform/dynlib.hpp"

namespace hivekit::tarx::internal {

namespace {

constexpr const char* kSoname = "libarchive.so.13";

Result<ArchiveApi> Resolve() {
  static platform::DynLib lib(kSoname);
  ArchiveApi api;
// Each lookup returns from Resolve on failure, so a table is handed out complete or not at all.
#define HIVEKIT_ARCHIVE_RESOLVE(name) \
  { HK_TRY_ASSIGN(api.name, lib.Function<std::remove_pointer_t<decltype(api.name)>>(#name)); }
  HIVEKIT_ARCHIVE_FUNCTIONS(HIVEKIT_ARCHIVE_RESOLVE)
#undef HIVEKIT_ARCHIVE_RESOLVE
  return api;
}

}  // namespace

Result<const ArchiveApi*> LoadArchiveApi() {
  static const Result<ArchiveApi> api = Resolve();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

std::string ArchiveError(const ArchiveApi& api, struct archive* a, const char* fallback) {
  const char* text = api.archive_error_string(a);
  return text && *text ? text : fallback;
}

}  // namespace hivekit::tarx::internal
