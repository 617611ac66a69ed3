# Cross-compiles tarve for Linux on s390x (64-bit, big-endian) with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-s390x (Debian: qemu-user).
#
#   cmake --workflow --preset s390x

set(TARVE_CROSS_TRIPLET s390x-linux-gnu)
set(TARVE_CROSS_PROCESSOR s390x)
set(TARVE_CROSS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
