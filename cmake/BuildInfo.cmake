# Build settings: never hard-coded in a source file. The artifact identity is the
# source tree's commit at configure time, "-dirty" when the tree has changes.
set(HIVEKIT_VERSION "2.4.10" CACHE STRING "program version")
set(HIVEKIT_BUILD_NUMBER "290" CACHE STRING "build number")
set(HIVEKIT_SERVER_ENV "prod" CACHE STRING "server environment (prod selects production)")
# The API base URL is the server's root: every request path begins with its
# own "api/", "worker/" or top-level segment.
set(HIVEKIT_PROD_API_URL "https://hivekit.example.com" CACHE STRING "production API base URL")
set(HIVEKIT_PROD_WEB_URL "https://hivekit.example.com" CACHE STRING "production web origin")
set(HIVEKIT_TEST_API_URL "https://hivekit-test.example.com" CACHE STRING "test API base URL")
set(HIVEKIT_TEST_WEB_URL "https://hivekit-test.example.com" CACHE STRING "test web origin")
# A cache written with the earlier defaults would keep building ".../api/api/...".
foreach(_setting PROD_API_URL TEST_API_URL)
  if(HIVEKIT_${_setting} MATCHES "^https://hivekit(-test)?\\.example\\.com/api$")
    get_property(_doc CACHE HIVEKIT_${_setting} PROPERTY HELPSTRING)
    string(REGEX REPLACE "/api$" "" _root "${HIVEKIT_${_setting}}")
    set(HIVEKIT_${_setting} "${_root}" CACHE STRING "${_doc}" FORCE)
  endif()
endforeach()
set(HIVEKIT_INDEX_REPO_URL "https://github.com/hivekit/hivekit-index.git" CACHE STRING "default index repository URL")
set(HIVEKIT_INSTALL_BASE_URL "https://hivekit.example.com/releases" CACHE STRING "release distribution base URL")
set(HIVEKIT_REINSTALL_URL "https://hivekit.example.com/install" CACHE STRING "reinstall address")
set(HIVEKIT_CREDENTIAL_KEY "hivekit-mav-key!" CACHE STRING "default 16-character credential-file key")

set(HIVEKIT_ARTIFACT "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit)
    set(HIVEKIT_ARTIFACT "${_commit}")
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_status)
      string(APPEND HIVEKIT_ARTIFACT "-dirty")
    endif()
  endif()
endif()

set(HIVEKIT_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.hpp.in
  ${HIVEKIT_GENERATED_DIR}/build_settings.hpp @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_identity.hpp.in
  ${HIVEKIT_GENERATED_DIR}/build_identity.hpp @ONLY)
add_library(hivekit_build_settings INTERFACE)
target_include_directories(hivekit_build_settings INTERFACE ${HIVEKIT_GENERATED_DIR})
