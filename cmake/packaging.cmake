# Packages: a .zip for Windows; a .tar.gz and a .deb for Linux.
set(CPACK_PACKAGE_NAME "doVuvidu")
set(CPACK_PACKAGE_VENDOR "doVuvidu developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Runs one update step's installer and appends its update record to the update log")
# Also the Debian package's maintainer.
set(CPACK_PACKAGE_CONTACT "doVuvidu developers <dovuvidu@example.org>")
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_DEBIAN_PACKAGE_NAME dovuvidu)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"doVuvidu runs the installer command setup.exe -d KORVAL9T -f, waits for it
to end, and appends a three-line update record (title, version, time, date
and the installer's status) to the update log on the system drive.")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
