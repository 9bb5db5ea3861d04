# The libraries of the Windows build: static, cross-built by scripts/windows-deps into the cache
# folder QUILLTAP_WINDOWS_DEPS (one prefix per package, linked from its prefixes/ folder, which
# the toolchain file puts on the find root path). Where a package's own CMake files do not fit
# a static cross build (ICU, PCRE2, brotli, the header-only ones), the targets the core links are
# made here under the names the Linux build finds them by.
if(NOT QUILLTAP_WINDOWS_DEPS)
  message(FATAL_ERROR "the Windows build needs QUILLTAP_WINDOWS_DEPS (see scripts/configure)")
endif()
set(QUILLTAP_DEPS_PREFIXES ${QUILLTAP_WINDOWS_DEPS}/prefixes)

function(quilltap_static_target name)
  cmake_parse_arguments(ARG "" "PACKAGE" "LIBRARIES;DEFINITIONS;LINK" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(paths)
  foreach(library ${ARG_LIBRARIES})
    set(path ${QUILLTAP_DEPS_PREFIXES}/${ARG_PACKAGE}/lib/lib${library}.a)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "missing ${path}: run scripts/windows-deps")
    endif()
    list(APPEND paths ${path})
  endforeach()
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QUILLTAP_DEPS_PREFIXES}/${ARG_PACKAGE}/include
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QUILLTAP_DEPS_PREFIXES}/${ARG_PACKAGE}/include
    INTERFACE_LINK_LIBRARIES "${paths};${ARG_LINK}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}")
endfunction()

set(QUILLTAP_HEADERS ${QUILLTAP_WINDOWS_DEPS}/headers/include)
foreach(target Boost::headers nlohmann_json::nlohmann_json PkgConfig::TOMLPLUSPLUS)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QUILLTAP_HEADERS}
                        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QUILLTAP_HEADERS})
endforeach()
# Asio and Beast on Windows 10 and later; toml++ compiled into each unit that uses it.
set_property(TARGET Boost::headers PROPERTY INTERFACE_COMPILE_DEFINITIONS
             _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
set_property(TARGET PkgConfig::TOMLPLUSPLUS PROPERTY INTERFACE_COMPILE_DEFINITIONS
             TOML_HEADER_ONLY=1)

quilltap_static_target(ZLIB::ZLIB PACKAGE zlib LIBRARIES z)
quilltap_static_target(PkgConfig::BROTLI PACKAGE brotli
                       LIBRARIES brotlidec brotlienc brotlicommon)
quilltap_static_target(PkgConfig::PCRE2 PACKAGE pcre2 LIBRARIES pcre2-8 DEFINITIONS PCRE2_STATIC)
# ICU's static libraries carry an "s" and its data is a library of its own.
quilltap_static_target(ICU::uc PACKAGE icu LIBRARIES sicuuc sicudt
                       DEFINITIONS U_STATIC_IMPLEMENTATION)
quilltap_static_target(OpenSSL::Crypto PACKAGE openssl LIBRARIES crypto LINK ws2_32 crypt32)
# libssl before the libcrypto it calls, both named here so the linker sees them in that order.
quilltap_static_target(OpenSSL::SSL PACKAGE openssl LIBRARIES ssl crypto LINK ws2_32 crypt32)
quilltap_static_target(CURL::libcurl PACKAGE curl LIBRARIES curl DEFINITIONS CURL_STATICLIB
                       LINK ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt iphlpapi winmm advapi32
                            normaliz)

find_package(fmt REQUIRED CONFIG PATHS ${QUILLTAP_DEPS_PREFIXES}/fmtlib NO_DEFAULT_PATH)
find_package(spdlog REQUIRED CONFIG PATHS ${QUILLTAP_DEPS_PREFIXES}/spdlog NO_DEFAULT_PATH)
find_package(GTest REQUIRED CONFIG PATHS ${QUILLTAP_DEPS_PREFIXES}/googletest NO_DEFAULT_PATH)

# What the Windows platform units call, for every binary that links the core.
set(QUILLTAP_WINDOWS_SYSTEM_LIBRARIES ws2_32 mswsock iphlpapi advapi32 shell32 ole32 uuid userenv
    user32 gdi32
    bcrypt)
