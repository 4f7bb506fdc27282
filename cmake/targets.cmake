# Reads the table of targets, cmake/targets, for the toolchain files and the
# build, and writes what the build decided for the scripts.
set(LASTWRITE_TARGETS_TABLE ${CMAKE_CURRENT_LIST_DIR}/targets)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LASTWRITE_TARGETS_TABLE})

# The table's lines as release/targets.py reads them: a line that is blank or
# whose first word starts with "#" is none; the first of the others names the
# columns, the last of which, `what`, takes the rest of each row.
function(lastwrite_target_lines names_out rows_out)
    file(STRINGS ${LASTWRITE_TARGETS_TABLE} lines)
    set(rows "")
    set(names "")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(line STREQUAL "" OR line MATCHES "^#")
            continue()
        endif()
        if(NOT names)
            string(REGEX REPLACE "[ \t]+" ";" names "${line}")
        else()
            list(APPEND rows "${line}")
        endif()
    endforeach()
    if(NOT names)
        message(FATAL_ERROR "${LASTWRITE_TARGETS_TABLE}: no line names the columns")
    endif()
    list(GET names -1 last)
    if(NOT last STREQUAL "what")
        message(FATAL_ERROR "${LASTWRITE_TARGETS_TABLE}: \"what\" must be the last column, since it takes the rest of the line")
    endif()
    set(${names_out} "${names}" PARENT_SCOPE)
    set(${rows_out} "${rows}" PARENT_SCOPE)
endfunction()

# lastwrite_target(target PRESET) or lastwrite_target(triplet TRIPLET) sets
# LASTWRITE_<COLUMN IN CAPITALS> for each column that the table's first line
# names, from the row that has that preset or triplet; a "-" is empty. Where no
# row has it, every one is empty. LASTWRITE_TARGET_COLUMNS lists the columns.
function(lastwrite_target column value)
    lastwrite_target_lines(names rows)
    list(LENGTH names count)
    foreach(name IN ITEMS target triplet ${column})
        if(NOT name IN_LIST names)
            message(FATAL_ERROR "${LASTWRITE_TARGETS_TABLE}: no column \"${name}\" in the line that names the columns")
        endif()
    endforeach()
    list(FIND names ${column} index)
    math(EXPR before_what "${count} - 1")
    set(found "")
    foreach(row IN LISTS rows)
        # The columns before `what`, one word each, then `what` with its blanks.
        set(fields "")
        set(rest "${row}")
        foreach(i RANGE 1 ${before_what})
            if(NOT rest MATCHES "^([^ \t]+)[ \t]+(.*)$")
                message(FATAL_ERROR "${LASTWRITE_TARGETS_TABLE}: row \"${row}\" has fewer values than the table has columns (${count})")
            endif()
            list(APPEND fields "${CMAKE_MATCH_1}")
            set(rest "${CMAKE_MATCH_2}")
        endforeach()
        list(APPEND fields "${rest}")
        list(GET fields ${index} field)
        if(field STREQUAL value)
            set(found "${fields}")
            break()
        endif()
    endforeach()
    set(index 0)
    foreach(name IN LISTS names)
        set(field "")
        if(found)
            list(GET found ${index} field)
            if(field STREQUAL "-")
                set(field "")
            endif()
        endif()
        string(TOUPPER ${name} variable)
        set(LASTWRITE_${variable} "${field}" PARENT_SCOPE)
        math(EXPR index "${index} + 1")
    endforeach()
    set(LASTWRITE_TARGET_COLUMNS "${names}" PARENT_SCOPE)
endfunction()
# Writes lastwrite-build.env into the build folder: what this build is, for the
# scripts (tools/release, tools/check-release, the tests) to `source`, so that
# none of them reads CMake's cache. One NAME='value' line each, in single
# quotes; a value that a target does not have is empty:
#   LASTWRITE_VERSION       the project's version
#   LASTWRITE_DESCRIPTION   its one-line description
#   LASTWRITE_PACKAGE_IDENTIFIER  the winget package's identifier
#   LASTWRITE_<COLUMN>      each column of the target's row in cmake/targets,
#                           by the name in capitals that its first line gives
#                           it: LASTWRITE_TARGET, the preset (empty for a native
#                           build on a machine that the table lacks), and
#                           LASTWRITE_TRIPLET, LASTWRITE_DEBIAN_ARCH, ...,
#                           LASTWRITE_RUNS, as the table's comment describes them
#   LASTWRITE_RUNNER        the command that runs them, before the program and
#                           its arguments: words separated by blanks, none of
#                           which holds one; empty to run them as they are
#   LASTWRITE_STRIP         the strip program for this target's binaries
#   LASTWRITE_STATIC_LINK   how a static build links the program: static-pie
#                           where the target's linker makes a static PIE, else
#                           static (at a fixed address); empty on Windows
function(lastwrite_write_build_env path)
    foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
        if(word MATCHES "[ \t\n]")
            message(FATAL_ERROR "The emulator's command has a blank in \"${word}\", which lastwrite-build.env cannot hold")
        endif()
    endforeach()
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " LASTWRITE_RUNNER)
    set(LASTWRITE_VERSION "${PROJECT_VERSION}")
    set(LASTWRITE_DESCRIPTION "${PROJECT_DESCRIPTION}")
    set(LASTWRITE_STRIP "${CMAKE_STRIP}")
    set(text "# What this build is, for the scripts to source; written by CMake (cmake/targets.cmake).\n")
    string(TOUPPER "${LASTWRITE_TARGET_COLUMNS}" columns)
    foreach(name VERSION DESCRIPTION PACKAGE_IDENTIFIER ${columns} RUNNER STRIP STATIC_LINK)
        string(REPLACE "'" "'\\''" value "${LASTWRITE_${name}}")
        string(APPEND text "LASTWRITE_${name}='${value}'\n")
    endforeach()
    # Rewritten only when it changes, as configure_file would.
    if(EXISTS ${path})
        file(READ ${path} old)
        if(old STREQUAL text)
            return()
        endif()
    endif()
    file(WRITE ${path} "${text}")
endfunction()
