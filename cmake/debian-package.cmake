# The Debian package, built by CPack from the Release build:
#   cmake --workflow --preset package
# leaves build/package/totient-ratio_<version>-<release>_amd64.deb.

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
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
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
