# CHANGELOG.md is the release history, a section per version, newest first;
# the packages' changelogs are made from it when they are packed. Its one
# reader, packaging/changelog.py, checks every line of it here and gives its
# newest dated section, which must be this version's: a version bump comes
# with its section. A first section "## [Unreleased]", Keep a Changelog's place
# for what is not released yet, is no version's (a release refuses it). That
# section's date is the release date, which the man page shows.
set(LASTWRITE_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${LASTWRITE_CHANGELOG} ${CMAKE_CURRENT_LIST_DIR}/changelog.py)

execute_process(COMMAND ${LASTWRITE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/changelog.py check
        ${LASTWRITE_CHANGELOG}
    OUTPUT_VARIABLE newest OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${error}")
endif()
# "VERSION YYYY-MM-DD"; the date has no blank.
string(REGEX MATCH "^(.*) (.*)$" newest "${newest}")
set(newest_version "${CMAKE_MATCH_1}")
set(LASTWRITE_RELEASE_DATE ${CMAKE_MATCH_2})
if(NOT newest_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR
        "The newest section of ${LASTWRITE_CHANGELOG} is for version ${newest_version}, but project() in "
        "CMakeLists.txt says ${PROJECT_VERSION}. Add a section for ${PROJECT_VERSION} at the top of "
        "CHANGELOG.md, above the others: a heading \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" with the "
        "release date, then the changes as \"- \" items, as the sections below it have.")
endif()
