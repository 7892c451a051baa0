# The Windows build: the platform layer in src/platform/windows, SQLite compiled from Debian's own
# source package, SHA-1 through the system's CNG, the file dialogs through COM, GoogleTest built
# from Debian's sources with the same compiler, and the UTF-8 application manifest.
enable_language(RC)

set(PELTA2VELUNE_WINDOWS_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/windows/text.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/os_error.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/process.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/file.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/console.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/listing.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/choosers.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/sha1.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/reading.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/backtrace.cpp
)

# Windows 10 is the oldest system the program is made for.
add_compile_definitions(WINVER=0x0A00 _WIN32_WINNT=0x0A00 UNICODE _UNICODE)

# SQLite: the amalgamation is made from Debian's sqlite3 source package inside the build folder
# (scripts/fetch-sqlite-source.sh), so the Windows program carries the SQLite of the Linux one.
set(PELTA2VELUNE_SQLITE_DIR ${CMAKE_BINARY_DIR}/sqlite)
if(NOT EXISTS ${PELTA2VELUNE_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${PELTA2VELUNE_SQLITE_DIR}/sqlite3.h)
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite-source.sh ${PELTA2VELUNE_SQLITE_DIR}
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not make the SQLite amalgamation from Debian's sqlite3 source")
  endif()
endif()
add_library(pelta_sqlite3 STATIC ${PELTA2VELUNE_SQLITE_DIR}/sqlite3.c)
target_include_directories(pelta_sqlite3 SYSTEM PUBLIC ${PELTA2VELUNE_SQLITE_DIR})
# The compile-time options of Debian's libsqlite3, so both programs behave alike.
target_compile_definitions(pelta_sqlite3 PRIVATE
  SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_RTREE=1 SQLITE_SOUNDEX=1
  SQLITE_ENABLE_UNLOCK_NOTIFY SQLITE_OMIT_LOOKASIDE=1 SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ALLOW_ROWID_IN_VIEW SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 SQLITE_ENABLE_LOAD_EXTENSION
  SQLITE_ENABLE_JSON1 SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS3_TOKENIZER=1 SQLITE_USE_URI=1 SQLITE_MAX_SCHEMA_RETRY=25
  SQLITE_ENABLE_PREUPDATE_HOOK SQLITE_ENABLE_SESSION SQLITE_ENABLE_STMTVTAB
  SQLITE_MAX_VARIABLE_NUMBER=250000 SQLITE_MAX_DEFAULT_PAGE_SIZE=32768)
# Third-party code: its warnings are not ours to fix, and its debug information not needed.
target_compile_options(pelta_sqlite3 PRIVATE -w -O2 -g0)
add_library(SQLite::SQLite3 ALIAS pelta_sqlite3)

# GoogleTest from the sources that Debian's googletest package installs, built with the cross
# compiler; nothing is downloaded.
if(PELTA2VELUNE_TESTS)
  set(PELTA2VELUNE_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${PELTA2VELUNE_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(target gtest gtest_main gmock gmock_main)
    target_compile_options(${target} PRIVATE -w)
    if(NOT TARGET GTest::${target})
      add_library(GTest::${target} ALIAS ${target})
    endif()
  endforeach()
  # Tests are listed when CTest runs (under Wine), not while building.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# Runs once the whole project is read, when the targets exist.
function(pelta2velune_finish_windows_targets)
  target_link_libraries(pelta_core PUBLIC SQLite::SQLite3 bcrypt ole32 shell32 uuid)
  # Every function of the program is exported, so that a fatal backtrace can name them.
  target_link_options(pelta2velune PRIVATE -Wl,--export-all-symbols)
  # The manifest goes into every program, so the tests run with the same code page as the
  # program they test. It names the project's version; resource compiles find it in the build
  # folder through their include path.
  set(manifest_dir ${CMAKE_BINARY_DIR}/manifest)
  configure_file(${CMAKE_SOURCE_DIR}/src/platform/windows/pelta2velune.manifest.in
                 ${manifest_dir}/pelta2velune.manifest @ONLY)
  set(manifest_rc ${CMAKE_SOURCE_DIR}/src/platform/windows/pelta2velune.rc)
  foreach(target pelta2velune unit_tests e2e_tests)
    if(TARGET ${target})
      target_sources(${target} PRIVATE ${manifest_rc})
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:-I${manifest_dir}>)
      set_property(SOURCE ${manifest_rc} TARGET_DIRECTORY ${target} APPEND PROPERTY
                   OBJECT_DEPENDS ${manifest_dir}/pelta2velune.manifest)
    endif()
  endforeach()
  # The program alone carries the icon and the version resource, whose version is the project's.
  set(PELTA2VELUNE_ICON ${CMAKE_SOURCE_DIR}/packaging/icon/pelta2velune.ico)
  configure_file(${CMAKE_SOURCE_DIR}/src/platform/windows/version.rc.in
                 ${CMAKE_BINARY_DIR}/version.rc @ONLY)
  target_sources(pelta2velune PRIVATE ${CMAKE_BINARY_DIR}/version.rc)
  set_property(SOURCE ${CMAKE_BINARY_DIR}/version.rc APPEND PROPERTY OBJECT_DEPENDS
               ${PELTA2VELUNE_ICON})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL pelta2velune_finish_windows_targets)

# CLI11 is header-only: the cross build takes Debian's headers (libcli11-dev) through a copy of
# their folder, so that no other host header can reach the MinGW compiler.
find_path(PELTA2VELUNE_CLI11_HEADERS CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(COPY ${PELTA2VELUNE_CLI11_HEADERS}/CLI DESTINATION ${CMAKE_BINARY_DIR}/cli11)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/cli11)
