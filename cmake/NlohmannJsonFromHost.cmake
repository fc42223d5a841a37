# nlohmann/json for a cross build. It is header-only, so the host's copy (Debian
# nlohmann-json3-dev) serves any target; but the host's /usr/include must not be on the
# target's include path, where the host's C library headers would shadow the target's. This
# makes a package in the build tree whose include directory holds the nlohmann folder alone,
# and points find_package(nlohmann_json) at it.
find_path(TAMBERLOW_HOST_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp
    PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TAMBERLOW_HOST_NLOHMANN_JSON_INCLUDE)
    message(FATAL_ERROR "No nlohmann/json headers on the host: install nlohmann-json3-dev")
endif()
set(nlohmann_json_root ${CMAKE_BINARY_DIR}/host-nlohmann-json)
file(MAKE_DIRECTORY ${nlohmann_json_root}/include)
file(CREATE_LINK ${TAMBERLOW_HOST_NLOHMANN_JSON_INCLUDE}/nlohmann
    ${nlohmann_json_root}/include/nlohmann SYMBOLIC)
file(WRITE ${nlohmann_json_root}/nlohmann_jsonConfig.cmake "\
if(NOT TARGET nlohmann_json::nlohmann_json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${nlohmann_json_root}/include)
endif()
")
file(WRITE ${nlohmann_json_root}/nlohmann_jsonConfigVersion.cmake "\
set(PACKAGE_VERSION 3.11)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
set(PACKAGE_VERSION_EXACT FALSE)
")
set(nlohmann_json_DIR ${nlohmann_json_root} CACHE PATH "nlohmann/json for the cross build" FORCE)
