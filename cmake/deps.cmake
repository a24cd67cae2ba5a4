# Windows builds target Windows 10 and later (asio and the thread-name call need it spelled out).
if(WIN32)
  # NOGDI: wingdi.h defines ERROR, one of the log levels.
  add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX NOGDI WIN32_LEAN_AND_MEAN)
endif()

# Third-party dependencies (Debian packages; vcpkg on Windows; Debian's header-only libraries
# when cross-compiling for Windows with MinGW-w64).
# TLS between the hub and its clients (OpenSSL). The client side is written for POSIX sockets
# only (transport/socket_tls_posix.cpp), so Windows builds go without it for now: their --tls
# options refuse with a message.
if(WIN32)
  option(KESTRUNE_WITH_TLS "TLS between the hub and its clients (OpenSSL)" OFF)
  if(KESTRUNE_WITH_TLS)
    message(FATAL_ERROR "KESTRUNE_WITH_TLS: the TLS client is not written for Windows sockets yet")
  endif()
else()
  option(KESTRUNE_WITH_TLS "TLS between the hub and its clients (OpenSSL)" ON)
endif()

if(CMAKE_CROSSCOMPILING AND WIN32)
  # MinGW has no packages of these here, but they are header-only (or can be): links to the
  # host's headers, and only to these, go on the include path.
  set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${_host_headers})
  foreach(_h asio asio.hpp nlohmann rapidjson spdlog fmt)
    if(NOT EXISTS /usr/include/${_h})
      message(FATAL_ERROR "/usr/include/${_h} is missing: run scripts/install-deps")
    endif()
    file(CREATE_LINK /usr/include/${_h} ${_host_headers}/${_h} SYMBOLIC)
  endforeach()
  find_package(Threads REQUIRED)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_host_headers})
  # spdlog and fmt header-only (Debian's spdlog is built against an external fmt).
  add_library(spdlog::spdlog INTERFACE IMPORTED)
  target_include_directories(spdlog::spdlog SYSTEM INTERFACE ${_host_headers})
  target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
  set(ASIO_INCLUDE_DIR ${_host_headers})
  set(RapidJSON_INCLUDE_DIRS ${_host_headers})
else()
  find_package(Threads REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(RapidJSON REQUIRED)
  find_package(spdlog REQUIRED)
  # On Windows SHA-256 and random bytes come from CNG and the metrics client speaks WinHTTP
  # (core/crypto_win.cpp, core/http_win.cpp); elsewhere from OpenSSL and libcurl.
  if(NOT WIN32)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
    find_package(CURL REQUIRED)
  endif()
  # Standalone Asio is header-only and ships no CMake package on Debian.
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
endif()

add_library(kestrune_asio INTERFACE)
target_include_directories(kestrune_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kestrune_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kestrune_asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(kestrune_asio INTERFACE ws2_32 mswsock)
endif()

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
