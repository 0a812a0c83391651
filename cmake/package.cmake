# Installation and the Debian package. Configure with -DCMAKE_INSTALL_PREFIX=/usr for the
# package's layout (the binary in /usr/bin, settings in /etc); scripts/package.sh does.

include(GNUInstallDirs)

if(PROJECT_VERSION)
    set(QUORVO_UPSTREAM_VERSION ${PROJECT_VERSION})
else()
    set(QUORVO_UPSTREAM_VERSION 0.1.0)
endif()
set(QUORVO_PACKAGE_RELEASE 1)
set(QUORVO_PACKAGE_VERSION ${QUORVO_UPSTREAM_VERSION}-${QUORVO_PACKAGE_RELEASE})
set(CPACK_PACKAGE_CONTACT "Quorvo developers <maintainers@quorvo.org>")

set(QUORVO_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(QUORVO_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
configure_file(${QUORVO_PACKAGING}/quorvo.service.in ${QUORVO_PACKAGING_OUT}/quorvo.service @ONLY)
configure_file(${QUORVO_PACKAGING}/quorvo.8 ${QUORVO_PACKAGING_OUT}/quorvo.8 @ONLY)
configure_file(${QUORVO_PACKAGING}/changelog.in ${QUORVO_PACKAGING_OUT}/changelog.Debian @ONLY)

# Debian keeps manual pages and changelogs compressed, without a name or time stamp inside.
set(QUORVO_COMPRESSED)
foreach(name quorvo.8 changelog.Debian)
    add_custom_command(
        OUTPUT ${QUORVO_PACKAGING_OUT}/${name}.gz
        COMMAND gzip -9nkf ${QUORVO_PACKAGING_OUT}/${name}
        DEPENDS ${QUORVO_PACKAGING_OUT}/${name}
        VERBATIM)
    list(APPEND QUORVO_COMPRESSED ${QUORVO_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(quorvo_packaging_files ALL DEPENDS ${QUORVO_COMPRESSED})

install(TARGETS quorvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QUORVO_PACKAGING_OUT}/quorvo.service DESTINATION lib/systemd/system)
# Settings hold the GitHub client secret and the cookie key: readable by root alone. Under the
# prefix /usr they go to /etc (GNUInstallDirs' own rule), elsewhere under the prefix.
if(IS_ABSOLUTE ${CMAKE_INSTALL_FULL_SYSCONFDIR} AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(QUORVO_SETTINGS_DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/quorvo)
else()
    set(QUORVO_SETTINGS_DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quorvo)
endif()
install(FILES ${QUORVO_PACKAGING}/quorvo.env
    DESTINATION ${QUORVO_SETTINGS_DESTINATION}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${QUORVO_PACKAGING_OUT}/quorvo.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${QUORVO_PACKAGING}/copyright ${QUORVO_PACKAGING_OUT}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${QUORVO_PACKAGING}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorvo)

# The .deb: `cpack -G DEB` in a build tree configured as above.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvo)
set(CPACK_PACKAGE_VERSION ${QUORVO_UPSTREAM_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted URL shortener")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorvo turns a long URL pasted on its home page into a short link on the same
site and redirects each visit of the short link to the stored URL. People sign
in with GitHub and manage their links on a dashboard. One process keeps the
links in an SQLite file, or several share a PostgreSQL database.
.
This package runs it as a sandboxed systemd service, quorvo.service, with its
settings in /etc/quorvo/quorvo.env and its database in /var/lib/quorvo.")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVO_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/quorvo/quorvo)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUORVO_PACKAGING}/conffiles ${QUORVO_PACKAGING}/postinst
    ${QUORVO_PACKAGING}/prerm ${QUORVO_PACKAGING}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
