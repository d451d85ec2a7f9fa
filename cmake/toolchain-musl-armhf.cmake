# Static build for 32-bit ARM (hard float) against musl, OpenWrt's C library,
# with the Zig compiler (its clang, musl and libc++). scripts/board/zig.sh
# installs Zig 0.11 from the npm registry into the tree's build-board/zig and
# prints its path. Give it as ZIG (-DZIG=... or the environment), else zig is
# looked up on PATH. Zig keeps what it builds of musl and libc++ in
# $ZIG_GLOBAL_CACHE_DIR (default ~/.cache/zig).
#
# Every program links statically: point CMAKE_FIND_ROOT_PATH at a system root
# of static platform libraries (devicestubs/ with -DBUILD_SHARED_LIBS=OFF).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT ZIG)
  if(DEFINED ENV{ZIG})
    set(ZIG "$ENV{ZIG}")
  else()
    find_program(ZIG zig)
  endif()
endif()
if(NOT ZIG)
  message(FATAL_ERROR "no zig: give its path as ZIG (scripts/board/zig.sh installs it)")
endif()
set(ZIG "${ZIG}" CACHE FILEPATH "the Zig compiler")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG)

set(ZIG_TARGET arm-linux-musleabihf)
set(CMAKE_C_COMPILER "${ZIG}" cc -target ${ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${ZIG}" c++ -target ${ZIG_TARGET})
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Told to the tree: its programs are static, so a library to preload has no
# place in this build.
set(VELMO_STATIC_PROGRAMS ON)

# zig ar and zig ranlib, each behind a one-line script: CMake takes a single
# program for them.
set(_zig_tools "${CMAKE_BINARY_DIR}/zig-tools")
foreach(tool ar ranlib)
  if(NOT EXISTS "${_zig_tools}/${tool}")
    file(WRITE "${_zig_tools}/${tool}" "#!/bin/sh\nexec '${ZIG}' ${tool} \"$@\"\n")
    file(CHMOD "${_zig_tools}/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
set(CMAKE_AR "${_zig_tools}/ar" CACHE FILEPATH "archiver")
set(CMAKE_RANLIB "${_zig_tools}/ranlib" CACHE FILEPATH "ranlib")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: a shared library would not go into a static program.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# pkg-config must describe the system root's libraries, never the host's.
# (CMake reads this file again for its test projects, without the root.)
if(CMAKE_FIND_ROOT_PATH)
  set(_velmo_pc "")
  foreach(_root ${CMAKE_FIND_ROOT_PATH})
    list(APPEND _velmo_pc "${_root}/usr/lib/pkgconfig")
  endforeach()
  string(REPLACE ";" ":" _velmo_pc "${_velmo_pc}")
  set(ENV{PKG_CONFIG_LIBDIR} "${_velmo_pc}")
endif()
