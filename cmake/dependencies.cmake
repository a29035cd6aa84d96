# Foreign libraries, all from Debian packages (scripts/setup), except BLAKE3,
# whose reference C sources scripts/setup places in .deps/blake3.
#
# Start-up cost decides how they are linked: every SSH worker, helper probe
# and completion key press starts a vez process, and each shared object
# costs a mapping and its relocations. So fmt is used in its header-only
# form (Debian ships no archive of it), libcurl is never linked
# (s3/curl_library.cpp loads it on the first S3 request), and with
# VEZ_STATIC_DEPS (the release build) every other library Debian ships as
# an archive is linked from it, beside a static C++ runtime: vez is then
# one file that needs only libc, which also suits copying the helper to
# another host.
option(VEZ_STATIC_DEPS "Link foreign libraries and the C++ runtime statically" OFF)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json REQUIRED)
find_package(pugixml REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(ZLIB REQUIRED)

# fmt::fmt, header-only, for every user.
find_path(VEZ_FMT_INCLUDE_DIR fmt/format.h REQUIRED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1
  INTERFACE_INCLUDE_DIRECTORIES ${VEZ_FMT_INCLUDE_DIR})

# The curl headers only, and the loader's dlopen.
add_library(vez_curl_headers INTERFACE)
target_include_directories(vez_curl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(vez_curl_headers INTERFACE ${CMAKE_DL_LIBS})

if(VEZ_STATIC_DEPS)
  # vez_use_archive(TARGET NAME [more link items]): TARGET links libNAME.a.
  function(vez_use_archive target name)
    find_library(VEZ_ARCHIVE_${name} NAMES lib${name}.a REQUIRED)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
                 ${VEZ_ARCHIVE_${name}} ${ARGN})
  endfunction()
  vez_use_archive(PkgConfig::ZSTD zstd)
  vez_use_archive(PkgConfig::LZ4 lz4)
  vez_use_archive(PkgConfig::SODIUM sodium Threads::Threads)
  vez_use_archive(PkgConfig::XXHASH xxhash)
  vez_use_archive(PkgConfig::RE2 re2 Threads::Threads)
  find_library(VEZ_ARCHIVE_z NAMES libz.a REQUIRED)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${VEZ_ARCHIVE_z}
                        IMPORTED_LOCATION_RELEASE ${VEZ_ARCHIVE_z})
  set_property(TARGET pugixml::pugixml PROPERTY INTERFACE_LINK_LIBRARIES pugixml::static)
  find_library(VEZ_ARCHIVE_sqlite3 NAMES libsqlite3.a REQUIRED)
  set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${VEZ_ARCHIVE_sqlite3}
                        INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};m;Threads::Threads")
  find_library(VEZ_ARCHIVE_crypto NAMES libcrypto.a REQUIRED)
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${VEZ_ARCHIVE_crypto}
                        INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};Threads::Threads")
endif()
if(VEZ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# BLAKE3: the portable code plus the SSE4.1 and AVX2 kernels, chosen at run
# time by its dispatcher. The AVX-512 and SSE2 kernels are left out.
set(BLAKE3_DIR ${PROJECT_SOURCE_DIR}/.deps/blake3/c)
if(NOT EXISTS ${BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 sources are missing; run scripts/setup")
endif()
add_library(blake3 STATIC
  ${BLAKE3_DIR}/blake3.c
  ${BLAKE3_DIR}/blake3_dispatch.c
  ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S)
target_compile_definitions(blake3 PUBLIC BLAKE3_NO_AVX512 BLAKE3_NO_SSE2)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
