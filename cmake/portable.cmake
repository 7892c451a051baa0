# The portable Linux build (PELTA2VELUNE_PORTABLE, the "portable" preset): one program that needs
# nothing of the system but glibc (2.34 or later) and its dynamic loader, for the Linux systems
# that cannot install the .deb (SteamOS, Arch, Fedora, ...):
#   - SQLite compiled in from Debian's sqlite3 source package (cmake/sqlite.cmake);
#   - OpenSSL's libcrypto linked from Debian's static library, which reads no configuration file
#     of the system it runs on (that file belongs to the system's own OpenSSL);
#   - libstdc++ and libgcc linked statically;
#   - GTK 3 opened at run time (dlopen) where the system has it; only its headers are used here.
# The symbols of the static libraries stay inside the program: only the program's own functions
# are exported (for the names in a fatal backtrace; cmake/portable-exports.list), so a library
# that GTK loads and that brings the system's libstdc++ binds to that one, not to the copy inside
# the program.
include(${CMAKE_SOURCE_DIR}/cmake/sqlite.cmake)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

pkg_check_modules(GTK3 REQUIRED gtk+-3.0)
add_library(pelta_portable_platform INTERFACE)
target_include_directories(pelta_portable_platform SYSTEM INTERFACE ${GTK3_INCLUDE_DIRS})
target_compile_options(pelta_portable_platform INTERFACE ${GTK3_CFLAGS_OTHER})
target_compile_definitions(pelta_portable_platform INTERFACE
  PELTA2VELUNE_GTK_AT_RUN_TIME=1 PELTA2VELUNE_CRYPTO_BUILT_IN=1)
target_link_libraries(pelta_portable_platform INTERFACE ${CMAKE_DL_LIBS})
set(PELTA2VELUNE_PLATFORM_LIBRARIES SQLite::SQLite3 OpenSSL::Crypto pelta_portable_platform)

# Each function and object in a section of its own, so that the linker leaves out what nothing
# calls, of the static libraries too.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static-libstdc++ -static-libgcc LINKER:--gc-sections LINKER:--as-needed)

# pelta2velune_portable_program(TARGET): the portable program needs glibc 2.34 at the oldest. The
# two functions of a newer glibc that GCC 12's static runtime calls are redirected to stand-ins
# made of older ones (src/platform/posix/older_glibc.c says which).
# It exports only the symbols that cmake/portable-exports.list names, instead of all of them.
function(pelta2velune_portable_program target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/posix/older_glibc.c)
  target_link_options(${target} PRIVATE LINKER:--wrap=_dl_find_object LINKER:--wrap=arc4random)
  set(exports ${CMAKE_SOURCE_DIR}/cmake/portable-exports.list)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS OFF LINK_DEPENDS ${exports})
  target_link_options(${target} PRIVATE LINKER:--dynamic-list=${exports})
endfunction()
