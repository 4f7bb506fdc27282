# Run by CPack after it has made a zip. CPack adds a folder's files in the
# order that the file system lists them, so the zip is made anew from the
# same staged files, in name order, without owners or extra time fields (zip
# -X): the same files give the same zip on any file system. With
# SOURCE_DATE_EPOCH set, every file's time is that (see stage.cmake), which a
# zip keeps as local time, hence the fixed zone.
if(CPACK_GENERATOR STREQUAL "ZIP")
    # The staged files, in the folder that the zip holds, NAME.
    get_filename_component(staging ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
    foreach(zip IN LISTS CPACK_PACKAGE_FILES)
        get_filename_component(name ${zip} NAME_WLE)
        file(GLOB_RECURSE members LIST_DIRECTORIES true RELATIVE ${staging} ${staging}/${name}/*)
        list(APPEND members ${name})
        list(SORT members)
        file(REMOVE ${zip})
        execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -X -9 --quiet ${zip} ${members}
            WORKING_DIRECTORY ${staging} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
