# The libraries of the Windows build. OpenSSL, zstd and libcurl come from KORVAT_WIN_DEPS (built
# once for mingw from Debian's source packages by ./dev win), brotli is compiled from its source
# there; nlohmann-json is headers only and
# GoogleTest is built from the sources libgtest-dev installs. The host's /usr/include is never
# put on the include path: its C headers would shadow mingw's.
if(NOT KORVAT_WIN_DEPS)
  message(FATAL_ERROR "KORVAT_WIN_DEPS must name the folder of the Windows libraries (./dev win)")
endif()

# Every program is linked statically (the C and C++ runtimes and winpthreads too), so it runs
# from any folder under Wine or Windows without DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 10 APIs (GetExtendedTcpTable, SHGetKnownFolderPath, ...), UTF-16 calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

set(OPENSSL_ROOT_DIR ${KORVAT_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

add_library(PkgConfig::ZSTD INTERFACE IMPORTED)
target_include_directories(PkgConfig::ZSTD INTERFACE ${KORVAT_WIN_DEPS}/include)
target_link_libraries(PkgConfig::ZSTD INTERFACE ${KORVAT_WIN_DEPS}/lib/libzstd.a)

# libcurl, static, over the OpenSSL above.
# An imported archive, so that the libraries it needs follow it on every link line.
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${KORVAT_WIN_DEPS}/lib/libcurl.a)
target_include_directories(CURL::libcurl INTERFACE ${KORVAT_WIN_DEPS}/include)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_link_libraries(CURL::libcurl INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 advapi32 bcrypt)

# brotli (the shell's embedded assets), compiled here from the source ./dev win unpacks.
file(GLOB _brotli_source LIST_DIRECTORIES true ${KORVAT_WIN_DEPS}/src/brotli-*)
if(NOT _brotli_source)
  message(FATAL_ERROR "no brotli source under ${KORVAT_WIN_DEPS}/src (./dev win)")
endif()
list(GET _brotli_source 0 _brotli_source)
file(GLOB _brotli_files ${_brotli_source}/c/common/*.c ${_brotli_source}/c/dec/*.c ${_brotli_source}/c/enc/*.c)
add_library(korvat_win_brotli STATIC ${_brotli_files})
target_include_directories(korvat_win_brotli SYSTEM PUBLIC ${_brotli_source}/c/include)
add_library(PkgConfig::BROTLI ALIAS korvat_win_brotli)
add_library(PkgConfig::BROTLI_ENCODER ALIAS korvat_win_brotli)

# nlohmann-json: its folder alone, copied beside the build.
set(_json_include ${CMAKE_BINARY_DIR}/host-headers/json)
file(COPY /usr/include/nlohmann DESTINATION ${_json_include})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_json_include})

# The reference XXH64 of the integrity tests: the single-header library, compiled for Windows.
set(_xxhash_include ${CMAKE_BINARY_DIR}/host-headers/xxhash)
file(COPY /usr/include/xxhash.h DESTINATION ${_xxhash_include})
file(WRITE ${CMAKE_BINARY_DIR}/host-headers/xxhash_impl.c
  "#define XXH_IMPLEMENTATION\n#define XXH_STATIC_LINKING_ONLY\n#include <xxhash.h>\n")
add_library(korvat_reference_xxhash STATIC ${CMAKE_BINARY_DIR}/host-headers/xxhash_impl.c)
target_include_directories(korvat_reference_xxhash SYSTEM PUBLIC ${_xxhash_include})
add_library(PkgConfig::XXHASH ALIAS korvat_reference_xxhash)

# GoogleTest from source, before the project's warning options so that they do not apply to it.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(_target gtest gtest_main gmock)
  if(NOT TARGET GTest::${_target})
    add_library(GTest::${_target} ALIAS ${_target})
  endif()
endforeach()
set(GTest_FOUND TRUE)
