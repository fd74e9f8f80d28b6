# The Linux .deb (scripts/package.sh makes the .tar.gz, and the Windows .zip,
# which it signs the program for before zipping it).
if(WIN32)
  return()
endif()
set(CPACK_PACKAGE_NAME "doVuvidu")
set(CPACK_PACKAGE_VENDOR "${DOVUVIDU_VENDOR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${DOVUVIDU_DESCRIPTION}")
# Also the Debian package's maintainer, as in packaging/debian/changelog.
set(CPACK_PACKAGE_CONTACT "${DOVUVIDU_VENDOR} <dovuvidu@example.org>")
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_PACKAGE_NAME dovuvidu)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"doVuvidu runs the installer command setup.exe -d KORVAL9T -f, waits for it
to end, and appends a three-line update record (title, version, time, date
and the installer's status) to the update log on the system drive.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The logrotate file is the administrator's to change: kept on upgrades.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles)
include(CPack)
