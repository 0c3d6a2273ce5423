# velmora-<version>-windows-x64.zip: flat, so that its files are copied into the \ostrel folders
# one by one (README-Windows.txt says which goes where).
install(TARGETS velmora velmora-manager-sim zentavo-sim RUNTIME DESTINATION .)
# Every text file with CRLF line ends: Notepad before Windows 10 1809 shows a file with bare LF
# line ends as one long line, and cmd.exe misreads labels in a batch file without them.
set(velmora_zip_texts
    ${CMAKE_CURRENT_SOURCE_DIR}/README-Windows.txt
    ${PROJECT_SOURCE_DIR}/velmora.hjson
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/install-service.cmd
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/uninstall-service.cmd)
foreach(text IN LISTS velmora_zip_texts)
  get_filename_component(name ${text} NAME)
  configure_file(${text} ${CMAKE_CURRENT_BINARY_DIR}/zip/${name} @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zip/${name} DESTINATION .)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME velmora-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
