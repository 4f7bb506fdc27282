# The packages that `cpack` makes: a .deb (or with -G RPM an .rpm) of a Linux
# build, a zip of a Windows one, each named as cmake/targets names it.
set(CPACK_PACKAGE_NAME "${LASTWRITE_NAME}")
set(CPACK_PACKAGE_CONTACT "${LASTWRITE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "${LASTWRITE_PUBLISHER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [=[
lastwrite FILE prints when FILE was last written, in the local time of the
active time zone, to the minute: month/day/year, two blanks, hour:minute on a
24-hour clock. The time shown is in the offset that the zone's rules give for
the moment of the write, daylight saving and the zone's history included.
It reads only the file's time stamp, never its contents, changes nothing and
takes no options.]=])
# The Windows program is stripped when it is built.
if(NOT WIN32)
    set(CPACK_STRIP_FILES ON)
endif()
# Run on the staged files before they are packed: see the script.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
# Run on each package once made: see the script.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/zip.cmake)
set(CPACK_LASTWRITE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # lastwrite-VERSION-win32.zip or -win64.zip, and the one folder it holds.
    lastwrite_file_name(zip zip)
    if(zip)
        string(REGEX REPLACE "\\.zip$" "" CPACK_PACKAGE_FILE_NAME "${zip}")
    endif()
    include(CPack)
    return()
endif()

set(CPACK_GENERATOR DEB)
# Where the table has no row for a native build, CPack names the .deb and the
# RPM as Debian and rpm do.
lastwrite_file_name(CPACK_DEBIAN_FILE_NAME deb)
if(NOT CPACK_DEBIAN_FILE_NAME)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The target's architectures, as cmake/targets names them: a cross build's
# package is for its target, not for the machine that built it. Where the table
# has no row for a native build, CPack asks dpkg and rpm of this machine.
if(LASTWRITE_DEBIAN_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LASTWRITE_DEBIAN_ARCH})
endif()
# Depends is worked out when the package is made, by dpkg-shlibdeps from the
# libraries that the built program links, and the changelogs are made from
# CHANGELOG.md (see packaging/depends.cmake).
set(CPACK_LASTWRITE_PROGRAM ${CMAKE_BINARY_DIR}/lastwrite)
set(CPACK_LASTWRITE_BUILD ${CMAKE_BINARY_DIR})
set(CPACK_LASTWRITE_PYTHON ${LASTWRITE_PYTHON})
set(CPACK_LASTWRITE_CHANGELOG ${LASTWRITE_CHANGELOG})
set(CPACK_LASTWRITE_DEBIAN_SIGNER "${LASTWRITE_CHANGELOG_TRAILER}")
set(CPACK_LASTWRITE_TARGET "${LASTWRITE_TARGET}")
if(CMAKE_CROSSCOMPILING)
    set(CPACK_LASTWRITE_TARGET_TRIPLET "${LASTWRITE_TRIPLET}")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/depends.cmake)

# The RPM of the same build, for the systems that install RPMs.
# The project has no packager or home page of its own: whoever packages it
# sets them, as the maintainer.
set(LASTWRITE_PACKAGER "" CACHE STRING "The RPMs' Packager tag, as \"Name <address>\"")
set(LASTWRITE_URL "" CACHE STRING "The project's home page, for the RPMs' URL tag")
lastwrite_file_name(CPACK_RPM_FILE_NAME rpm)
if(NOT CPACK_RPM_FILE_NAME)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
endif()
set(CPACK_RPM_PACKAGE_LICENSE ${LASTWRITE_LICENCE})
set(CPACK_RPM_PACKAGE_GROUP "Applications/File")
set(CPACK_RPM_PACKAGE_RELEASE ${LASTWRITE_RPM_RELEASE})
set(CPACK_RPM_PACKAGE_URL "${LASTWRITE_URL}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# The history, from CHANGELOG.md, signed by the packager, else the maintainer.
if(LASTWRITE_PACKAGER)
    set(rpm_signer "${LASTWRITE_PACKAGER}")
else()
    set(rpm_signer "${LASTWRITE_MAINTAINER}")
endif()
set(CPACK_LASTWRITE_RPM_SIGNER "${rpm_signer}")
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/rpm-changelog)
# A target of the table without an RPM architecture has no RPM: see
# packaging/depends.cmake.
if(LASTWRITE_RPM_ARCH)
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${LASTWRITE_RPM_ARCH})
elseif(LASTWRITE_TARGET)
    set(CPACK_LASTWRITE_NO_RPM "${LASTWRITE_TARGET}")
endif()
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# The zone database: without it the C library shows a zone that TZ or
# /etc/localtime names as UTC, without a word. A dependency, not a weaker
# recommendation, since showing the zone's time is the tool's whole job, and
# containers' images leave recommendations out (doc/releasing.md). openSUSE's
# package of it is timezone.
set(CPACK_RPM_PACKAGE_REQUIRES "(tzdata or timezone)")
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
# The folders that the system owns are not the package's.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/licenses /usr/share/man /usr/share/man/man1)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/lastwrite/LICENSE")
# Reproducible: the build time and every file's time are SOURCE_DATE_EPOCH, the
# build host is named for no machine, and rpmbuild neither strips (CPack has,
# with the target's own strip) nor compresses or checks anything of its own.
set(CPACK_RPM_SPEC_MORE_DEFINE [=[
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define __os_install_post %{nil}
%define _build_id_links none
%define debug_package %{nil}]=])
if(LASTWRITE_PACKAGER)
    string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\n%define packager ${LASTWRITE_PACKAGER}")
endif()
include(CPack)
