# Third-party dependencies (Debian packages; vcpkg on Windows).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)

# Standalone Asio is header-only and ships no CMake package on Debian.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kestrune_asio INTERFACE)
target_include_directories(kestrune_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kestrune_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kestrune_asio INTERFACE Threads::Threads)

add_library(kestrune_rapidjson INTERFACE)
if(TARGET RapidJSON::RapidJSON)
  target_link_libraries(kestrune_rapidjson INTERFACE RapidJSON::RapidJSON)
else()
  target_include_directories(kestrune_rapidjson SYSTEM INTERFACE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
endif()

# Hubs joined into one cluster through NATS: built when the C client is found (libnats-dev);
# without it the hub runs alone and refuses --cluster.
# Debian's CMake package of the client names a static library it does not ship: pkg-config.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBNATS QUIET IMPORTED_TARGET libnats)
endif()
set(_nats_default OFF)
if(LIBNATS_FOUND AND NOT WIN32)
  set(_nats_default ON)
endif()
option(KESTRUNE_WITH_NATS "Build the NATS cluster link of the hub (needs libnats-dev)" ${_nats_default})
if(KESTRUNE_WITH_NATS AND NOT LIBNATS_FOUND)
  message(FATAL_ERROR "KESTRUNE_WITH_NATS is ON but the NATS C client (libnats-dev) was not found")
endif()
