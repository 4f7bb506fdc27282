# The table of error numbers on Linux has one source for its meanings,
# doc/linux.md's "Error numbers", a row an error by name, its meaning a brief
# head, a colon and the rest: the man page's ERRORS list is made from it here,
# each error with the number that the target's own <errno.h> gives it, read with
# the target's compiler (MIPS numbers many otherwise than x86 and ARM do). The
# README gives each row's head. The end-to-end tests check the names against
# those their cases give, the README's heads against the table's, and the
# numbers against what the target's C library says. A new row of the table is a
# new row there and in the README, and a case that gives it.
set(lastwrite_error_source ${PROJECT_SOURCE_DIR}/doc/linux.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lastwrite_error_source})

# Sets OUTPUT to the table as man(7) paragraphs: ".TP", ".BR N (NAME)",
# the meaning.
function(lastwrite_error_table output)
    file(READ ${lastwrite_error_source} text)
    # A semicolon would split CMake's lists: it is kept aside until the end.
    string(REPLACE ";" "<semicolon>" text "${text}")
    string(FIND "${text}" "\n## Error numbers\n" start)
    if(start LESS 0)
        message(FATAL_ERROR "doc/linux.md has no section \"Error numbers\" for the man page's ERRORS")
    endif()
    string(SUBSTRING "${text}" ${start} -1 text)
    # The rows up to the first line that is not the table's.
    set(row_form "\n\\| *(E[A-Z0-9]+) \\(([0-9]+)\\) *\\| *(.*[^ ]) *\\|")
    string(REGEX MATCH "\n\\| error \\(N\\) \\| meaning \\|\n\\|[-|]+\\|\n(\\|[^\n]*\\|\n)+" table "${text}")
    string(REGEX MATCHALL "\n\\| *E[A-Z0-9]+ \\([0-9]+\\) *\\|[^\n]*\\|" rows "${table}")
    if(NOT rows)
        message(FATAL_ERROR "doc/linux.md's table of error numbers has no rows that read "
            "\"| error (N) | meaning |\", such as \"| ENOENT (2) | ... |\"")
    endif()
    # The target's numbers, from its own headers; Windows has none of its own.
    set(macros "")
    if(NOT WIN32)
        set(probe ${CMAKE_CURRENT_BINARY_DIR}/error-numbers.cpp)
        file(WRITE ${probe} "#include <cerrno>\n")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_ARG1} -E -dM ${probe}
            OUTPUT_VARIABLE macros ERROR_VARIABLE error RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "${LASTWRITE_ROW}: the compiler cannot read <cerrno> for the man page's "
                "error numbers: ${error}")
        endif()
        string(PREPEND macros "\n")
    endif()
    set(roff "")
    foreach(row IN LISTS rows)
        string(REGEX REPLACE "^${row_form}$" "\\1" name "${row}")
        string(REGEX REPLACE "^${row_form}$" "\\2" number "${row}")
        string(REGEX REPLACE "^${row_form}$" "\\3" meaning "${row}")
        if(NOT WIN32)
            if(NOT macros MATCHES "\n#define ${name} ([0-9]+)\n")
                message(FATAL_ERROR "${LASTWRITE_ROW}: the target's <cerrno> gives no number for ${name}, "
                    "which doc/linux.md's table of error numbers names")
            endif()
            set(number ${CMAKE_MATCH_1})
        endif()
        # Backslashes as roff's escape, `code` in bold, and no line that roff
        # would read as a request.
        string(REPLACE "\\" "\\e" meaning "${meaning}")
        string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" meaning "${meaning}")
        string(REGEX REPLACE "^([.'])" "\\\\&\\1" meaning "${meaning}")
        string(APPEND roff ".TP\n.BR ${number} \" (${name})\"\n${meaning}\n")
    endforeach()
    string(REPLACE "<semicolon>" ";" roff "${roff}")
    string(STRIP "${roff}" roff)
    set(${output} "${roff}" PARENT_SCOPE)
endfunction()
