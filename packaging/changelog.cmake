# packaging/changelog is the release history, each entry with its version
# written out, newest first. Its newest entry must be this version's: a version
# bump comes with its entry. That entry's date is the release date, which the
# man page shows.
set(LASTWRITE_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LASTWRITE_CHANGELOG})

file(STRINGS ${LASTWRITE_CHANGELOG} newest_entry REGEX "^lastwrite \\(" LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^lastwrite \\(([^)]+)\\)")
    message(FATAL_ERROR "${LASTWRITE_CHANGELOG} has no entry of the form \"lastwrite (VERSION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR
        "The newest entry of ${LASTWRITE_CHANGELOG} is for version ${CMAKE_MATCH_1}, but project() in "
        "CMakeLists.txt says ${PROJECT_VERSION}. Add an entry for ${PROJECT_VERSION} at the top of the "
        "changelog: its first line \"lastwrite (${PROJECT_VERSION}) unstable; urgency=medium\", the changes, "
        "and its trailer line with the release date, as the entries below it have.")
endif()

# The newest trailer, " -- NAME  Tue, 22 Dec 2026 12:00:00 +0000", gives the date.
file(STRINGS ${LASTWRITE_CHANGELOG} newest_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT newest_trailer MATCHES "  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "The newest entry of ${LASTWRITE_CHANGELOG} has no trailer line with a date")
endif()
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(year ${CMAKE_MATCH_3})
math(EXPR day "${CMAKE_MATCH_1}")
list(FIND month_names ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
foreach(field month day)
    if(${field} LESS 10)
        set(${field} 0${${field}})
    endif()
endforeach()
set(LASTWRITE_RELEASE_DATE ${year}-${month}-${day})
