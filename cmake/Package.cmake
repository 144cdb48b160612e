# Every folder under src/ with a CMakeLists.txt is one package: a static library
# hivekit_<name> built from the .cpp files of the folder and of its sub-folders,
# except those of a sub-folder that is a package itself. A nested package is
# named after its path: src/daemon/store calls hivekit_package(daemon_store ...),
# giving hivekit_daemon_store in namespace hivekit::daemon::store. Packages name
# the packages they build on, so a test of one package compiles and links only
# what that package needs.
function(hivekit_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  # Operating-system twins sit side by side (foo_posix.cpp, foo_windows.cpp); the
  # build takes the one for the system it targets.
  if(WIN32)
    list(FILTER _sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER _sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  file(GLOB_RECURSE _nested CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(list_file IN LISTS _nested)
    get_filename_component(_child "${list_file}" DIRECTORY)
    set(_kept)
    foreach(source IN LISTS _sources)
      string(FIND "${source}" "${_child}/" _at)
      if(NOT _at EQUAL 0)
        list(APPEND _kept "${source}")
      endif()
    endforeach()
    set(_sources ${_kept})
  endforeach()
  if(_sources)
    add_library(hivekit_${name} STATIC ${_sources})
    hivekit_unity(hivekit_${name} 8)
    target_include_directories(hivekit_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    set(_scope PUBLIC)
  else()
    add_library(hivekit_${name} INTERFACE)
    target_include_directories(hivekit_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    set(_scope INTERFACE)
  endif()
  foreach(dep IN LISTS PKG_DEPS)
    target_link_libraries(hivekit_${name} ${_scope} hivekit_${dep})
  endforeach()
  if(PKG_LIBS)
    target_link_libraries(hivekit_${name} ${_scope} ${PKG_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY HIVEKIT_PACKAGES hivekit_${name})
endfunction()
