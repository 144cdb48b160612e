# Unity builds: a target's .cpp files compiled several to a unit. Most of a
# file's compile time is the heavy headers every file includes (the standard
# library, nlohmann-json, GoogleTest, cpp-httplib), so a unit of four takes
# about 40% of the time of its files one by one.
#
# CMake's own UNITY_BUILD includes each file by its absolute path, which makes
# every unit differ between two checkouts and defeats the compiler cache across
# clones. These units name each file relative to the project root instead, found
# through a project-root include path that the cache rewrites to a relative one.
#
# clang-tidy needs a compile command per file; scripts/lint configures a build
# with HIVEKIT_UNITY=OFF for its database.
option(HIVEKIT_UNITY "Compile targets' sources several to a unit" ON)

# hivekit_unity(<target> <batch>): replaces the target's .cpp sources with units
# of at most <batch> files each, in the order the target lists them.
function(hivekit_unity target batch)
  if(NOT HIVEKIT_UNITY)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_source_dir ${target} SOURCE_DIR)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(_units)
  set(_content "")
  set(_count 0)
  set(_index 0)
  foreach(source IN LISTS _sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${_source_dir} NORMALIZE OUTPUT_VARIABLE _absolute)
    cmake_path(RELATIVE_PATH _absolute BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _relative)
    string(APPEND _content "#include \"${_relative}\"\n")
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR _count "${_count} + 1")
    if(_count EQUAL batch)
      file(CONFIGURE OUTPUT ${_dir}/unit_${_index}.cpp CONTENT "${_content}")
      list(APPEND _units ${_dir}/unit_${_index}.cpp)
      math(EXPR _index "${_index} + 1")
      set(_content "")
      set(_count 0)
    endif()
  endforeach()
  if(_count GREATER 0)
    file(CONFIGURE OUTPUT ${_dir}/unit_${_index}.cpp CONTENT "${_content}")
    list(APPEND _units ${_dir}/unit_${_index}.cpp)
  endif()
  target_sources(${target} PRIVATE ${_units})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
