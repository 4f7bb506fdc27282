# Every compiler and linker flag that the build adds is one that the target's
# compiler has been seen to take, not one assumed of it: a new row of
# cmake/targets whose compiler lacks a flag builds without it, and configuring
# says so, naming the row. Each list is tried whole first, one check for all
# where the compiler takes them all, then flag by flag.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

# The row, for what the checks say: "cmake/targets, row armel".
if(LASTWRITE_TARGET)
    set(LASTWRITE_ROW "cmake/targets, row ${LASTWRITE_TARGET}")
else()
    set(LASTWRITE_ROW "this compiler, ${CMAKE_CXX_COMPILER} (no row of cmake/targets)")
endif()

# lastwrite_takes(KIND FLAGS RESULT): RESULT tells whether the compiler (KIND
# "compile") or the link ("link") takes FLAGS, a list, together.
function(lastwrite_takes kind flags result)
    if(kind STREQUAL "compile")
        check_cxx_compiler_flag("${flags}" ${result})
    else()
        check_linker_flag(CXX "${flags}" ${result})
    endif()
    set(${result} ${${result}} PARENT_SCOPE)
endfunction()

# lastwrite_accepted(OUTPUT KIND FLAG...): sets OUTPUT to those of the flags
# that the compiler takes, KIND "compile" (each flag as the compiler takes it)
# or "link" (as the link takes it, LINKER: ones included), and names the others.
function(lastwrite_accepted output kind)
    set(flags ${ARGN})
    string(MAKE_C_IDENTIFIER "LASTWRITE_TAKES_${kind}_${flags}" all)
    lastwrite_takes(${kind} "${flags}" ${all})
    if(${all})
        set(${output} ${flags} PARENT_SCOPE)
        return()
    endif()
    set(accepted "")
    set(refused "")
    foreach(flag IN LISTS flags)
        string(MAKE_C_IDENTIFIER "LASTWRITE_TAKES_${kind}_${flag}" one)
        lastwrite_takes(${kind} "${flag}" ${one})
        if(${one})
            list(APPEND accepted "${flag}")
        else()
            list(APPEND refused "${flag}")
        endif()
    endforeach()
    if(refused)
        list(JOIN refused " " text)
        message(STATUS "${LASTWRITE_ROW}: the ${kind} does not take ${text}, which the build leaves out")
    endif()
    set(${output} ${accepted} PARENT_SCOPE)
endfunction()
