# Cross build for 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix).
#
#   cmake -S . -B build/mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The posix flavour of the compiler is used because it implements std::thread and
# std::mutex. Programs and DLLs are linked statically, so they need no MinGW DLL beside
# them.
# Test programs run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest works in the build
# tree as it does natively; WINEPREFIX, when set in the environment, chooses the prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMBERLOW_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMBERLOW_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMBERLOW_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMBERLOW_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAMBERLOW_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 for Release as for the other build types: at -O3, MinGW's GCC 12 warns falsely
# (-Wrestrict) inside std::string concatenation, which -Werror turns into a failed build.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for Release builds")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's /usr/bin/wine starts the 64-bit loader when no 32-bit one is installed.
find_program(TAMBERLOW_WINE NAMES wine wine64)
if(TAMBERLOW_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMBERLOW_WINE})
endif()
