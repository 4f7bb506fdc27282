# The text files that ship beside the program in the tarballs, zips and
# installers, made in the build folder:
# - README.md, whose links to the project's other documents, which only the
#   source holds, become mentions of where they are: "Releasing
#   (doc/releasing.md in the source)";
# - on Windows, README.md and LICENSE with CR LF line ends, as Windows' own
#   tools (Notepad until Windows 10 1809, type and more in a console) expect.
#   THIRD-PARTY-NOTICES, made when the program is linked, gets them from
#   release/notices.py.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md)
# Writes TEXT into OUTPUT, with CR LF line ends on Windows, and only when it
# changes.
function(lastwrite_shipped_text output text)
    if(WIN32)
        string(REPLACE "\n" "\r\n" text "${text}")
    endif()
    file(CONFIGURE OUTPUT ${output} CONTENT "@text@" @ONLY)
endfunction()

file(READ ${PROJECT_SOURCE_DIR}/README.md text)
# [text](path) and [text](path#anchor), where path is no URL.
string(REGEX REPLACE "\\[([^]]*)\\]\\(([^)#:]+)(#[^)]*)?\\)" "\\1 (\\2 in the source)" text "${text}")
lastwrite_shipped_text(README.md "${text}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE text)
lastwrite_shipped_text(LICENSE "${text}")
