# Read by cpack for each package it makes, before it installs the files.
#
# No RPM where cmake/targets names no RPM architecture: its name would be
# guessed.
if(CPACK_GENERATOR STREQUAL "RPM" AND CPACK_LASTWRITE_NO_RPM)
    message(FATAL_ERROR "cmake/targets names no RPM architecture for ${CPACK_LASTWRITE_NO_RPM}: "
        "give its row one to make an RPM")
endif()

# A .deb's Depends: what dpkg-shlibdeps gives from the symbols files of the
# libraries that the program links, for a cross build under the target's own
# package names (see packaging/depends.py). A static program links none. Both
# depend on tzdata. Its changelog.gz, in Debian's form, from CHANGELOG.md
# (packaging/changelog.py), compressed as Debian's policy asks, with no name or
# time in it.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(target "")
    if(CPACK_LASTWRITE_TARGET_TRIPLET AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
        set(target ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} ${CPACK_LASTWRITE_TARGET_TRIPLET})
    endif()
    execute_process(COMMAND ${CPACK_LASTWRITE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/depends.py
            ${CPACK_LASTWRITE_PROGRAM} ${target}
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_DEPENDS OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_VARIABLE error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cmake/targets, row ${CPACK_LASTWRITE_TARGET}, columns debian_arch and triplet: "
            "the .deb's Depends cannot be worked out: ${error}")
    endif()
    # And the zone database, without which the C library shows every named zone
    # as UTC, without a word (see packaging/cpack.cmake).
    if(CPACK_DEBIAN_PACKAGE_DEPENDS)
        string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ")
    endif()
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
    execute_process(
        COMMAND ${CPACK_LASTWRITE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/changelog.py debian
                ${CPACK_LASTWRITE_CHANGELOG} ${CPACK_PACKAGE_NAME} "${CPACK_LASTWRITE_DEBIAN_SIGNER}"
        OUTPUT_FILE ${CPACK_LASTWRITE_BUILD}/changelog COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND gzip -9nkf changelog WORKING_DIRECTORY ${CPACK_LASTWRITE_BUILD}
        COMMAND_ERROR_IS_FATAL ANY)
endif()

# The RPM's %changelog, from CHANGELOG.md, signed by the packager, else the
# maintainer.
if(CPACK_GENERATOR STREQUAL "RPM")
    execute_process(
        COMMAND ${CPACK_LASTWRITE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/changelog.py rpm
                ${CPACK_LASTWRITE_CHANGELOG} "${CPACK_LASTWRITE_RPM_SIGNER}" ${CPACK_RPM_PACKAGE_RELEASE}
        OUTPUT_FILE ${CPACK_RPM_CHANGELOG_FILE} COMMAND_ERROR_IS_FATAL ANY)
endif()
