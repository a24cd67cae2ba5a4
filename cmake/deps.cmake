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
