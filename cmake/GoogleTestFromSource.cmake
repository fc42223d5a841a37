# GoogleTest for a cross build: no GoogleTest library is packaged for the target, so it is
# built from the sources that Debian's googletest package installs, with the same target
# names that find_package(GTest) gives a native build.
set(TAMBERLOW_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${TAMBERLOW_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${TAMBERLOW_GTEST_SOURCE_DIR}: "
                        "install the googletest package")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TAMBERLOW_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
    endif()
endforeach()
