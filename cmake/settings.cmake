# Build-wide settings shared by every module.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# A compiler cache shared by every checkout on the machine: paths are made
# relative to the checkout and the working directory is left out of the key,
# so a fresh clone in another folder reuses what an earlier build compiled.
# The sloppiness is what precompiled headers need to be cached at all.
find_program(ORVA_CCACHE ccache)
if(ORVA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(ORVA_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_PCH_EXTERNAL_CHECKSUM=true
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${ORVA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVA_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVA_CCACHE_LAUNCHER})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

option(ORVA_BUILD_TESTS "Build the test suite" ON)
option(ORVA_BUILD_BENCH "Build the benchmarks" ON)
option(ORVA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ORVA_TSAN "Build with ThreadSanitizer" OFF)
option(ORVA_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

# The station folder: every program, library, plugin and asset lands here and
# the programs find their libraries next to themselves.
set(ORVA_STATION_DIR ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${ORVA_STATION_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${ORVA_STATION_DIR})
set(CMAKE_BUILD_RPATH "$ORIGIN;$ORIGIN/..")
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set(CMAKE_BUILD_WITH_INSTALL_RPATH OFF)
set(CMAKE_SKIP_BUILD_RPATH OFF)
# Plain RPATH rather than RUNPATH so that $ORIGIN also covers the libraries a
# dlopen'ed plugin pulls in.
add_link_options(-Wl,--disable-new-dtags)

add_compile_options(-Wall -Wextra)
# Programs too are compiled as position-independent code rather than as
# position-independent executables: a precompiled header is valid only for
# the one setting, and libraries and programs share theirs.
add_compile_options(-fPIC)

if(ORVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORVA_TSAN)
  # -Wno-tsan: the checker does not model standalone fences, and GCC says so
  # at every one inside Asio's inlined code; the warning tells nothing about
  # our code and buried the build's own messages.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
