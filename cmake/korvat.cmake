# Each folder of sources is globbed, so adding a file needs no edit here.
function(korvat_glob out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# One GoogleTest program per folder under tests/, named tests_<area>.
function(korvat_add_test_area area)
  korvat_glob(_srcs ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(tests_${area} ${_srcs})
  target_link_libraries(tests_${area} PRIVATE korvat_test_support korvat_core_internals korvat_testkit GTest::gtest GTest::gtest_main)
  target_include_directories(tests_${area} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(tests_${area} PRIVATE
    KORVAT_BINARY_DIR="${CMAKE_BINARY_DIR}" KORVAT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(tests_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 300)
endfunction()
