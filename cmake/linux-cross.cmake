# Cross build for another Linux architecture with Debian's cross compilers,
# the target named by its GNU triplet (LASTWRITE_TARGET_TRIPLET, such as
# arm-linux-gnueabihf). The programs, tests included, run under qemu-user with
# the cross compiler's libraries as their root.
set(CMAKE_SYSTEM_NAME Linux)

set(LASTWRITE_TARGET_TRIPLET "" CACHE STRING "The target's GNU triplet, as Debian's cross compilers name it")
if(NOT LASTWRITE_TARGET_TRIPLET)
    message(FATAL_ERROR "Set LASTWRITE_TARGET_TRIPLET, for example to arm-linux-gnueabihf")
endif()
# Checks that configure the compiler in a project of their own need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LASTWRITE_TARGET_TRIPLET)

string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${LASTWRITE_TARGET_TRIPLET}")
set(CMAKE_C_COMPILER ${LASTWRITE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LASTWRITE_TARGET_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${LASTWRITE_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu names a CPU family as the kernel does, not as the triplet does.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
    set(qemu_cpu i386)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "powerpc64le")
    set(qemu_cpu ppc64le)
else()
    set(qemu_cpu ${CMAKE_SYSTEM_PROCESSOR})
endif()
find_program(LASTWRITE_QEMU NAMES qemu-${qemu_cpu}-static qemu-${qemu_cpu})
# The loader searches the cross libraries first: the host's ld.so.cache may list
# its own libraries of that architecture (i386 ones come with Wine), which do not
# match the cross loader.
if(LASTWRITE_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${LASTWRITE_QEMU} -L ${CMAKE_FIND_ROOT_PATH} -E LD_LIBRARY_PATH=${CMAKE_FIND_ROOT_PATH}/lib)
endif()
