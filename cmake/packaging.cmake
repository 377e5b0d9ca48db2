# What `cmake --install` puts where, and the Debian packages `make package`
# makes of it with CPack (from the objects of the normal build: packaging
# compiles nothing).
#
#   quorvel-core       /usr/bin/mirvakd and its man page; makes the `mirvak`
#                      system user in postinst and starts no service
#   quorvel-dns        /usr/bin/mirvak-dnsd
#   quorvel-tools      /usr/bin/mirvak-seed, mirvak-loadgen, mirvak-cell-ops
#   quorvel-installer  /usr/bin/quorvel and the deployment playbooks under
#                      /usr/share/quorvel/ansible
#   quorvel            (all) the documentation under /usr/share/doc/quorvel;
#                      depends on core, tools and installer of its version
#
# `cmake --install build` (prefix /usr/local unless --prefix says otherwise)
# installs the same files.
include(GNUInstallDirs)
# Installing and packaging build nothing: `make package` builds first, and
# the black-box packaging test packages the build under test as it stands
# (a build started by CPack would relink programs other tests are running).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# name | component | one-line summary for the man page
set(MIRVAK_INSTALLED_PROGRAMS
  "mirvakd|core|the mirvak mail and groupware server"
  "mirvak-dnsd|dns|the authoritative DNS server of the mail domains"
  "mirvak-seed|tools|fill a store with test mailboxes and messages"
  "mirvak-loadgen|tools|drive SMTP, IMAP and JMAP load against a server"
  "mirvak-cell-ops|tools|look after the cell map and the domains' cells"
  "mirvak-sieve-scan|tools|check that every stored Sieve script parses with this version's parser"
  "quorvel|installer|install and look after a mirvak mail platform")

set(manpages "")
foreach(entry ${MIRVAK_INSTALLED_PROGRAMS})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 prog)
  list(GET fields 1 component)
  list(GET fields 2 summary)
  install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  set(page ${CMAKE_BINARY_DIR}/man/${prog}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${prog}> -DNAME=${prog} "-DSUMMARY=${summary}"
            -DVERSION=${PROJECT_VERSION} -DOUT=${page} -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "man page of ${prog} from its --help" VERBATIM)
  list(APPEND manpages ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(mirvak_manpages ALL DEPENDS ${manpages})

# The documentation.
file(GLOB MIRVAK_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${MIRVAK_DOCS}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel COMPONENT doc)

# The playbooks `quorvel install` applies to a multi-host plan.
if(EXISTS ${CMAKE_SOURCE_DIR}/deploy/cell/edge.yml)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/deploy/cell/
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/quorvel/ansible COMPONENT installer)
endif()

# ---- Debian packages ------------------------------------------------------
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE MIRVAK_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT MIRVAK_DEB_ARCH)
  set(MIRVAK_DEB_ARCH amd64)
endif()
set(v ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR mirvak)
set(CPACK_PACKAGE_VERSION ${v})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirvak mail and groupware platform")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL core dns tools installer doc)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "mirvak developers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MIRVAK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
foreach(c core dns tools installer)
  string(TOUPPER ${c} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME quorvel-${c})
  set(CPACK_DEBIAN_${C}_FILE_NAME quorvel-${c}_${v}_${MIRVAK_DEB_ARCH}.deb)
endforeach()
set(CPACK_DEBIAN_DOC_PACKAGE_NAME quorvel)
set(CPACK_DEBIAN_DOC_FILE_NAME quorvel_${v}_all.deb)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DOC_PACKAGE_DEPENDS
    "quorvel-core (= ${v}), quorvel-tools (= ${v}), quorvel-installer (= ${v})")
set(CPACK_DEBIAN_CORE_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/core/postinst)
set(CPACK_DEBIAN_INSTALLER_PACKAGE_DEPENDS "openssl, curl")
set(CPACK_DEBIAN_INSTALLER_PACKAGE_RECOMMENDS "ansible | ansible-core, openssh-client")
set(CPACK_COMPONENT_CORE_DESCRIPTION "the mirvak server, mirvakd (SMTP, IMAP, POP3, JMAP, DAV, ManageSieve)")
set(CPACK_COMPONENT_DNS_DESCRIPTION "mirvak-dnsd, the authoritative DNS server of the mail domains")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "mirvak-seed, mirvak-loadgen, mirvak-cell-ops and mirvak-sieve-scan")
set(CPACK_COMPONENT_INSTALLER_DESCRIPTION "quorvel, the install and operations command, and its playbooks")
set(CPACK_COMPONENT_DOC_DESCRIPTION "the mirvak mail platform: documentation, and the set of its packages")
include(CPack)
