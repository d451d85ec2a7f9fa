# 32-bit x86 build on a 64-bit Debian host: g++-12-multilib, and the i386
# development packages through multiarch (dpkg --add-architecture i386).
# A CMAKE_CXX_FLAGS given on the command line replaces these; repeat -m32
# there.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB32_PATHS ON)
# pkg-config must describe the i386 libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
