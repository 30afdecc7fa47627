# Run by CPack between the staging install and the making of the Debian
# package (CPACK_PRE_BUILD_SCRIPTS of cmake/packaging.cmake).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# Without dpkg-shlibdeps CPack would write a package with no Depends at all.
find_program(QX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT QX_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps: apt-get install dpkg-dev")
endif()

# Debian ships manual pages gzipped; -n leaves the name and time out, so the
# same pages give the same package.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page}: ${status}")
  endif()
endforeach()

# CPack runs dpkg-shlibdeps in this directory and removes debian/ afterwards,
# so the override never reaches the package (tests/deb_test.sh checks both).
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local" "${CPACK_QX_SHLIBS_LOCAL}\n")
