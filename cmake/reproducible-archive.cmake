# CPack runs this after it made the tarball or the ZIP and before it copies the package into
# place: the archive is made again from CPack's staging folder so that every build of a commit
# gives the same bytes. CPack's archive generators add the files in the order the file system
# lists them, which differs between file systems; here the members are sorted by name (byte
# order), owned by root, and carry the time SOURCE_DATE_EPOCH gives (when it is set; CPack takes
# the same time for the .deb), as the reproducible-builds conventions ask. Folders get no entry of
# their own, as in CPack's archives. GNU tar writes the tarball (POSIX ustar, compressed with
# gzip -n: no name, no time); Info-ZIP's zip writes the ZIP without its extra fields (Unix owner,
# access and change times) and, since a ZIP stores local times, in UTC.

set(package ${CPACK_PACKAGE_FILES})
list(LENGTH package count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, CPack made: ${CPACK_PACKAGE_FILES}")
endif()

# The members are named from the staging folder's parent, so that they begin with the package's
# folder (CPACK_INCLUDE_TOPLEVEL_DIRECTORY).
cmake_path(GET CPACK_TEMPORARY_DIRECTORY PARENT_PATH top)
cmake_path(GET CPACK_TEMPORARY_DIRECTORY FILENAME folder)
file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE ${top} ${CPACK_TEMPORARY_DIRECTORY}/*)
list(SORT members COMPARE STRING)
if(NOT members)
  message(FATAL_ERROR "${CPACK_TEMPORARY_DIRECTORY} holds no file")
endif()
list(JOIN members "\n" listing)
set(list_file ${top}/${folder}.members)
file(WRITE ${list_file} "${listing}\n")

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch STREQUAL "" AND NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${epoch}\", not a number of seconds")
endif()

file(REMOVE ${package})
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(time_options)
  if(NOT epoch STREQUAL "")
    set(time_options --mtime=@${epoch})
  endif()
  execute_process(
    COMMAND tar --create --format=ustar --no-recursion --verbatim-files-from
            --files-from=${list_file} --owner=root:0 --group=root:0 ${time_options}
    COMMAND gzip -9n
    WORKING_DIRECTORY ${top}
    OUTPUT_FILE ${package}
    COMMAND_ERROR_IS_FATAL ANY)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  if(NOT epoch STREQUAL "")
    foreach(member IN LISTS members)
      execute_process(COMMAND touch --no-dereference --date=@${epoch} ${top}/${member}
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
  # -X: no extra fields; -D: no folder entries; -nw: names are not patterns; -@: the members, in
  # the order given.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -q -X -D -nw -@ ${package}
    WORKING_DIRECTORY ${top}
    INPUT_FILE ${list_file}
    COMMAND_ERROR_IS_FATAL ANY)
else()
  message(FATAL_ERROR "no reproducible archive for the CPack generator ${CPACK_GENERATOR}")
endif()
