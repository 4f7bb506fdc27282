# Cross build for Windows with Debian's mingw-w64, the target named by its row
# in cmake/targets (LASTWRITE_TARGET: windows for 32-bit Windows on x86,
# windows-x64 for x64), which gives its triplet, Windows' name for its processor
# and the Wine loader that runs it. The posix-threads flavour of the compiler is
# the one whose std::thread GoogleTest needs. The programs, tests included, run
# under Wine: wine64 for x64 programs, wine for x86 ones.
set(CMAKE_SYSTEM_NAME Windows)

set(LASTWRITE_TARGET "" CACHE STRING "The target, as cmake/targets names it (its preset)")
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
lastwrite_target(target "${LASTWRITE_TARGET}")
if(NOT LASTWRITE_WINDOWS_CPU)
    message(FATAL_ERROR "Set LASTWRITE_TARGET to a Windows target of cmake/targets: windows or windows-x64")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LASTWRITE_TARGET)

set(CMAKE_SYSTEM_PROCESSOR ${LASTWRITE_WINDOWS_CPU})
set(CMAKE_C_COMPILER ${LASTWRITE_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LASTWRITE_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LASTWRITE_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LASTWRITE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps wine64, the 64-bit loader, out of PATH; where there is none, a
# wine that runs both kinds of program.
find_program(LASTWRITE_WINE NAMES ${LASTWRITE_RUNS} wine PATHS /usr/lib/wine)
if(LASTWRITE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LASTWRITE_WINE})
endif()
