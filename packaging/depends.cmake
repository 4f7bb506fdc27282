# Read by cpack for each package it makes.
#
# No RPM where cmake/targets names no RPM architecture: its name would be
# guessed.
if(CPACK_GENERATOR STREQUAL "RPM" AND CPACK_LASTWRITE_NO_RPM)
    message(FATAL_ERROR "cmake/targets names no RPM architecture for ${CPACK_LASTWRITE_NO_RPM}: "
        "give its row one to make an RPM")
endif()

# A .deb's Depends: what dpkg-shlibdeps gives from the symbols files of the
# libraries that the program links, for a cross build under the target's own
# package names (see packaging/shlibdeps). A static program links none, and
# depends on nothing.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(target "")
    if(CPACK_LASTWRITE_TARGET_TRIPLET AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
        set(target ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} ${CPACK_LASTWRITE_TARGET_TRIPLET})
    endif()
    execute_process(COMMAND ${CPACK_LASTWRITE_SHLIBDEPS} ${CPACK_LASTWRITE_PROGRAM} ${target}
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_DEPENDS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
