# Cross build for another Linux architecture with Debian's cross compilers, the
# target named by its row in cmake/targets (LASTWRITE_TARGET, such as armhf),
# which gives its triplet. The programs, tests included, run under qemu-user with
# the cross compiler's libraries as their root.
set(CMAKE_SYSTEM_NAME Linux)

set(LASTWRITE_TARGET "" CACHE STRING "The target, as cmake/targets names it (its preset)")
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
lastwrite_target(target "${LASTWRITE_TARGET}")
if(NOT LASTWRITE_RUNS STREQUAL "qemu-user")
    message(FATAL_ERROR "Set LASTWRITE_TARGET to a Linux target of cmake/targets that runs under qemu-user, such as armhf")
endif()
# Checks that configure the compiler in a project of their own need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LASTWRITE_TARGET)

set(CMAKE_SYSTEM_PROCESSOR ${LASTWRITE_MACHINE})
set(CMAKE_C_COMPILER ${LASTWRITE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LASTWRITE_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${LASTWRITE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LASTWRITE_QEMU NAMES qemu-${LASTWRITE_QEMU_CPU}-static qemu-${LASTWRITE_QEMU_CPU})
# The loader searches the cross libraries first: the host's ld.so.cache may list
# its own libraries of that architecture (i386 ones come with Wine), which do not
# match the cross loader.
if(LASTWRITE_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${LASTWRITE_QEMU} -L ${CMAKE_FIND_ROOT_PATH} -E LD_LIBRARY_PATH=${CMAKE_FIND_ROOT_PATH}/lib)
endif()
