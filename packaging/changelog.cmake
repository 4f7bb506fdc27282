# CHANGELOG.md is the release history, a section per version, newest first;
# the packages' changelogs are made from it (packaging/package-changelog). Its
# newest section must be this version's: a version bump comes with its
# section. That section's date is the release date, which the man page shows.
set(LASTWRITE_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LASTWRITE_CHANGELOG})

set(section_form "\"## [${PROJECT_VERSION}] - YYYY-MM-DD\"")
file(STRINGS ${LASTWRITE_CHANGELOG} newest_section REGEX "^## " LIMIT_COUNT 1)
if(NOT newest_section MATCHES "^## \\[([^]]+)\\] - (.*)$")
    message(FATAL_ERROR
        "${LASTWRITE_CHANGELOG} has no section heading of the form \"## [VERSION] - YYYY-MM-DD\"")
endif()
set(newest_version ${CMAKE_MATCH_1})
set(newest_date ${CMAKE_MATCH_2})
if(NOT newest_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR
        "The newest section of ${LASTWRITE_CHANGELOG} is for version ${newest_version}, but project() in "
        "CMakeLists.txt says ${PROJECT_VERSION}. Add a section for ${PROJECT_VERSION} at the top of "
        "CHANGELOG.md, above the others: a heading ${section_form} with the release date, then the "
        "changes as \"- \" items, as the sections below it have.")
endif()
if(NOT newest_date MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
    message(FATAL_ERROR
        "The newest section of ${LASTWRITE_CHANGELOG}, \"${newest_section}\", has no date of the form "
        "YYYY-MM-DD: write its heading as ${section_form}, such as \"## [${PROJECT_VERSION}] - 2026-12-22\".")
endif()
set(LASTWRITE_RELEASE_DATE ${newest_date})

# Writes OUTPUT, the changelog of a package of FORM (debian, or rpm followed by
# the RPM's release number), signed by SIGNER, when the build is configured:
# what the changelog's checks find stops the configure.
function(lastwrite_package_changelog form output signer)
    execute_process(
        COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package-changelog ${form} ${LASTWRITE_CHANGELOG}
                ${signer} ${ARGN}
        OUTPUT_FILE ${output} ERROR_VARIABLE error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${error}")
    endif()
endfunction()
