# CPack runs this after it made a package and before it copies it into place: the package is made
# again from CPack's staging folder so that every build of a commit gives the same bytes, as the
# reproducible-builds conventions ask:
#   - every member carries the time SOURCE_DATE_EPOCH gives, when it is set (scripts/package.sh
#     sets it from the commit);
#   - the members are sorted by name (CPack's tarball and ZIP list them in the order the file
#     system lists a folder, which differs between file systems), owned by root, and their modes
#     are the installation's whatever the umask: readable by all, writable by the owner only;
#   - the tarball is GNU tar's POSIX ustar compressed with gzip -n (no name, no time); the ZIP is
#     Info-ZIP's without extra fields (Unix owner, access and change times) and in UTC, since a
#     ZIP stores local times; both without folder entries, as CPack's;
#   - the .deb is made by dpkg-deb (which sorts, and takes its times from SOURCE_DATE_EPOCH) from
#     CPack's files and control file, whose Installed-Size is counted as dpkg-gencontrol counts
#     it: CPack adds up the sizes the file system gives its folders, which differ between file
#     systems.

set(package ${CPACK_PACKAGE_FILES})
list(LENGTH package count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, CPack made: ${CPACK_PACKAGE_FILES}")
endif()
set(staging ${CPACK_TEMPORARY_DIRECTORY})
cmake_path(GET staging PARENT_PATH top)
cmake_path(GET staging FILENAME folder)

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch STREQUAL "" AND NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${epoch}\", not a number of seconds")
endif()

# normalise(FOLDER): modes as the installation's, whatever the umask; every time the epoch's.
function(normalise folder)
  execute_process(COMMAND chmod -R u+rwX,go+rX,go-w ${folder} COMMAND_ERROR_IS_FATAL ANY)
  if(NOT epoch STREQUAL "")
    execute_process(COMMAND find ${folder} -exec touch --no-dereference --date=@${epoch} {} +
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endfunction()

file(REMOVE ${package})
if(CPACK_GENERATOR STREQUAL "TGZ" OR CPACK_GENERATOR STREQUAL "ZIP")
  normalise(${staging})
  # Named from the staging folder's parent, the members begin with the package's folder
  # (CPACK_INCLUDE_TOPLEVEL_DIRECTORY).
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE ${top} ${staging}/*)
  list(SORT members COMPARE STRING)
  if(NOT members)
    message(FATAL_ERROR "${staging} holds no file")
  endif()
  list(JOIN members "\n" listing)
  set(list_file ${top}/${folder}.members)
  file(WRITE ${list_file} "${listing}\n")
  if(CPACK_GENERATOR STREQUAL "TGZ")
    execute_process(
      COMMAND tar --create --format=ustar --no-recursion --verbatim-files-from
              --files-from=${list_file} --owner=root:0 --group=root:0
      COMMAND gzip -9n
      WORKING_DIRECTORY ${top}
      OUTPUT_FILE ${package}
      COMMAND_ERROR_IS_FATAL ANY)
  else()
    # -X: no extra fields; -D: no folder entries; -nw: names are not patterns; -@: the members,
    # in the order given.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -q -X -D -nw -@ ${package}
      WORKING_DIRECTORY ${top}
      INPUT_FILE ${list_file}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
elseif(CPACK_GENERATOR STREQUAL "DEB")
  # The staging folder holds CPack's own files beside the installed ones.
  set(cpack_files control control.tar.gz data.tar.gz debian-binary md5sums)
  set(root ${top}/${folder}.dpkg-deb)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/DEBIAN)
  file(GLOB installed LIST_DIRECTORIES true RELATIVE ${staging} ${staging}/*)
  foreach(entry IN LISTS installed)
    if(NOT entry IN_LIST cpack_files)
      file(COPY ${staging}/${entry} DESTINATION ${root})
    endif()
  endforeach()

  # dpkg-gencontrol's count: each regular file and link in KiB, rounded up; anything else 1 KiB.
  set(size 1)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  foreach(entry IN LISTS entries)
    set(path ${root}/${entry})
    if(entry STREQUAL "DEBIAN" OR entry MATCHES "^DEBIAN/")
      continue()
    elseif(IS_SYMLINK ${path})
      file(READ_SYMLINK ${path} target)
      string(LENGTH "${target}" bytes)
      math(EXPR size "${size} + (${bytes} + 1023) / 1024")
    elseif(IS_DIRECTORY ${path})
      math(EXPR size "${size} + 1")
    else()
      file(SIZE ${path} bytes)
      math(EXPR size "${size} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(READ ${staging}/control cpack_control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n+$" "\nInstalled-Size: ${size}\n" control
                       "${cpack_control}")
  if(control STREQUAL cpack_control)
    message(FATAL_ERROR "CPack's control file does not end with Installed-Size: ${cpack_control}")
  endif()
  file(WRITE ${root}/DEBIAN/control "${control}")
  file(COPY_FILE ${staging}/md5sums ${root}/DEBIAN/md5sums)

  normalise(${root})
  execute_process(
    COMMAND dpkg-deb --root-owner-group -Zgzip --build ${root} ${package}
    OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
else()
  message(FATAL_ERROR "no reproducible package for the CPack generator ${CPACK_GENERATOR}")
endif()
