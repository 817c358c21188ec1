# The Debian package, built by CPack from the Release build:
#   cmake --workflow --preset package
# leaves build/package/totient-ratio_<version>-<release>_amd64.deb.

# CPack finds the package's dependencies with dpkg-shlibdeps, and the files
# to look at with `file`; without them it would build a package whose Depends
# is empty, or fail only at the end. dpkg-parsechangelog dates the package,
# dpkg-buildflags gives the flags it is built with.
foreach(tool file dpkg-shlibdeps dpkg-parsechangelog dpkg-buildflags)
  string(MAKE_C_IDENTIFIER "TOTIENT_${tool}" variable)
  find_program(${variable} ${tool})
  if(NOT ${variable})
    set(debian_package file)
    if(NOT tool STREQUAL file)
      set(debian_package dpkg-dev)
    endif()
    message(FATAL_ERROR "The Debian package needs ${tool}, which is not installed (Debian: ${debian_package})")
  endif()
endforeach()

# The program is built with the flags Debian builds its own packages with, as
# dpkg-buildflags gives them with every hardening feature on (what
# DEB_BUILD_MAINT_OPTIONS=hardening=+all does in a debian/rules): fortified
# functions, a stack protector, read-only relocations bound at load time. Run
# from the source folder, so that its file prefix map makes the build's paths
# relative. Its -O level (-O2) is dropped: these options come after the build
# type's, so it would replace the -O3 of Release, which the kernel is tuned
# for. The tie between equal ratios needs exact IEEE division, so flags that
# give that up are refused.
foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${TOTIENT_dpkg_buildflags} --get ${flags}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(value UNIX_COMMAND "${value}")
  if(value MATCHES "(^|;)(-Ofast|-ffast-math|-funsafe-math-optimizations)(;|$)")
    message(FATAL_ERROR "dpkg-buildflags --get ${flags} gives ${CMAKE_MATCH_2}, which gives up exact arithmetic")
  endif()
  list(FILTER value EXCLUDE REGEX "^-O")
  set(debian_${flags} ${value})
  string(REPLACE ";" " " shown "${value}")
  message(STATUS "The packaged program's ${flags} from dpkg-buildflags, less -O: ${shown}")
endforeach()
target_compile_options(totient-ratio PRIVATE ${debian_CPPFLAGS} ${debian_CXXFLAGS})
target_link_options(totient-ratio PRIVATE ${debian_LDFLAGS})

# Stripped as dh_strip strips, which also removes the compiler's .comment
# section; CPack's own stripping (CPACK_STRIP_FILES) runs a bare strip. Runs
# after the program's install, which comes first in CMakeLists.txt.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
  --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/totient-ratio\"
  COMMAND_ERROR_IS_FATAL ANY)")

# Reproducible: every time stamp in the package is the date of the Debian
# changelog's latest entry, unless the environment sets SOURCE_DATE_EPOCH
# when the package is made. Directories are 0755 and files keep their
# modes, whatever the umask of whoever builds it.
execute_process(
  COMMAND ${TOTIENT_dpkg_parsechangelog} -l ${PROJECT_SOURCE_DIR}/doc/debian/changelog -STimestamp
  OUTPUT_VARIABLE CPACK_TOTIENT_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian-package-time.cmake)
set(directory_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${directory_permissions})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${directory_permissions})

install(FILES ${PROJECT_SOURCE_DIR}/doc/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_gzipped(debian-changelog ${PROJECT_SOURCE_DIR}/doc/debian/changelog)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog.Debian.gz)
install(FILES ${PROJECT_SOURCE_DIR}/doc/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME totient-ratio)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME totient-ratio)
set(CPACK_PACKAGE_VENDOR "the totient-ratio developers")
set(CPACK_PACKAGE_CONTACT "totient-ratio developers <totient-ratio@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The version (the project's) and the revision are the latest changelog entry's.
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOTIENT_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[largest n/phi(n) below one million, found by brute force
totient-ratio finds the integer n from 1 through 999,999 with the largest
ratio n/phi(n), where phi is Euler's totient, the smallest on a tie. It
counts every totient from scratch by testing each smaller partner with a
binary (Stein) greatest-common-divisor loop, about 5 * 10^11 tests in one
run, with a progress line every 10,000 numbers.

It does this on purpose: the program is a workload for one tight integer
loop and a check that the loop gives exact answers over the whole range.
A complete run takes hours on one core.]=])
include(CPack)
