# Cross toolchain for the Windows x64 product: mingw-w64 GCC with the POSIX
# thread model (std::thread and std::mutex need it), everything linked
# statically so VelmoraHelper.exe and the test programs run on a bare Windows
# (and under Wine) without any mingw runtime DLL beside them.
#
#   cmake -S . -B build/win64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# The libraries Debian ships no Windows build of (PCRE2, minizip, GoogleTest)
# are built by scripts/setup into <build>/third_party/win64; this file makes
# that prefix and Debian's mingw sysroot the only places find_* looks in.

# This file is read a second time as CMAKE_USER_MAKE_RULES_OVERRIDE (set at
# the end), after CMake's Windows-GNU platform rules, which put import
# libraries first: find_library(... z) would take libz.dll.a and the program
# would need zlib1.dll, which Wine happens to ship and a player's Windows does
# not. The product links everything statically, so archives come first.
if(CMAKE_C_COMPILER_ID OR CMAKE_CXX_COMPILER_ID)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ".a" ".lib" ".dll.a")
  return()
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${VELMORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${VELMORA_MINGW_TRIPLE}-windres)

# Same rule as scripts/setup: the build folder is $VELMORA_BUILD_DIR (relative
# to the repository when not absolute), else <repo>/build.
get_filename_component(VELMORA_REPO_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(DEFINED ENV{VELMORA_BUILD_DIR} AND NOT "$ENV{VELMORA_BUILD_DIR}" STREQUAL "")
  get_filename_component(VELMORA_BUILD_ROOT "$ENV{VELMORA_BUILD_DIR}" ABSOLUTE
                         BASE_DIR "${VELMORA_REPO_DIR}")
else()
  set(VELMORA_BUILD_ROOT "${VELMORA_REPO_DIR}/build")
endif()
if(NOT VELMORA_WIN64_PREFIX)
  set(VELMORA_WIN64_PREFIX "${VELMORA_BUILD_ROOT}/third_party/win64")
endif()
set(VELMORA_MINGW_SYSROOT /usr/${VELMORA_MINGW_TRIPLE})

# Host programs (python3, openssl, ...) are found on the host; headers,
# libraries and CMake packages only in the prefix and the mingw sysroot, so a
# Linux library can never be picked up by mistake.
set(CMAKE_FIND_ROOT_PATH "${VELMORA_WIN64_PREFIX}" "${VELMORA_MINGW_SYSROOT}")
list(APPEND CMAKE_PREFIX_PATH "${VELMORA_WIN64_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's mingw zlib comes as libz.a and an import library for zlib1.dll;
# the product carries no DLLs, so FindZLIB must take the archive.
set(ZLIB_USE_STATIC_LIBS ON)
if(NOT CMAKE_USER_MAKE_RULES_OVERRIDE)
  set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_FILE}")
endif()

# No libgcc_s, libstdc++ or libwinpthread DLL at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest and gtest_discover_tests() run the cross-built programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
