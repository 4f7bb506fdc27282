# The table of error numbers on Linux has one source, the README's "Error
# numbers on Linux": the man page's ERRORS list is made from it here, and the
# end-to-end tests check its numbers against those that their cases give. A new
# row of the table is a new row there, and a case that gives it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)

# Sets OUTPUT to the README's table as man(7) paragraphs: ".TP", ".B N", the meaning.
function(lastwrite_error_table output)
    file(READ ${PROJECT_SOURCE_DIR}/README.md text)
    # A semicolon would split CMake's lists: it is kept aside until the end.
    string(REPLACE ";" "<semicolon>" text "${text}")
    string(FIND "${text}" "\n### Error numbers on Linux\n" start)
    if(start LESS 0)
        message(FATAL_ERROR "README.md has no section \"Error numbers on Linux\" for the man page's ERRORS")
    endif()
    string(SUBSTRING "${text}" ${start} -1 text)
    # The rows up to the first line that is not the table's.
    string(REGEX MATCH "\n\\| N \\| meaning \\|\n\\|[-|]+\\|\n(\\|[^\n]*\\|\n)+" table "${text}")
    string(REGEX MATCHALL "\n\\| *[0-9]+ *\\|[^\n]*\\|" rows "${table}")
    if(NOT rows)
        message(FATAL_ERROR "README.md's table of error numbers on Linux has no rows that read \"| N | meaning |\"")
    endif()
    set(roff "")
    foreach(row IN LISTS rows)
        string(REGEX REPLACE "^\n\\| *([0-9]+) *\\| *(.*[^ ]) *\\|$" "\\1" number "${row}")
        string(REGEX REPLACE "^\n\\| *([0-9]+) *\\| *(.*[^ ]) *\\|$" "\\2" meaning "${row}")
        # Backslashes as roff's escape, `code` in bold, and no line that roff
        # would read as a request.
        string(REPLACE "\\" "\\e" meaning "${meaning}")
        string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" meaning "${meaning}")
        string(REGEX REPLACE "^([.'])" "\\\\&\\1" meaning "${meaning}")
        string(APPEND roff ".TP\n.B ${number}\n${meaning}\n")
    endforeach()
    string(REPLACE "<semicolon>" ";" roff "${roff}")
    string(STRIP "${roff}" roff)
    set(${output} "${roff}" PARENT_SCOPE)
endfunction()
