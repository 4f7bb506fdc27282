# What the Debian package holds beyond the program: the compressed man page, and
# in the doc folder the machine-readable copyright file and the changelog.

# The copyright file, from LICENSE: the holders from its copyright line, the
# licence text after it, each line indented and an empty one written as " .".
string(REGEX REPLACE "^Copyright \\([cC]\\) " "" LASTWRITE_COPYRIGHT_HOLDERS "${LASTWRITE_COPYRIGHT}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" license "${license}")
string(STRIP "${license}" license)
string(REPLACE "\n" "\n " license " ${license}")
string(REPLACE "\n \n" "\n .\n" LASTWRITE_LICENSE_TEXT "${license}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in copyright @ONLY)

# A changelog's trailer takes a name and an address in angle brackets; until a
# packager gives an address, lintian reports it empty as it reports the
# package's maintainer.
set(LASTWRITE_CHANGELOG_TRAILER "${LASTWRITE_MAINTAINER}")
if(NOT LASTWRITE_MAINTAINER MATCHES "<.+>$")
    string(APPEND LASTWRITE_CHANGELOG_TRAILER " <>")
endif()

# Compressed, as Debian's policy asks; -n keeps no name or time in them. The
# changelog.gz is made by cpack (packaging/depends.cmake), so that only
# packaging needs python3-debian; an install without it has none.
add_custom_command(OUTPUT lastwrite.1.gz
    COMMAND gzip -9nkf lastwrite.1
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/lastwrite.1
    VERBATIM)
add_custom_target(documentation ALL DEPENDS lastwrite.1.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lastwrite.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
