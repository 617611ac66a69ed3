# Cross-compiles tarve for Linux on 64-bit ARM (Debian's arm64) with
# g++-aarch64-linux-gnu; the tests run under qemu-aarch64 (Debian: qemu-user).
#
#   cmake --workflow --preset arm64

set(TARVE_CROSS_TRIPLET aarch64-linux-gnu)
set(TARVE_CROSS_PROCESSOR aarch64)
set(TARVE_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
