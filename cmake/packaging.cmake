# The Debian package (`make deb`, or `cpack -G DEB` in a build folder): what
# the install rules above put under a prefix, under /usr, with its Depends read
# by dpkg-shlibdeps from the shared libraries the tools really link.
set(QX_DEB_MAINTAINER "Seed 179e256a maintainers <maintainers@users.noreply.c-seed-179e256a.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxpacker)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories the staging install creates are 0755 whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs device attestation keyboxes into key files")
set(CPACK_PACKAGE_DESCRIPTION [=[
qxpacker turns keybox files (XML, one Keybox per device with an RSA and an EC
key, each a PEM private key and certificate chain) into one binary key file
per device. qxinspect reads key files back and checks every field, digest,
key and chain; keyboxgen writes keybox files of generated test-only keys.

The package also holds qxpacker's static support library (checksums, ciphers,
attestation request serialisers) with its headers, a CMake package and a
pkg-config file; programs linking it also need libssl-dev.]=])
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libssl-dev, pkg-config")

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps asks only for the expat its symbols need; the package needs
# the release with the fixes for the stack overflow on deep nesting and the
# quadratic rescan of large tokens, which keybox files from outside can
# trigger. The line goes to dpkg-shlibdeps as debian/shlibs.local, which
# takes precedence over the installed symbols file.
set(CPACK_QX_SHLIBS_LOCAL "libexpat 1 libexpat1 (>= 2.5.0-1+deb12u2)")
# Gzips the manual pages and writes the line above where dpkg-shlibdeps runs.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_staging.cmake)

include(CPack)
