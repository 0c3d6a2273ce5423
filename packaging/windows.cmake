# velmora-<version>-windows-x64.zip: flat, so that its files are copied into the \ostrel folders
# one by one (README-Windows.txt says which goes where).
install(TARGETS velmora zentavo-sim RUNTIME DESTINATION .)
# Notepad before Windows 10 1809 shows a file with bare LF line ends as one long line.
configure_file(README-Windows.txt ${CMAKE_CURRENT_BINARY_DIR}/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(velmora-task.xml ${CMAKE_CURRENT_BINARY_DIR}/velmora-task.xml @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_SOURCE_DIR}/velmora.hjson ${CMAKE_CURRENT_BINARY_DIR}/README-Windows.txt
              ${CMAKE_CURRENT_BINARY_DIR}/velmora-task.xml DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME velmora-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
