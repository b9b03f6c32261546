# Each folder of sources is globbed, so adding a file needs no edit here.
function(korvat_glob out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# Sources that run Linux programs in child processes (the oracles, the whole-session rig) are
# built on Linux only, and so is any that names a POSIX header (none includes one outside
# platform/, which tests/layout holds; its own table of such lines stays here).
set(KORVAT_LINUX_ONLY_SOURCE
  "#include <(unistd|fcntl|poll|signal|spawn|dirent|pwd)\\.h>|#include <(sys|arpa|netinet)/|#include <csignal>|session_rig\\.h|command_output\\.h|/bin/sh")
# A source counts with the headers of its own folder that it includes (a test fixture's header
# that runs an oracle keeps its tests on Linux).
function(korvat_portable_sources out)
  set(_kept)
  foreach(_src ${ARGN})
    file(READ ${_src} _text)
    get_filename_component(_dir ${_src} DIRECTORY)
    string(REGEX MATCHALL "#include \"[^\"]+\\.h\"" _local_includes "${_text}")
    foreach(_include ${_local_includes})
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" _header "${_include}")
      if(EXISTS ${_dir}/${_header})
        file(READ ${_dir}/${_header} _header_text)
        string(APPEND _text "${_header_text}")
      endif()
    endforeach()
    if(NOT WIN32 OR NOT _text MATCHES "${KORVAT_LINUX_ONLY_SOURCE}")
      list(APPEND _kept ${_src})
    endif()
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

# One GoogleTest program per folder under tests/, named tests_<area>.
function(korvat_add_test_area area)
  korvat_glob(_all ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  korvat_portable_sources(_srcs ${_all})
  # *_windows_test.cpp: the cases only Windows has (drive letters, the registry's views, ...).
  if(NOT WIN32)
    list(FILTER _srcs EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  # An area whose fixture (a source that is not a *_test.cpp) stays on Linux stays there whole.
  foreach(_src ${_all})
    if(NOT _src MATCHES "_test\\.cpp$" AND NOT _src IN_LIST _srcs)
      return()
    endif()
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  add_executable(tests_${area} ${_srcs})
  # An area that needs a desktop (tests/<area>/needs-display) runs each test under an X server
  # of its own, as the desktop program's tests do, when Xvfb is there; without it, its tests
  # find no display and skip.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/needs-display AND NOT WIN32)
    find_program(KORVAT_XVFB Xvfb)
    find_program(KORVAT_DBUS_RUN_SESSION dbus-run-session)
    if(KORVAT_XVFB AND KORVAT_DBUS_RUN_SESSION)
      set_property(TARGET tests_${area} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/desktop/under-display.sh)
    endif()
  endif()
  target_link_libraries(tests_${area} PRIVATE korvat_test_support korvat_core_internals korvat_testkit GTest::gtest GTest::gtest_main)
  target_include_directories(tests_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(tests_${area} PRIVATE
    KORVAT_BINARY_DIR="${CMAKE_BINARY_DIR}" KORVAT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Under Wine every test program runs whole, once: a Wine start for each test would cost
    # more than most tests take. Tests listed in tests/linux-only.txt are left out there.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/linux-only.txt)
    file(STRINGS ${CMAKE_SOURCE_DIR}/tests/linux-only.txt _skips REGEX "^[^#]")
    list(JOIN _skips ":" _skip_filter)
    add_test(NAME tests_${area} COMMAND tests_${area} --gtest_filter=-${_skip_filter})
    set_tests_properties(tests_${area} PROPERTIES TIMEOUT 400)
  else()
    gtest_discover_tests(tests_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
