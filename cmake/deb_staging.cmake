# Run by CPack between the staging install and the making of the Debian
# packages (CPACK_PRE_BUILD_SCRIPTS of cmake/packaging.cmake), over the
# staging area that holds one folder per install component.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# Without dpkg-shlibdeps CPack would write a package with no Depends at all.
find_program(QX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT QX_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps: apt-get install dpkg-dev")
endif()

# CPack's strip leaves the compiler's notes (.comment, .note) in the tools
# and does not touch the static library; Debian's own packaging strips both
# (the library of its debug sections only), and so does this.
find_program(QX_STRIP strip)
if(NOT QX_STRIP)
  message(FATAL_ERROR "The Debian package needs strip: apt-get install binutils")
endif()
# One folder per component above usr/: the globs below go by regular
# expression, as a glob's "*" stops at a slash.
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_DIRECTORY}/*")
set(binaries ${staged})
list(FILTER binaries INCLUDE REGEX "/bin/[^/]+$|\\.a$")
foreach(file IN LISTS binaries)
  set(args --remove-section=.comment --remove-section=.note)
  if(file MATCHES "\\.a$")
    list(APPEND args --strip-debug --enable-deterministic-archives)
  endif()
  execute_process(COMMAND "${QX_STRIP}" ${args} "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip ${file}: ${status}")
  endif()
endforeach()

# Debian ships manual pages and changelogs gzipped; -n leaves the name and
# time out, so the same files give the same package.
set(gzipped ${staged})
list(FILTER gzipped INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$|/share/doc/[^/]+/changelog\\.Debian$")
foreach(file IN LISTS gzipped)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file}: ${status}")
  endif()
endforeach()

# CPack runs dpkg-shlibdeps in the component's folder and removes debian/
# afterwards, so the override never reaches the package (tests/deb_test.sh
# checks both). Only the tools' package asks dpkg-shlibdeps.
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/tools/debian/shlibs.local" "${CPACK_QX_SHLIBS_LOCAL}\n")
