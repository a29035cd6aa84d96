# Foreign libraries, all from Debian packages (scripts/setup), except BLAKE3,
# whose reference C sources scripts/setup places in .deps/blake3.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(pugixml REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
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
