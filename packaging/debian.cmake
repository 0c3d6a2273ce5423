# velmora_<version>_<arch>.deb: the program, its systemd unit, the sample configuration as a
# conffile, and the copyright and changelog that Debian policy asks for.
set(_debian ${CMAKE_CURRENT_SOURCE_DIR}/debian)
set(_generated ${CMAKE_CURRENT_BINARY_DIR}/debian)

install(TARGETS velmora RUNTIME DESTINATION bin)
install(FILES ${_debian}/velmora.service DESTINATION /lib/systemd/system)
install(PROGRAMS ${_debian}/panel-host-set DESTINATION lib/velmora)
# The stand-ins for the manager and the panel sender, to try the service before the plant is
# connected (docs/deployment.md). Off the PATH, so that nothing finds them by accident.
install(TARGETS velmora-manager-sim zentavo-sim RUNTIME DESTINATION lib/velmora/standins)

# The sample configuration as /etc's conffile, with two changes: panel_host is left unset, so
# that the service does not start (panel-host-set) before somebody has named the panel; and
# log_path says that the unit's --log-path wins over it.
file(READ ${PROJECT_SOURCE_DIR}/velmora.hjson _sample)
function(velmora_replace_once text replacement)
  string(FIND "${_sample}" "${text}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "velmora.hjson no longer holds the line the package changes: ${text}")
  endif()
  string(REPLACE "${text}" "${replacement}" _changed "${_sample}")
  set(_sample "${_changed}" PARENT_SCOPE)
endfunction()
velmora_replace_once("\npanel_host: 192.168.10.50:100\n"
  "\n# velmora.service starts only once panel_host is set here: with the built-in address it
# would drive whatever answers there on the plant network. Set it to the panel's address (to
# try velmora with the stand-ins first, see /usr/share/doc/velmora/deployment.md, Debian),
# then: sudo systemctl restart velmora
#panel_host: 192.168.10.50:100\n")
velmora_replace_once("\n# Log file, appended to."
  "\n# velmora.service gives --log-path /var/log/velmora/velmora.log, which wins over this key;
# to change it, override ExecStart (systemctl edit velmora).
# Log file, appended to.")
file(WRITE ${_generated}/velmora.hjson "${_sample}")
install(FILES ${_generated}/velmora.hjson DESTINATION /etc/velmora)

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
