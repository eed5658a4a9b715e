# The Debian package (`make package`): tolvane_<version>_amd64.deb with the
# executable in /opt/tolvane (its config, cache and log folders live beside
# it), the unit tolvane.service for the system account `tolvane`, and the
# maintainer scripts in packaging/debian. Only the executable and the unit
# are built for it (`cpack` does not build everything first).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TOLVANE_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging/debian)
set(TOLVANE_UNIT ${CMAKE_BINARY_DIR}/packaging/tolvane.service)
add_custom_command(OUTPUT ${TOLVANE_UNIT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND tolvane-unit /opt/tolvane/tolvane tolvane /var/lib/tolvane/.tolvane > ${TOLVANE_UNIT}
  DEPENDS tolvane-unit VERBATIM)
set(TOLVANE_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${TOLVANE_CHANGELOG}
  COMMAND gzip -9n -c ${TOLVANE_PKG_DIR}/changelog > ${TOLVANE_CHANGELOG}
  DEPENDS ${TOLVANE_PKG_DIR}/changelog VERBATIM)
add_custom_target(package-files DEPENDS tolvane ${TOLVANE_UNIT} ${TOLVANE_CHANGELOG})

install(TARGETS tolvane RUNTIME DESTINATION opt/tolvane)
install(FILES ${TOLVANE_UNIT} DESTINATION lib/systemd/system)
install(FILES ${TOLVANE_PKG_DIR}/copyright ${TOLVANE_CHANGELOG} DESTINATION usr/share/doc/tolvane)
install(FILES ${TOLVANE_PKG_DIR}/lintian-overrides DESTINATION usr/share/lintian/overrides
  RENAME tolvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Tolvane developers <tolvane@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitor for a fleet of SQL Server instances")
set(CPACK_PACKAGE_DESCRIPTION
  "Tolvane polls SQL Server instances through ODBC (FreeTDS), keeps about an hour\n\
of history per instance in memory and serves a read-mostly web site with the\n\
fleet's state, charts and reports. It runs as the systemd service tolvane.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, unixodbc, odbcinst, tdsodbc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${TOLVANE_PKG_DIR}/postinst ${TOLVANE_PKG_DIR}/prerm ${TOLVANE_PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
