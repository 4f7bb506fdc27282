# Run by CPack on the staged files before it packs them.
#
# An RPM keeps its licence where rpm's %license puts it, and takes no Debian
# copyright file or changelog.
if(CPACK_GENERATOR STREQUAL "RPM")
    file(REMOVE_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/lastwrite")
    file(COPY "${CPACK_LASTWRITE_LICENSE}"
         DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/licenses/lastwrite")
endif()

# With SOURCE_DATE_EPOCH set, every file and folder takes that time, so that a
# package made later or from another folder is the same, byte for byte.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(
        COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
        COMMAND_ERROR_IS_FATAL ANY)
endif()
