# The package and the target's row of cmake/targets, for the toolchain files
# and the build, as release/targets.py reads the table: it is the table's one
# reader, and writes what the build needs into lastwrite-target.cmake in the
# build folder, which is included here. Then writes what the build decided for
# the scripts.
set(LASTWRITE_TARGETS_TABLE ${CMAKE_CURRENT_LIST_DIR}/targets)
get_filename_component(LASTWRITE_TABLE_READER_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${LASTWRITE_TARGETS_TABLE} ${LASTWRITE_TABLE_READER_ROOT}/release/targets.py)

# Debian's Python, whose modules the release's own (release/) use.
find_program(LASTWRITE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(LASTWRITE_PYTHON python3 REQUIRED)

# lastwrite_target(target PRESET) or lastwrite_target(triplet TRIPLET) sets,
# from the row that has that preset or triplet, LASTWRITE_<COLUMN IN CAPITALS>
# for each column that the table's line of names gives, a "-" as empty, and
# LASTWRITE_TARGET_COLUMNS, their list; and LASTWRITE_<SETTING IN CAPITALS>
# for each of the table's settings: the package's facts (LASTWRITE_NAME,
# LASTWRITE_LICENCE, LASTWRITE_RPM_RELEASE) and the names of the row's files
# (LASTWRITE_DEB, ..., LASTWRITE_MSI), "{version}" in them, empty where the row
# has none of that kind (lastwrite_file_name gives them with the version).
# Where no row has it, every column is empty. A table that cannot be read
# stops the configure, with what release/targets.py says of it.
macro(lastwrite_target column value)
    # Run in the tree's root, which Python searches first for the module.
    execute_process(
        COMMAND ${LASTWRITE_PYTHON} -B -m release.targets --cmake ${column} "${value}"
        WORKING_DIRECTORY ${LASTWRITE_TABLE_READER_ROOT}
        OUTPUT_FILE ${CMAKE_BINARY_DIR}/lastwrite-target.cmake
        ERROR_VARIABLE lastwrite_table_error
        RESULT_VARIABLE lastwrite_table_status)
    if(NOT lastwrite_table_status EQUAL 0)
        string(STRIP "${lastwrite_table_error}" lastwrite_table_error)
        message(FATAL_ERROR "${lastwrite_table_error}")
    endif()
    include(${CMAKE_BINARY_DIR}/lastwrite-target.cmake)
endmacro()

# lastwrite_file_name(VARIABLE KIND) sets VARIABLE to the name of the file KIND
# (deb, rpm, tarball, zip or msi) that a release makes of this build, as
# cmake/targets names it, for this version; empty where the row has none.
function(lastwrite_file_name variable kind)
    string(TOUPPER ${kind} kind)
    string(REPLACE "{version}" "${PROJECT_VERSION}" name "${LASTWRITE_${kind}}")
    set(${variable} "${name}" PARENT_SCOPE)
endfunction()

# Writes lastwrite-build.env into the build folder: what this build is, for the
# scripts (tools/release, tools/check-release, the tests) to `source`, so that
# none of them reads CMake's cache. One NAME='value' line each, in single
# quotes; a value that a target does not have is empty:
#   LASTWRITE_VERSION       the project's version
#   LASTWRITE_DESCRIPTION   its one-line description
#   LASTWRITE_PACKAGE_IDENTIFIER  the winget package's identifier
#   LASTWRITE_<COLUMN>      each column of the target's row in cmake/targets,
#                           by the name in capitals that its line of names
#                           gives it: LASTWRITE_TARGET, the preset (empty for a native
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
