# SQLite built into the program from Debian's own sqlite3 source package, for the builds that
# carry their SQLite inside (Windows, the portable Linux program): the amalgamation is made inside
# the build folder (scripts/fetch-sqlite-source.sh), so these programs carry the SQLite of the
# .deb's. Defines SQLite::SQLite3.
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
# The compile-time options of Debian's libsqlite3, so every program behaves alike.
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
