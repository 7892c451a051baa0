# What `cmake --install` puts where, and the packages CPack makes from it:
#   Windows: a ZIP with pelta2velune.exe, README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt, the
#            texts with Windows line ends so that Notepad on any Windows shows them right, and
#            "Import again (only new scores).cmd", which starts the program to import again;
#   Linux:   a .deb with the program in /usr/bin, a desktop entry and its icon, and the texts in
#            /usr/share/doc/pelta2velune. Its dependencies are read off the program by
#            dpkg-shlibdeps.
# The version in the packages' names is the project's.

# Packages need the program only, so `install` does not wait for the tests to build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME pelta2velune)
set(CPACK_PACKAGE_VENDOR "the pelta2velune authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Imports Pelta scores into Velune's score database")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

# copy_with_crlf(SOURCE DESTINATION): the text of SOURCE with Windows line ends, remade whenever
# SOURCE changes.
function(copy_with_crlf source destination)
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${destination} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

if(WIN32)
  set(text_dir ${CMAKE_BINARY_DIR}/package-texts)
  copy_with_crlf(${CMAKE_SOURCE_DIR}/README.md ${text_dir}/README.txt)
  copy_with_crlf(${CMAKE_SOURCE_DIR}/LICENSE ${text_dir}/LICENSE.txt)
  copy_with_crlf(${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES ${text_dir}/THIRD-PARTY-NOTICES.txt)
  install(TARGETS pelta2velune RUNTIME DESTINATION .)
  install(FILES ${text_dir}/README.txt ${text_dir}/LICENSE.txt ${text_dir}/THIRD-PARTY-NOTICES.txt
          DESTINATION .)
  # The launcher a player double-clicks to import again; cmd reads a batch file right only with
  # Windows line ends.
  set(PELTA_IMPORT_AGAIN_CMD "${text_dir}/Import again (only new scores).cmd")
  copy_with_crlf("${CMAKE_SOURCE_DIR}/packaging/windows/Import again (only new scores).cmd"
                 "${PELTA_IMPORT_AGAIN_CMD}")
  install(FILES "${PELTA_IMPORT_AGAIN_CMD}" DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME pelta2velune-${PROJECT_VERSION}-windows-x64)
  # The ZIP unpacks into one folder named like the file.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  include(GNUInstallDirs)
  install(TARGETS pelta2velune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/pelta2velune.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icon/pelta2velune.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
                ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  # pelta2velune_<version>-<release>_<architecture>.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the pelta2velune authors")
  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "Imports Pelta scores into Velune's score database\n"
         "Asks for the Pelta installation folder and the Velune score database,\n"
         "and adds a row to Velune's Scores table for every score Pelta recorded.")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
