# The Debian packages (`make deb`, or `cpack -G DEB` in a build folder), one
# per install component of the rules above, under /usr:
#   qxpacker           (component tools) the three tools, their manual pages,
#                      bash completions and documentation, with its Depends
#                      read by dpkg-shlibdeps from the shared libraries the
#                      tools really link;
#   libqx-support-dev  (component dev) the support library, its headers, its
#                      CMake package and its pkg-config file.
# A packager names themselves with -DQX_DEB_MAINTAINER="Name <address>".
set(QX_DEB_MAINTAINER "qxpacker developers <qxpacker@qxpacker.org>"
  CACHE STRING "Maintainer field and changelog signature of the Debian packages")
# A build folder configured by an earlier version holds that version's
# placeholder (an address under .example) in its cache; the default replaces it.
if(QX_DEB_MAINTAINER MATCHES "\\.example>$")
  set(QX_DEB_MAINTAINER "qxpacker developers <qxpacker@qxpacker.org>" CACHE STRING
    "Maintainer field and changelog signature of the Debian packages" FORCE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxpacker)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories the staging install creates are 0755 whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packages' own revision after the version: a packager who changes the
# packaging of the same release raises it (and adds a changelog entry).
set(QX_DEB_REVISION 1 CACHE STRING "Debian revision of the packages (the N of <version>-N)")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QX_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QX_DEB_MAINTAINER}")
# Both come from the one source, which names the changelog.
set(CPACK_DEBIAN_PACKAGE_SOURCE qxpacker)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qxpacker)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION [=[packs device attestation keyboxes into key files
qxpacker turns keybox files (XML, one Keybox per device with an RSA and an EC
key, each a PEM private key and certificate chain) into one binary key file
per device. qxinspect reads key files back and checks every field, digest,
key and chain; keyboxgen writes keybox files of generated test-only keys.

The package holds the three tools, their manual pages, bash completions and
the description of the key file format.]=])
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS bash-completion)
# dpkg-shlibdeps asks only for the expat its symbols need; the package needs
# the release with the fixes for the stack overflow on deep nesting and the
# quadratic rescan of large tokens, which keybox files from outside can
# trigger. The line goes to dpkg-shlibdeps as debian/shlibs.local, which
# takes precedence over the installed symbols file.
set(CPACK_QX_SHLIBS_LOCAL "libexpat 1 libexpat1 (>= 2.5.0-1+deb12u2)")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqx-support-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION [=[qxpacker's support library (static library and headers)
The static support library of the qxpacker tools: checksums, a
hexadecimal decoder, AES-128 and RC4 ciphers, and attestation request
serialisers, with its C++ headers, a CMake package (find_package(qx) gives
qx::support) and a pkg-config file (qx-support).]=])
# What the CMake package (find_dependency(OpenSSL 3.0)) and the pkg-config
# file (Requires: libcrypto >= 3.0) look for.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3.0)")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config")

# What Debian asks of every package and a plain install does not need: the
# copyright, the changelog (gzipped in the staging area) and lintian's
# overrides. EXCLUDE_FROM_ALL keeps them to the per-component installs CPack
# makes.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
foreach(component tools dev)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.Debian
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# Gzips the manual pages and changelogs and writes the line above where
# dpkg-shlibdeps runs.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_staging.cmake)

include(CPack)
