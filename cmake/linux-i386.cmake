# Cross-compiles tarve for Linux on 32-bit x86 (Debian's i386) with g++-i686-linux-gnu.
#
#   cmake --workflow --preset i386
#
# An amd64 kernel runs i386 programs itself, so no emulator is needed; only the
# loader and the libraries are not where an i386 system keeps them. The programs are
# therefore linked to name the cross sysroot's loader and to find their libraries
# there, which suits running them on the build host only: built this way they are for
# testing, not for installing on an i386 system.

set(TARVE_CROSS_TRIPLET i686-linux-gnu)
set(TARVE_CROSS_PROCESSOR i686)
set(TARVE_CROSS_QEMU "")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--dynamic-linker=/usr/${TARVE_CROSS_TRIPLET}/lib/ld-linux.so.2 -Wl,-rpath,/usr/${TARVE_CROSS_TRIPLET}/lib")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# A static tarve has no loader to name: the loader options above would make it a
# dynamically loaded program without libraries, which does not start. The i386 build
# therefore links tarve as a distribution would, with the shared libraries.
set(TARVE_LINK shared CACHE STRING "How tarve links its runtime on Linux: static, static-cxx or shared")
