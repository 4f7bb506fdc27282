# Reads the table of targets, cmake/targets, for the toolchain files and the
# build, and writes what the build decided for the scripts.
set(LASTWRITE_TARGETS_TABLE ${CMAKE_CURRENT_LIST_DIR}/targets)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LASTWRITE_TARGETS_TABLE})
# The table's columns, in order, as the variables that hold them.
set(LASTWRITE_TARGET_COLUMNS TARGET TRIPLET DEBIAN_ARCH MACHINE RPM_ARCH WINDOWS_CPU ZIP_NAME MSI_PLATFORM RUNS)

# lastwrite_target(TARGET preset) or lastwrite_target(TRIPLET triplet) sets
# LASTWRITE_<column> for each column of the row that has that preset or
# triplet; a "-" is empty. Where no row has it, every one is empty.
function(lastwrite_target column value)
    list(FIND LASTWRITE_TARGET_COLUMNS ${column} key)
    list(LENGTH LASTWRITE_TARGET_COLUMNS count)
    file(STRINGS ${LASTWRITE_TARGETS_TABLE} rows REGEX "^[^# \t]")
    set(found "")
    foreach(row IN LISTS rows)
        string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
        list(LENGTH fields length)
        if(length LESS_EQUAL count)
            message(FATAL_ERROR "${LASTWRITE_TARGETS_TABLE}: each row has ${count} columns, then what the target is: ${row}")
        endif()
        list(GET fields ${key} field)
        if(field STREQUAL value)
            set(found "${fields}")
            break()
        endif()
    endforeach()
    set(index 0)
    foreach(name IN LISTS LASTWRITE_TARGET_COLUMNS)
        set(field "")
        if(found)
            list(GET found ${index} field)
            if(field STREQUAL "-")
                set(field "")
            endif()
        endif()
        set(LASTWRITE_${name} "${field}" PARENT_SCOPE)
        math(EXPR index "${index} + 1")
    endforeach()
endfunction()

# Writes lastwrite-build.env into the build folder: what this build is, for the
# scripts (tools/release, tools/check-release, the tests) to `source`, so that
# none of them reads CMake's cache. One NAME='value' line each, in single
# quotes; a value that a target does not have is empty:
#   LASTWRITE_VERSION       the project's version
#   LASTWRITE_DESCRIPTION   its one-line description
#   LASTWRITE_PACKAGE_IDENTIFIER  the winget package's identifier
#   LASTWRITE_TARGET        the target's preset, as cmake/targets names it (empty
#                           for a native build on a machine that the table lacks)
#   LASTWRITE_TRIPLET       the compiler's GNU triplet
#   LASTWRITE_DEBIAN_ARCH   the Debian architecture, the .deb's
#   LASTWRITE_MACHINE       the machine as `uname -m` names it, the tarball's
#   LASTWRITE_RPM_ARCH      the RPM's architecture; empty: no RPM is made
#   LASTWRITE_WINDOWS_CPU   Windows' name for the processor: x86 or AMD64
#   LASTWRITE_ZIP_NAME      the zip's name for it: win32 or win64
#   LASTWRITE_MSI_PLATFORM  the installer's name and platform: x86 or x64
#   LASTWRITE_RUNS          how the programs run here: native, qemu-user, wine
#                           or wine64
#   LASTWRITE_RUNNER        the command that runs them, before the program and
#                           its arguments: words separated by blanks, none of
#                           which holds one; empty to run them as they are
#   LASTWRITE_STRIP         the strip program for this target's binaries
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
    foreach(name VERSION DESCRIPTION PACKAGE_IDENTIFIER ${LASTWRITE_TARGET_COLUMNS} RUNNER STRIP)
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
