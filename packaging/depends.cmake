# Read by cpack for each package it makes.
#
# No RPM where cmake/targets names no RPM architecture: its name would be
# guessed.
if(CPACK_GENERATOR STREQUAL "RPM" AND CPACK_LASTWRITE_NO_RPM)
    message(FATAL_ERROR "cmake/targets names no RPM architecture for ${CPACK_LASTWRITE_NO_RPM}: "
        "give its row one to make an RPM")
endif()

# A .deb's Depends: the C library, libc6 as every architecture here names it,
# at the newest GLIBC_ symbol version that the program asks for, read with
# readelf, which reads any architecture's ELF.
if(CPACK_GENERATOR STREQUAL "DEB")
    execute_process(COMMAND readelf --version-info --wide ${CPACK_LASTWRITE_PROGRAM}
        OUTPUT_VARIABLE versions COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" versions "${versions}")
    list(TRANSFORM versions REPLACE "Name: GLIBC_" "")
    # A static program asks for none, and depends on nothing.
    if(versions)
        list(SORT versions COMPARE NATURAL ORDER DESCENDING)
        list(GET versions 0 newest)
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
    endif()
endif()
