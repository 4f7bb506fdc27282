# The hardening that Debian builds its packages with (dpkg-buildflags' defaults
# on bookworm), for the Linux builds: each compiler flag where the target has
# it, fortified calls where the code is optimised, PIE, and relocations made
# read-only at start-up. LASTWRITE_STATIC_PIE tells whether a static build can
# be a static PIE.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "LASTWRITE_HAVE${flag}" have_flag)
    check_cxx_compiler_flag(${flag} ${have_flag})
    if(${have_flag})
        add_compile_options(${flag})
    endif()
endforeach()

# glibc fortifies only optimised code, and warns without optimisation.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")

# Every program a PIE; a later -static or -static-pie on a program's own link
# line takes the place of -pie.
add_compile_options(-fPIE)
add_link_options(-pie LINKER:-z,relro LINKER:-z,now)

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
