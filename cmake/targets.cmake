# Reads the table of targets, cmake/targets, for the toolchain files and the
# build, and writes what the build decided for the scripts.
set(LASTWRITE_TARGETS_TABLE ${CMAKE_CURRENT_LIST_DIR}/targets)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LASTWRITE_TARGETS_TABLE})
# The columns that the build reads, by the names that the table's first line
# gives them; each is LASTWRITE_<NAME IN CAPITALS> here. The table may hold more.
set(LASTWRITE_TARGET_COLUMNS target triplet debian_arch machine rpm_arch qemu_cpu access_syscall windows_cpu
    zip_name msi_platform scoop_arch runs)

# lastwrite_target(target PRESET) or lastwrite_target(triplet TRIPLET) sets
# LASTWRITE_<COLUMN> for each column above, from the row that has that preset or
# triplet; a "-" is empty. Where no row has it, every one is empty.
function(lastwrite_target column value)
    file(STRINGS ${LASTWRITE_TARGETS_TABLE} lines REGEX "^[^# \t]")
    list(POP_FRONT lines header)
    string(REGEX REPLACE "[ \t]+" ";" names "${header}")
    list(LENGTH names count)
    foreach(name IN LISTS LASTWRITE_TARGET_COLUMNS column)
        list(FIND names ${name} index_${name})
        if(index_${name} LESS 0)
            message(FATAL_ERROR "${LASTWRITE_TARGETS_TABLE}: no column \"${name}\" in the line that names the columns")
        endif()
    endforeach()
    set(found "")
    foreach(row IN LISTS lines)
        string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
        list(LENGTH fields length)
        if(length LESS count)
            message(FATAL_ERROR "${LASTWRITE_TARGETS_TABLE}: ${length} values where the table has ${count} columns: ${row}")
        endif()
        list(GET fields ${index_${column}} field)
        if(field STREQUAL value)
            set(found "${fields}")
            break()
        endif()
    endforeach()
    foreach(name IN LISTS LASTWRITE_TARGET_COLUMNS)
        set(field "")
        if(found)
            list(GET found ${index_${name}} field)
            if(field STREQUAL "-")
                set(field "")
            endif()
        endif()
        string(TOUPPER ${name} variable)
        set(LASTWRITE_${variable} "${field}" PARENT_SCOPE)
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
#   LASTWRITE_QEMU_CPU      qemu-user's name for the processor
#   LASTWRITE_ACCESS_SYSCALL  yes where Linux has the plain access call there
#   LASTWRITE_WINDOWS_CPU   Windows' name for the processor: x86 or AMD64
#   LASTWRITE_ZIP_NAME      the zip's name for it: win32 or win64
#   LASTWRITE_MSI_PLATFORM  the installer's name and platform: x86 or x64
#   LASTWRITE_SCOOP_ARCH    Scoop's name for it: 32bit or 64bit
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
    string(TOUPPER "${LASTWRITE_TARGET_COLUMNS}" columns)
    foreach(name VERSION DESCRIPTION PACKAGE_IDENTIFIER ${columns} RUNNER STRIP)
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
