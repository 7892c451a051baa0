# Cross-builds native Windows x64 programs with Debian's MinGW-w64 compilers (posix thread model,
# so std::thread and std::mutex work) and runs what it builds under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELTA2VELUNE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELTA2VELUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELTA2VELUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELTA2VELUNE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PELTA2VELUNE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked statically, so the programs need none of the MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest and GoogleTest's test discovery run the built programs through Wine.
find_program(PELTA2VELUNE_WINE NAMES wine wine64)
if(PELTA2VELUNE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELTA2VELUNE_WINE})
endif()
