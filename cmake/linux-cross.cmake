# Cross-compiles tarve for another Debian architecture with Debian's cross compilers
# (g++-<triplet>, whose headers and libraries live in /usr/<triplet>). Included by the
# toolchain files of the architectures, after they set:
#
#   TARVE_CROSS_TRIPLET    the GNU triplet, e.g. s390x-linux-gnu
#   TARVE_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   TARVE_CROSS_QEMU       the qemu-user program that runs its programs (Debian:
#                          qemu-user), or nothing where the build host runs them itself
#
# The emulator becomes CMAKE_CROSSCOMPILING_EMULATOR: CTest runs the test programs
# through it, and the tests that start tarve themselves start it through it too. GoogleTest
# is built for the target from its sources (tests/CMakeLists.txt).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TARVE_CROSS_PROCESSOR})

find_program(CMAKE_C_COMPILER NAMES ${TARVE_CROSS_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TARVE_CROSS_TRIPLET}-g++ REQUIRED)

# Headers and libraries come from the cross sysroot only; programs from the build host.
set(TARVE_CROSS_SYSROOT /usr/${TARVE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${TARVE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TARVE_CROSS_QEMU)
  find_program(TARVE_QEMU NAMES qemu-${TARVE_CROSS_QEMU} qemu-${TARVE_CROSS_QEMU}-static)
  if(TARVE_QEMU)
    # -L: the target's dynamic loader and libraries are looked up in the sysroot.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVE_QEMU} -L ${TARVE_CROSS_SYSROOT})
  else()
    message(WARNING "qemu-${TARVE_CROSS_QEMU} not found (Debian: qemu-user): the "
      "${TARVE_CROSS_PROCESSOR} programs are built, but the tests cannot run")
  endif()
endif()
