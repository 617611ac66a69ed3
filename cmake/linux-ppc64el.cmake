# Cross-compiles tarve for Linux on 64-bit little-endian POWER (Debian's ppc64el) with
# g++-powerpc64le-linux-gnu; the tests run under qemu-ppc64le (Debian: qemu-user).
#
#   cmake --workflow --preset ppc64el

set(TARVE_CROSS_TRIPLET powerpc64le-linux-gnu)
set(TARVE_CROSS_PROCESSOR ppc64le)
set(TARVE_CROSS_QEMU ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
