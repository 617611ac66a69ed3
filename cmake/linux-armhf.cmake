# Cross-compiles tarve for Linux on 32-bit ARM with hardware floating point (Debian's
# armhf) with g++-arm-linux-gnueabihf; the tests run under qemu-arm (Debian: qemu-user).
#
#   cmake --workflow --preset armhf

set(TARVE_CROSS_TRIPLET arm-linux-gnueabihf)
set(TARVE_CROSS_PROCESSOR arm)
set(TARVE_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
