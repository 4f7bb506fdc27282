# CHANGELOG.md is the release history, a section per version, newest first;
# the packages' changelogs are made from it when they are packed
# (release/changelog.py). Its newest dated section must be this version's: a
# version bump comes with its section. A first section "## [Unreleased]", Keep
# a Changelog's place for what is not released yet, is no version's (a release
# refuses it). That section's date is the release date, which the man page
# shows.
set(LASTWRITE_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LASTWRITE_CHANGELOG})

# The command that runs a module of the release with Debian's Python (found by
# cmake/targets.cmake; only packaging needs more than Python itself,
# python3-debian): ${LASTWRITE_RELEASE_PYTHON} release.changelog ...
set(LASTWRITE_RELEASE_PYTHON ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR} ${LASTWRITE_PYTHON} -m)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/release/changelog.py)

set(section_form "\"## [${PROJECT_VERSION}] - YYYY-MM-DD\"")
file(STRINGS ${LASTWRITE_CHANGELOG} newest_section REGEX "^## " LIMIT_COUNT 2)
list(POP_FRONT newest_section first_section)
if(NOT first_section MATCHES "^## \\[Unreleased\\] *$")
    set(newest_section "${first_section}")
endif()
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

# Every line of it is of its form, or the configure stops at it.
execute_process(COMMAND ${LASTWRITE_RELEASE_PYTHON} release.changelog check ${LASTWRITE_CHANGELOG}
    ERROR_VARIABLE error ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${error}")
endif()
