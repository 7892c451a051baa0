# What `cmake --install` puts where, and the packages CPack makes from it:
#   Windows: a ZIP with pelta2velune.exe, README.txt (the player's guide), LICENSE.txt and
#            THIRD-PARTY-NOTICES.txt, the texts with Windows line ends so that Notepad on any
#            Windows shows them right, and "Import again (only new scores).cmd", which starts the
#            program beside it to import again;
#   Linux, portable (PELTA2VELUNE_PORTABLE): a .tar.gz that unpacks into one folder with the
#            program (which needs only glibc), README.md (the player's guide), LICENSE,
#            THIRD-PARTY-NOTICES, the icon, and two desktop entries that start the program in a
#            terminal from the folder they lie in (followed there through a link; a copy elsewhere
#            says that it finds no program and waits): "Start pelta2velune.desktop" (with the
#            action to import again) and "Import again (only new scores).desktop";
#   Linux:   a .deb with the program in /usr/bin, its manual page and bash completion, a desktop
#            entry (with an action to import again) and its icon, and in /usr/share/doc/pelta2velune
#            the player's guide as README.md, the third-party notices, the Debian changelog and
#            the copyright file (the LICENSE, machine-readable). Its dependencies are read off the program by
#            dpkg-shlibdeps. The manual page and the completion are made from the built program's
#            --help (packaging/linux), so they list the options it has; the page needs help2man
#            (scripts/install-deps.sh package).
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
# Each package is made again from CPack's files so that every build of a commit gives the same
# bytes (the times from SOURCE_DATE_EPOCH, which scripts/package.sh sets from the commit).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/reproducible-package.cmake)

# copy_with_crlf(SOURCE DESTINATION): the text of SOURCE with Windows line ends, remade whenever
# SOURCE changes.
function(copy_with_crlf source destination)
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${destination} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# Each package carries a player's guide of its own as its README: what that player does, from
# unpacking or installing to what to do when a run fails. The project's README is for building.
set(text_dir ${CMAKE_BINARY_DIR}/package-texts)

if(WIN32)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/README.txt ${text_dir}/guide.txt @ONLY)
  copy_with_crlf(${text_dir}/guide.txt ${text_dir}/README.txt)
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
elseif(PELTA2VELUNE_PORTABLE)
  install(TARGETS pelta2velune RUNTIME DESTINATION .)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/pelta2velune\" COMMAND_ERROR_IS_FATAL ANY)")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/portable/README.md ${text_dir}/README.md
                 @ONLY)
  install(FILES ${text_dir}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
                ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES ${CMAKE_SOURCE_DIR}/packaging/icon/pelta2velune.png
          DESTINATION .)
  # A file manager starts a desktop entry only when it may execute it.
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/linux/portable/Start pelta2velune.desktop"
                "${CMAKE_SOURCE_DIR}/packaging/linux/portable/Import again (only new scores).desktop"
          DESTINATION .
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                      WORLD_EXECUTE)

  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME pelta2velune-${PROJECT_VERSION}-linux-x86_64)
  # The tarball unpacks into one folder named like the file.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  include(GNUInstallDirs)
  set(linux_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
  set(docs_dir ${CMAKE_BINARY_DIR}/package-docs)
  # Laid out as in /usr/share, so that bash-completion finds the completion here too.
  file(MAKE_DIRECTORY ${docs_dir}/bash-completion/completions)

  # Who signed the newest changelog entry maintains the package.
  file(STRINGS ${linux_dir}/changelog signature REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- (.+>)  .*$" "\\1" PELTA2VELUNE_MAINTAINER "${signature}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${linux_dir}/changelog
               ${CMAKE_SOURCE_DIR}/LICENSE)

  # The copyright file holds the LICENSE's terms as a Debian copyright file does: each line
  # indented by a space, an empty line as " .".
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
  string(FIND "${license}" "Permission is hereby granted" terms_start)
  string(SUBSTRING "${license}" ${terms_start} -1 license)
  string(STRIP "${license}" license)
  string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
  string(REGEX REPLACE "\n" "\n " PELTA2VELUNE_LICENSE_TEXT " ${license}")
  configure_file(${linux_dir}/copyright.in ${docs_dir}/copyright @ONLY)

  # The manual page and the bash completion are read off the built program; the completion
  # needs only bash, the page help2man, so a build without help2man makes the page only when
  # asked to (the package-docs target, which scripts/package.sh builds).
  add_custom_command(
    OUTPUT ${docs_dir}/pelta2velune.1 ${docs_dir}/pelta2velune.1.gz
    COMMAND bash ${linux_dir}/man-page.sh $<TARGET_FILE:pelta2velune> ${linux_dir}/pelta2velune.h2m
            ${linux_dir}/changelog ${docs_dir}/pelta2velune.1
    DEPENDS pelta2velune ${linux_dir}/man-page.sh ${linux_dir}/pelta2velune.h2m
            ${linux_dir}/changelog
    COMMENT "Making the manual page from --help")
  add_custom_command(
    OUTPUT ${docs_dir}/bash-completion/completions/pelta2velune
    COMMAND bash ${linux_dir}/completion.sh $<TARGET_FILE:pelta2velune>
            ${linux_dir}/completion.bash.in ${docs_dir}/bash-completion/completions/pelta2velune
    DEPENDS pelta2velune ${linux_dir}/completion.sh ${linux_dir}/completion.bash.in
    COMMENT "Making the bash completion from --help")
  add_custom_command(
    OUTPUT ${docs_dir}/changelog.Debian.gz
    COMMAND gzip -9nc ${linux_dir}/changelog > ${docs_dir}/changelog.Debian.gz
    DEPENDS ${linux_dir}/changelog)
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(in_all ALL)
  else()
    set(in_all)
    message(STATUS "help2man not found: the manual page is made only by the package-docs target")
  endif()
  add_custom_target(package-docs ${in_all}
    DEPENDS ${docs_dir}/pelta2velune.1.gz ${docs_dir}/bash-completion/completions/pelta2velune
            ${docs_dir}/changelog.Debian.gz)

  install(TARGETS pelta2velune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The package's program carries no compiler identification, as Debian's own packages do not.
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pelta2velune\"
      COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${docs_dir}/pelta2velune.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Where bash-completion looks for the completion of a command the first time it is completed.
  install(FILES ${docs_dir}/bash-completion/completions/pelta2velune
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${linux_dir}/pelta2velune.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icon/pelta2velune.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
  configure_file(${linux_dir}/README.md ${text_dir}/README.md @ONLY)
  install(FILES ${text_dir}/README.md ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES
                ${docs_dir}/changelog.Debian.gz ${docs_dir}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The warnings of lintian that do not apply to this package, each with its reason.
  install(FILES ${linux_dir}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME pelta2velune)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  # pelta2velune_<version>-<release>_<architecture>.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELTA2VELUNE_MAINTAINER}")
  # A tool for a game's files, not a game: Debian's games section is for games (in /usr/games).
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the text below it.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "Asks for the Pelta installation folder and the Velune score database,\n"
         "and adds a row to Velune's Scores table for every score Pelta recorded.\n"
         "Both can also be named on the command line, for a run without questions\n"
         "that a script can start; a dry run, an import of only the new scores and\n"
         "a backup of the database come with it.")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
