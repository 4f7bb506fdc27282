# `cmake --build BUILD --target msi` makes the Windows installer of this build,
# lastwrite-VERSION-x86.msi or -x64.msi, with Debian's msitools and faketime
# (windows/msi.py).
#
# Its codes are name-based UUIDs (version 5) in the project's own namespace:
# the upgrade code from the architecture alone, so that every version of one
# architecture replaces the one before; the product and package codes from
# the version and the architecture; the components' from their names and the
# architecture, the same in every version, as Windows Installer wants them.
set(namespace a841c9e1-c63b-42f8-9ac4-f94000030d8c)
# x86 or x64, as cmake/targets names them.
set(platform ${LASTWRITE_MSI_PLATFORM})

# The licence's name, LICENSE's first line.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence LIMIT_COUNT 1)

# Windows Installer versions have three fields, each of them needed.
list(SUBLIST LASTWRITE_VERSION_FIELDS 0 3 fields)
list(JOIN fields "." msi_version)

foreach(code
        "UpgradeCode upgrade ${platform}"
        "ProductCode product ${PROJECT_VERSION} ${platform}"
        "PackageCode package ${PROJECT_VERSION} ${platform}"
        "ProgramComponent component Program ${platform}"
        "DocumentsComponent component Documents ${platform}")
    string(REPLACE " " ";" words "${code}")
    list(POP_FRONT words variable)
    list(JOIN words " " name)
    string(UUID ${variable} NAMESPACE ${namespace} NAME "lastwrite ${name}" TYPE SHA1 UPPER)
endforeach()

# Named as cmake/targets names it.
lastwrite_file_name(msi msi)
set(LASTWRITE_MSI ${CMAKE_BINARY_DIR}/${msi})
add_custom_command(OUTPUT ${LASTWRITE_MSI}
    COMMAND ${LASTWRITE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/msi.py ${LASTWRITE_NAME}
            ${CMAKE_CURRENT_LIST_DIR}/lastwrite.wxs ${LASTWRITE_MSI} ${CMAKE_BINARY_DIR}/msi
            $<TARGET_FILE:lastwrite> ${CMAKE_BINARY_DIR}/README.md ${CMAKE_BINARY_DIR}/LICENSE
            ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES
            Version=${msi_version} Platform=${platform} Manufacturer=${LASTWRITE_PUBLISHER}
            Description=${PROJECT_DESCRIPTION} Licence=${licence}
            UpgradeCode=${UpgradeCode} ProductCode=${ProductCode} PackageCode=${PackageCode}
            ProgramComponent=${ProgramComponent} DocumentsComponent=${DocumentsComponent}
    DEPENDS lastwrite ${CMAKE_CURRENT_LIST_DIR}/msi.py ${CMAKE_CURRENT_LIST_DIR}/lastwrite.wxs
            ${CMAKE_BINARY_DIR}/README.md ${CMAKE_BINARY_DIR}/LICENSE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES
    VERBATIM)
add_custom_target(msi DEPENDS ${LASTWRITE_MSI})
# The notices are another target's output: made first, never twice at once.
add_dependencies(msi notices)
