# The Debian package: `cpack -G DEB` in the build directory (or
# `cpack --config BUILD/CPackConfig.cmake`) makes cribwell_VERSION_amd64.deb
# from what `cmake --install` installs under /usr.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cribwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "cribwell maintainers <maintainers@users.noreply.c-seed-cae70cf2.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CI artifact store over HTTP")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build; the package gets a stripped executable.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "cribwell keeps build artifacts on local disk for the life of a CI/CD\n"
  "pipeline run: a job uploads a file under an id of its choosing, later\n"
  "jobs download it, and every artifact expires 15 minutes after its latest\n"
  "upload. It serves its API document and a documentation page, and logs\n"
  "one JSON object per line.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
# Depends comes from dpkg-shlibdeps on the executable.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
