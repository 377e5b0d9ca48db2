# What `cmake --install` puts where, and the Debian packages `make package`
# makes of it with CPack (from the objects of the normal build: packaging
# compiles nothing).
#
#   quorvel-core       /usr/bin/mirvakd and its man page; makes the `mirvak`
#                      system user in postinst and starts no service of its
#                      own; stops, restarts and (on purge) drops the unit
#                      `quorvel install` wrote (cmake/debian/core)
#   quorvel-dns        /usr/bin/mirvak-dnsd
#   quorvel-tools      /usr/bin/mirvak-seed, mirvak-loadgen, mirvak-cell-ops
#   quorvel-installer  /usr/bin/quorvel and the deployment playbooks under
#                      /usr/share/quorvel/ansible
#   quorvel            (all) the documentation under /usr/share/doc/quorvel;
#                      depends on core, tools and installer of its version
#
# Every package has its copyright file and changelog.gz under
# /usr/share/doc/<package>; man pages are compressed, binaries stripped of
# what Debian's packages leave out (cmake/debian/strip), the data member
# is gzip. `cmake --install build` (prefix /usr/local unless --prefix says
# otherwise) installs the same files.
#
# CMake's install step, which CPack runs once a package, leaves a list of
# the files it installed in the build directory (install_manifest_<component>.txt,
# as `make install` leaves install_manifest.txt): a record only, which
# nothing reads and a new `make package` overwrites.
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
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${prog}> -DNAME=${prog} "-DSUMMARY=${summary}"
            -DVERSION=${PROJECT_VERSION} -DOUT=${page} -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    COMMAND gzip -9nf ${page}
    DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "man page of ${prog} from its --help" VERBATIM)
  list(APPEND manpages ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

# Each package's copyright file and changelog (a native package's
# changelog.gz, one entry: this version).
set(MIRVAK_PACKAGE_MAINTAINER "mirvak developers <packages@mirvak.org>" CACHE STRING
    "the Maintainer of the Debian packages (name <address>), also the changelog's signer")
# The entry's date is taken once per version and build directory and kept in
# the cache: a date taken at every configure would rewrite the changelog, and
# rebuild it, at every `make`.
if(NOT MIRVAK_PACKAGE_DATE_VERSION STREQUAL PROJECT_VERSION OR NOT MIRVAK_PACKAGE_DATE)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(MIRVAK_PACKAGE_DATE "${date}" CACHE INTERNAL "the changelog entry's date")
  set(MIRVAK_PACKAGE_DATE_VERSION "${PROJECT_VERSION}" CACHE INTERNAL "the version the date was taken for")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
  # gzip gives the file its input's time, which the build reads as out of
  # date at every run: the time of writing instead.
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  COMMENT "the packages' changelog" VERBATIM)
list(APPEND manpages ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_target(mirvak_manpages ALL DEPENDS ${manpages})
foreach(pair core:quorvel-core dns:quorvel-dns tools:quorvel-tools installer:quorvel-installer doc:quorvel)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL core dns tools installer doc)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MIRVAK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MIRVAK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# gzip: one of the data members Debian's tools all read (dpkg reads zstd,
# lintian does not), and a quarter of xz's time for the programs' 80 MB.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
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
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/core/postinst
    ${CMAKE_SOURCE_DIR}/cmake/debian/core/prerm ${CMAKE_SOURCE_DIR}/cmake/debian/core/postrm)
# A solo install runs openssl and curl (and the certificate authorities for
# curl's download); the multi-host deploy's control machine adds Ansible
# and the SSH client, which a solo host never runs.
set(CPACK_DEBIAN_INSTALLER_PACKAGE_DEPENDS "openssl, curl")
set(CPACK_DEBIAN_INSTALLER_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_INSTALLER_PACKAGE_SUGGESTS "ansible-core | ansible, openssh-client")
set(CPACK_COMPONENT_CORE_DESCRIPTION "mirvak mail and groupware server
mirvakd serves mail and groupware for many tenants from one process:
SMTP (inbound, submission and implicit TLS), IMAP, POP3, JMAP, WebDAV with
CalDAV and CardDAV, ManageSieve and the admin and self-service APIs.
.
This package holds the server program and makes its system user. It
starts no service of its own: `quorvel install` (package quorvel-installer)
writes the configuration and the service unit.")
set(CPACK_COMPONENT_DNS_DESCRIPTION "authoritative DNS server of the mirvak mail domains
mirvak-dnsd answers for the zones of the hosted mail domains (MX, SPF,
DKIM, DMARC, MTA-STS and the platform's own records) from the feed the
mail servers publish, with DNSSEC signing and response rate limiting.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "operator and test tools of the mirvak mail platform
mirvak-cell-ops looks after the cell map and the domains' cells of a
multi-cell platform; mirvak-sieve-scan checks every stored Sieve script
against this version's parser (the upgrade's gate); mirvak-seed fills a
store with test mailboxes and messages; mirvak-loadgen drives SMTP, IMAP
and JMAP load against a server.")
set(CPACK_COMPONENT_INSTALLER_DESCRIPTION "installer and operations command of the mirvak mail platform
quorvel plans, checks and installs a mirvak platform: a single host
directly (system user, keys, certificate, object store, service units,
first boot), several hosts through the Ansible playbooks it carries, and
then checks, upgrades and extends it (doctor, dns-check, upgrade,
add-cell).")
set(CPACK_COMPONENT_DOC_DESCRIPTION "mirvak mail and groupware platform (documentation and package set)
The mirvak platform: this package depends on the server, the tools and
the installer of its version, and holds the documentation under
/usr/share/doc/quorvel (configuration, operations, the installer).")
include(CPack)
