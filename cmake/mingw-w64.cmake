# Cross build for Windows with Debian's mingw-w64, the target named by its
# triplet (LASTWRITE_TARGET_TRIPLET): i686-w64-mingw32 for 32-bit Windows on
# x86, x86_64-w64-mingw32 for x64. The posix-threads flavour of the compiler is
# the one whose std::thread GoogleTest needs. The programs, tests included, run
# under Wine: wine64 for x64 programs, wine for x86 ones.
set(CMAKE_SYSTEM_NAME Windows)

set(LASTWRITE_TARGET_TRIPLET "" CACHE STRING "The target's triplet, as Debian's mingw-w64 names it")
if(NOT LASTWRITE_TARGET_TRIPLET MATCHES "^(i686|x86_64)-w64-mingw32$")
    message(FATAL_ERROR "Set LASTWRITE_TARGET_TRIPLET to i686-w64-mingw32 or x86_64-w64-mingw32")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LASTWRITE_TARGET_TRIPLET)

# Windows' own names for the two: x86 and AMD64.
if(CMAKE_MATCH_1 STREQUAL "x86_64")
    set(CMAKE_SYSTEM_PROCESSOR AMD64)
    set(wine_names wine64 wine)
else()
    set(CMAKE_SYSTEM_PROCESSOR x86)
    set(wine_names wine)
endif()

set(CMAKE_C_COMPILER ${LASTWRITE_TARGET_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LASTWRITE_TARGET_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LASTWRITE_TARGET_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LASTWRITE_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps wine64, the 64-bit loader, out of PATH.
find_program(LASTWRITE_WINE NAMES ${wine_names} PATHS /usr/lib/wine)
if(LASTWRITE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LASTWRITE_WINE})
endif()
