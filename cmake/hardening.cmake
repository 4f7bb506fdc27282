# lastwrite_hardening: the hardening that Debian builds its packages with
# (dpkg-buildflags' defaults on bookworm), for the Linux builds, on a target that
# every program and library here links, as lastwrite_warnings is: each compiler
# and linker flag where the target's compiler takes it (cmake/flags.cmake),
# fortified calls where the code is optimised, and relocations made read-only at
# start-up. PIE is CMake's own: every program a PIE where the linker makes one,
# a later -static or -static-pie on a program's own link line taking the place
# of -pie. LASTWRITE_STATIC_LINK says how a static build links (static-pie where
# the linker makes a static PIE, else static), and lastwrite_link_static(TARGET)
# links a program so. Empty on Windows and with -DLASTWRITE_HARDEN=OFF (a static
# build is then a plain static program).
add_library(lastwrite_hardening INTERFACE)
set(LASTWRITE_STATIC_LINK "")
if(NOT WIN32)
    set(LASTWRITE_STATIC_LINK static)
endif()

# Links TARGET fully statically, as LASTWRITE_STATIC_LINK says.
function(lastwrite_link_static target)
    if(LASTWRITE_STATIC_LINK STREQUAL "static-pie")
        # The compiler driver takes the last of -pie and -static-pie: this one
        # comes after CMake's -pie, with the libraries.
        target_link_libraries(${target} PRIVATE -static-pie)
        if(LASTWRITE_PACK_RELATIVE_RELOCS)
            target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
        endif()
    else()
        check_linker_flag(CXX -static LASTWRITE_LINKS_STATIC)
        if(NOT LASTWRITE_LINKS_STATIC)
            message(FATAL_ERROR "${LASTWRITE_ROW}: the compiler links no static program (-static): is the "
                "C library's static part there (Debian's libc6-dev for the row's triplet)?")
        endif()
        target_link_options(${target} PRIVATE -static)
    endif()
endfunction()

if(NOT LASTWRITE_HARDEN OR WIN32)
    return()
endif()

include(CheckPIESupported)

lastwrite_accepted(flags compile -fstack-protector-strong -fstack-clash-protection -fcf-protection)
target_compile_options(lastwrite_hardening INTERFACE ${flags})

# glibc fortifies only optimised code, and warns without optimisation.
target_compile_options(lastwrite_hardening INTERFACE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
lastwrite_accepted(flags link LINKER:-z,relro LINKER:-z,now)
target_link_options(lastwrite_hardening INTERFACE ${flags})

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(WARNING "${LASTWRITE_ROW}: the linker makes no PIE: the programs are linked at a fixed address")
endif()

check_linker_flag(CXX -static-pie LASTWRITE_STATIC_PIE)
if(LASTWRITE_STATIC_PIE)
    set(LASTWRITE_STATIC_LINK static-pie)
    # A static PIE relocates itself at start-up; packed relative relocations
    # (DT_RELR, glibc 2.36) make that cheaper where the linker packs them. Some
    # linkers accept the option and only warn that they ignore it.
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie LINKER:-z,pack-relative-relocs)
    check_cxx_source_compiles("int main() { return 0; }" LASTWRITE_PACK_RELATIVE_RELOCS FAIL_REGEX "ignored")
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
