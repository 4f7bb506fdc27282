# Read by cpack for each package it makes. A .deb's Depends: what
# dpkg-shlibdeps gives from the symbols files of the libraries that the
# program links, for a cross build under the target's own package names (see
# packaging/shlibdeps). A static program links none, and depends on nothing.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(target "")
    if(CPACK_LASTWRITE_TARGET_TRIPLET AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
        set(target ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} ${CPACK_LASTWRITE_TARGET_TRIPLET})
    endif()
    execute_process(COMMAND ${CPACK_LASTWRITE_SHLIBDEPS} ${CPACK_LASTWRITE_PROGRAM} ${target}
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_DEPENDS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
