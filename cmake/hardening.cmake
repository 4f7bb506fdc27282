# lastwrite_hardening: the hardening that Debian builds its packages with
# (dpkg-buildflags' defaults on bookworm), for the Linux builds, on a target that
# every program and library here links, as lastwrite_warnings is: each compiler
# flag where the target has it, fortified calls where the code is optimised, and
# relocations made read-only at start-up. PIE is CMake's own: every program a PIE
# where the linker makes one, a later -static or -static-pie on a program's own
# link line taking the place of -pie. LASTWRITE_STATIC_PIE tells whether a static
# build can be a static PIE. Empty on Windows and with -DLASTWRITE_HARDEN=OFF.
add_library(lastwrite_hardening INTERFACE)
if(NOT LASTWRITE_HARDEN OR WIN32)
    return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "LASTWRITE_HAVE${flag}" have_flag)
    check_cxx_compiler_flag(${flag} ${have_flag})
    if(${have_flag})
        target_compile_options(lastwrite_hardening INTERFACE ${flag})
    endif()
endforeach()

# glibc fortifies only optimised code, and warns without optimisation.
target_compile_options(lastwrite_hardening INTERFACE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
target_link_options(lastwrite_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(WARNING "The linker makes no PIE: the programs are linked at a fixed address")
endif()

check_linker_flag(CXX -static-pie LASTWRITE_STATIC_PIE)

# A static PIE relocates itself at start-up; packed relative relocations
# (DT_RELR, glibc 2.36) make that cheaper where the linker packs them. Some
# linkers accept the option and only warn that they ignore it.
if(LASTWRITE_STATIC_PIE)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie LINKER:-z,pack-relative-relocs)
    check_cxx_source_compiles("int main() { return 0; }" LASTWRITE_PACK_RELATIVE_RELOCS FAIL_REGEX "ignored")
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
