# The Windows build: the platform layer in src/platform/windows, SQLite compiled from Debian's own
# source package, SHA-1 through the system's CNG, the file dialogs through COM, GoogleTest built
# from Debian's sources with the same compiler, and the UTF-8 application manifest.
enable_language(RC)

set(PELTA2VELUNE_WINDOWS_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/windows/text.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/os_error.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/process.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/file.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/database.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/console.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/listing.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/choosers.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/sha1.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/reading.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/backtrace.cpp
)

# Windows 10 is the oldest system the program is made for.
add_compile_definitions(WINVER=0x0A00 _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
# The linker would write the time of the link into the header and the export table of every
# program; zero in both makes two builds of one commit the same bytes (Windows reads neither).
add_link_options(LINKER:--no-insert-timestamp)

# GCC 12's libstdc++ for MinGW defines std::type_info::operator== inline for C++23, and its static
# library defines it too (GCC bug 110572): where the compiler does not inline it (-O0, a Debug
# build), both copies reach the link, which fails with "multiple definition". The header is used
# from a copy in the build folder that marks the inline definition always_inline, as later
# libstdc++ releases do; a header that needs no mending (a newer compiler) is used as it is.
set(PELTA2VELUNE_TYPEINFO_FIX_DIR ${CMAKE_BINARY_DIR}/libstdcxx-fix)
unset(pelta2velune_typeinfo)
foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(NOT DEFINED pelta2velune_typeinfo AND EXISTS ${dir}/typeinfo)
    set(pelta2velune_typeinfo ${dir}/typeinfo)
  endif()
endforeach()
if(NOT DEFINED pelta2velune_typeinfo)
  message(FATAL_ERROR "The C++ library's <typeinfo> is in none of: "
    "${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}")
endif()
file(READ ${pelta2velune_typeinfo} pelta2velune_header)
set(pelta2velune_inline_equality
  "#if __GXX_TYPEINFO_EQUALITY_INLINE || __cplusplus > 202002L\n  _GLIBCXX23_CONSTEXPR inline bool\n  type_info::operator==")
string(FIND "${pelta2velune_header}" "${pelta2velune_inline_equality}" pelta2velune_at)
if(pelta2velune_at GREATER_EQUAL 0)
  string(REPLACE "${pelta2velune_inline_equality}"
    "#if __GXX_TYPEINFO_EQUALITY_INLINE || __cplusplus > 202002L\n# if ! __GXX_TYPEINFO_EQUALITY_INLINE\n  [[__gnu__::__always_inline__]]\n# endif\n  _GLIBCXX23_CONSTEXPR inline bool\n  type_info::operator=="
    pelta2velune_header "${pelta2velune_header}")
  # Written only when it changes, so that configuring again rebuilds nothing.
  file(WRITE ${PELTA2VELUNE_TYPEINFO_FIX_DIR}/typeinfo.new "${pelta2velune_header}")
  file(COPY_FILE ${PELTA2VELUNE_TYPEINFO_FIX_DIR}/typeinfo.new ${PELTA2VELUNE_TYPEINFO_FIX_DIR}/typeinfo
    ONLY_IF_DIFFERENT)
  # Searched before the compiler's own headers, by every target (GoogleTest's too).
  include_directories(SYSTEM BEFORE ${PELTA2VELUNE_TYPEINFO_FIX_DIR})
else()
  file(REMOVE ${PELTA2VELUNE_TYPEINFO_FIX_DIR}/typeinfo)
endif()

# SQLite: compiled into the program from Debian's own sqlite3 source package.
include(${CMAKE_SOURCE_DIR}/cmake/sqlite.cmake)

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
  target_link_libraries(pelta_core PUBLIC SQLite::SQLite3 bcrypt ntdll ole32 shell32 uuid)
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
