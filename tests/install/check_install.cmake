# Installs the build into a fresh PREFIX and checks what arrived there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
foreach(program hivekit hivekit-registry)
  if(NOT EXISTS "${PREFIX}/${BINDIR}/${program}" OR IS_DIRECTORY "${PREFIX}/${BINDIR}/${program}")
    message(FATAL_ERROR "${program} is not under ${PREFIX}/${BINDIR}")
  endif()
endforeach()
# The installed copy must run on its own (no path back into the build tree).
execute_process(COMMAND "${PREFIX}/${BINDIR}/hivekit" --version
                RESULT_VARIABLE ran OUTPUT_VARIABLE version)
if(NOT ran EQUAL 0 OR NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\n$")
  message(FATAL_ERROR "installed hivekit --version: exit ${ran}, output '${version}'")
endif()
file(REMOVE_RECURSE "${PREFIX}")
