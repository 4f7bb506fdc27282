# Cross build for another Linux architecture with Debian's cross compilers, the
# target named by its row in cmake/targets (LASTWRITE_TARGET, such as armhf),
# which gives its triplet. The programs, tests included, run under qemu-user on
# the row's first processor (its qemu_cpu column; tests/CMakeLists.txt runs them
# on the others too), with the cross compiler's libraries as their root.
set(CMAKE_SYSTEM_NAME Linux)

set(LASTWRITE_TARGET "" CACHE STRING "The target, as cmake/targets names it (its preset)")
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
lastwrite_target(target "${LASTWRITE_TARGET}")
if(NOT LASTWRITE_RUNS STREQUAL "qemu-user")
    message(FATAL_ERROR "Set LASTWRITE_TARGET to a Linux target of cmake/targets that runs under qemu-user, such as armhf")
endif()
# Checks that configure the compiler in a project of their own need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LASTWRITE_TARGET)
set(row "cmake/targets, row ${LASTWRITE_TARGET}")

string(REPLACE "," ";" LASTWRITE_MACHINES "${LASTWRITE_MACHINE}")
list(GET LASTWRITE_MACHINES 0 CMAKE_SYSTEM_PROCESSOR)
find_program(LASTWRITE_CROSS_CXX ${LASTWRITE_TRIPLET}-g++)
if(NOT LASTWRITE_CROSS_CXX)
    message(FATAL_ERROR "${row}, column triplet: no ${LASTWRITE_TRIPLET}-g++ here (Debian's package "
        "g++-${LASTWRITE_TRIPLET}; tools/release --packages lists every row's)")
endif()
set(CMAKE_C_COMPILER ${LASTWRITE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LASTWRITE_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${LASTWRITE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator and its processors. A refusal of these is kept in
# LASTWRITE_TOOLCHAIN_ERROR for CMakeLists.txt to say once project() has found
# the compiler: said here, it would be followed by CMake's own error that it
# found no build program, which it does not look for after a refusal here.
set(LASTWRITE_TOOLCHAIN_ERROR "")
find_program(LASTWRITE_QEMU_PROGRAM NAMES qemu-${LASTWRITE_QEMU}-static qemu-${LASTWRITE_QEMU})
if(NOT LASTWRITE_QEMU_PROGRAM)
    string(CONCAT LASTWRITE_TOOLCHAIN_ERROR "${row}, column qemu: no qemu-${LASTWRITE_QEMU}-static or qemu-${LASTWRITE_QEMU} "
        "here (Debian's qemu-user-static) to run its programs")
    return()
endif()
# Each processor of the row, as qemu names it: a name it lacks would fail every
# test with a line that names neither. (qemu ends its list with status 1.) A
# name that the list gives with blanks (qemu-sparc64's "TI UltraSparc IIi") is
# written with a dash for each, as qemu takes it (TI-UltraSparc-IIi). An
# emulator that lists none (qemu-hppa's) takes no -cpu: its row's qemu_cpu is
# "-", and the programs run without one, as do those of any row that says "-".
string(REPLACE "," ";" LASTWRITE_CPUS "${LASTWRITE_QEMU_CPU}")
execute_process(COMMAND ${LASTWRITE_QEMU_PROGRAM} -cpu help OUTPUT_VARIABLE known ERROR_QUIET)
string(STRIP "${known}" known)
if(LASTWRITE_CPUS AND known STREQUAL "")
    string(CONCAT LASTWRITE_TOOLCHAIN_ERROR "${row}, column qemu_cpu: ${LASTWRITE_QEMU_PROGRAM} lists no processors "
        "(`${LASTWRITE_QEMU_PROGRAM} -cpu help`) and takes none: the column is \"-\" for it")
    return()
endif()
foreach(cpu IN LISTS LASTWRITE_CPUS)
    # The name as a pattern: its characters as they are, a dash a dash or a blank.
    string(REGEX REPLACE "([][.*+?^$()|\\])" "\\\\\\1" pattern "${cpu}")
    string(REPLACE "-" "[- ]" pattern "${pattern}")
    if(NOT known MATCHES "(^|[ \t\n'])${pattern}([ \t\n']|$)")
        string(CONCAT LASTWRITE_TOOLCHAIN_ERROR "${row}, column qemu_cpu: ${LASTWRITE_QEMU_PROGRAM} knows no processor "
            "\"${cpu}\" (`${LASTWRITE_QEMU_PROGRAM} -cpu help` lists those it has; a name listed with blanks is "
            "written with dashes)")
        return()
    endif()
endforeach()
set(cpu_option "")
if(LASTWRITE_CPUS)
    list(GET LASTWRITE_CPUS 0 cpu)
    set(cpu_option -cpu ${cpu})
endif()
# The loader searches the cross libraries first: the host's ld.so.cache may list
# its own libraries of that architecture (i386 ones come with Wine), which do not
# match the cross loader.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${LASTWRITE_QEMU_PROGRAM} ${cpu_option} -L ${CMAKE_FIND_ROOT_PATH} -E LD_LIBRARY_PATH=${CMAKE_FIND_ROOT_PATH}/lib)
