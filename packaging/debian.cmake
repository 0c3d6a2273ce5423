# velmora_<version>_<arch>.deb: the program, its systemd unit, the sample configuration as a
# conffile, and the copyright and changelog that Debian policy asks for.
set(_debian ${CMAKE_CURRENT_SOURCE_DIR}/debian)
set(_generated ${CMAKE_CURRENT_BINARY_DIR}/debian)

install(TARGETS velmora RUNTIME DESTINATION bin)
install(FILES ${_debian}/velmora.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/velmora.hjson DESTINATION /etc/velmora)

set(VELMORA_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# -n: no file name or time stamp in the gzip header, so the package depends on its contents only.
function(velmora_gzip_template template output)
  configure_file(${template} ${_generated}/${output} @ONLY)
  execute_process(COMMAND gzip -9nc ${_generated}/${output}
                  OUTPUT_FILE ${_generated}/${output}.gz COMMAND_ERROR_IS_FATAL ANY)
endfunction()
# A native package (no Debian revision) has changelog.gz, not changelog.Debian.gz.
velmora_gzip_template(${_debian}/changelog.in changelog)
velmora_gzip_template(${_debian}/velmora.8.in velmora.8)
install(FILES ${_debian}/copyright ${_generated}/changelog.gz ${PROJECT_SOURCE_DIR}/docs/deployment.md
        DESTINATION share/doc/velmora)
install(FILES ${_generated}/velmora.8.gz DESTINATION share/man/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Folders 0755 whatever the umask of the one who packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies as dpkg-shlibdeps finds them; adduser for the system user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_PACKAGE_DESCRIPTION
    "velmora follows the plant manager's live event stream, keeps a snapshot of
the vehicle queue, shows it on a 4x32 LED panel by running the panel's sender
program once per line, and serves a Czech status page. It runs as the systemd
service velmora.service.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_debian}/conffiles ${_debian}/postinst ${_debian}/prerm ${_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
