# CLI11 for a cross build. CLI11 is header-only, so the host's copy (Debian libcli11-dev)
# serves any target; but its package puts the host's whole /usr/include on the include path,
# where the host's C library headers would shadow the target's. This makes a CLI11 package
# in the build tree whose include directory holds CLI11's folder alone, and points
# find_package(CLI11) at it.
find_path(TAMBERLOW_HOST_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include /usr/local/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TAMBERLOW_HOST_CLI11_INCLUDE)
    message(FATAL_ERROR "No CLI11 headers on the host: install libcli11-dev")
endif()
set(cli11_root ${CMAKE_BINARY_DIR}/host-cli11)
file(MAKE_DIRECTORY ${cli11_root}/include)
file(CREATE_LINK ${TAMBERLOW_HOST_CLI11_INCLUDE}/CLI ${cli11_root}/include/CLI SYMBOLIC)
file(WRITE ${cli11_root}/CLI11Config.cmake "\
if(NOT TARGET CLI11::CLI11)
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
    set_target_properties(CLI11::CLI11 PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${cli11_root}/include)
endif()
")
set(CLI11_DIR ${cli11_root} CACHE PATH "CLI11 for the cross build" FORCE)
