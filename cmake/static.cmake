# Self-contained programs, linked with -static against glibc's, libstdc++'s,
# libgcc's and the libraries' static archives (.a). Two ways:
#
# - CORVID_STATIC: the whole build is static (the `static` and
#   `aarch64-static` presets), for the host or, with a toolchain file,
#   another architecture.
# - CORVID_STATIC_AGENT: a normal build adds `corvid-agent-static`, linked
#   statically from the same objects as `corvid-agent`; each library
#   target below hands a program its static archives when the program's
#   CORVID_STATIC_LINK property is on, and its shared library otherwise.
#
# What glibc cannot put into such a program: getaddrinfo (and the user and
# group look-ups a library may make) still load the NSS modules of the
# machine's glibc at run time when /etc/nsswitch.conf names any besides
# "files" and "dns"; the linker warns about each such call.
#
# libcurl: Debian's libcurl.a is built with GSS-API, LDAP, RTMP and SSH, and
# MIT Kerberos and p11-kit (under GnuTLS, under librtmp) ship no static
# archives, so that archive cannot be linked statically. The programs let
# libcurl speak nothing but HTTP and HTTPS, ask for no authentication scheme,
# no content decoding and no cookies, so libcurl is compiled from Debian's
# source of the same version with HTTP(S) alone, over the same OpenSSL,
# nghttp2, zlib and libidn2, with Debian's CA paths and threaded resolver.
# libmicrohttpd: Debian's archive is built with HTTPS over GnuTLS, whose own
# libraries (p11-kit) ship no static archives; the local page speaks plain
# HTTP only, so it is compiled from Debian's source without HTTPS.
# scripts/static-deps.sh builds each once per architecture and version into
# a cache outside the build folder.

if(CMAKE_CROSSCOMPILING)
  set(corvid_static_arch ${CMAKE_SYSTEM_PROCESSOR})
else()
  set(corvid_static_arch ${CMAKE_HOST_SYSTEM_PROCESSOR})
endif()
set(CORVID_CURL_SOURCE_DIR "/var/cache/corvid/curl/src" CACHE PATH
    "libcurl's source (Debian's, patched) for the static builds; scripts/setup.sh unpacks it")
set(CORVID_MHD_SOURCE_DIR "/var/cache/corvid/libmicrohttpd/src" CACHE PATH
    "libmicrohttpd's source (Debian's, patched) for the static builds; scripts/setup.sh unpacks it")
foreach(header ${CORVID_CURL_SOURCE_DIR}/include/curl/curl.h ${CORVID_MHD_SOURCE_DIR}/src/include/microhttpd.h)
  if(NOT EXISTS ${header})
    message(FATAL_ERROR "the self-contained programs need ${header}; scripts/setup.sh unpacks the sources")
  endif()
endforeach()
# Each is built as a step of the build (beside the compiles), and only for
# a program that links it; from the cache when it holds it.
set(corvid_static_deps ${CMAKE_BINARY_DIR}/static-deps)
foreach(lib curl microhttpd)
  set(archive ${corvid_static_deps}/lib/lib${lib}.a)
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E env CORVID_CURL_SOURCE_DIR=${CORVID_CURL_SOURCE_DIR}
            CORVID_MHD_SOURCE_DIR=${CORVID_MHD_SOURCE_DIR}
            ${CMAKE_SOURCE_DIR}/scripts/static-deps.sh ${corvid_static_arch} ${lib} ${corvid_static_deps}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/static-deps.sh
    COMMENT "lib${lib} for ${corvid_static_arch}"
    VERBATIM)
  add_custom_target(corvid_static_${lib}_build DEPENDS ${archive})
endforeach()
set(corvid_curl_a ${corvid_static_deps}/lib/libcurl.a)
set(corvid_mhd_a ${corvid_static_deps}/lib/libmicrohttpd.a)

if(CORVID_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  add_link_options(-static)

  find_package(OpenSSL 3 REQUIRED GLOBAL)
  corvid_pkg(NGHTTP2 libnghttp2)
  corvid_pkg(ZLIB zlib)
  find_library(CORVID_IDN2_LIBRARY idn2 REQUIRED)
  find_library(CORVID_UNISTRING_LIBRARY unistring REQUIRED)

  # Stand in for pkg-config's libcurl and libmicrohttpd, which the modules
  # look for by those names; as imported archives, so that the linker meets
  # their own libraries after them.
  add_library(PkgConfig::CURL STATIC IMPORTED GLOBAL)
  set_target_properties(PkgConfig::CURL PROPERTIES
    IMPORTED_LOCATION ${corvid_curl_a}
    INTERFACE_INCLUDE_DIRECTORIES ${CORVID_CURL_SOURCE_DIR}/include
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "PkgConfig::NGHTTP2;${CORVID_IDN2_LIBRARY};${CORVID_UNISTRING_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;PkgConfig::ZLIB;Threads::Threads")
  add_library(PkgConfig::MHD STATIC IMPORTED GLOBAL)
  set_target_properties(PkgConfig::MHD PROPERTIES
    IMPORTED_LOCATION ${corvid_mhd_a}
    INTERFACE_INCLUDE_DIRECTORIES ${CORVID_MHD_SOURCE_DIR}/src/include
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  return()
endif()

# CORVID_STATIC_AGENT: every library the programs link, made here before
# the modules look for it, as one target with both forms. The shared form
# keeps pkg-config's headers and flags, so both programs compile the same.
# The static form is an imported archive target with the libraries it needs
# after it, so that the linker meets them in that order.
set(corvid_static_on "$<BOOL:$<TARGET_PROPERTY:CORVID_STATIC_LINK>>")
# corvid_static_archive(TARGET LOCATION-OR-NAME [DEPENDENCIES...])
function(corvid_static_archive target archive)
  if(NOT IS_ABSOLUTE ${archive})
    find_library(path NAMES lib${archive}.a REQUIRED NO_CACHE)
    set(archive ${path})
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${archive} INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
# corvid_dual_library(TARGET PKG-CONFIG-MODULE STATIC-TARGET): TARGET links
# the shared library pkg-config names, or STATIC-TARGET for a program whose
# CORVID_STATIC_LINK is on.
function(corvid_dual_library target module static)
  string(MAKE_C_IDENTIFIER "${module}_shared" var)
  corvid_pkg(${var} ${module})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_LINK_LIBRARIES "$<${corvid_static_on}:${static}>;$<$<NOT:${corvid_static_on}>:PkgConfig::${var}>")
endfunction()

corvid_static_archive(corvid_static_crypto crypto Threads::Threads)
corvid_static_archive(corvid_static_ssl ssl corvid_static_crypto)
corvid_static_archive(corvid_static_nghttp2 nghttp2)
corvid_static_archive(corvid_static_z z)
corvid_static_archive(corvid_static_zstd zstd)
corvid_static_archive(corvid_static_sqlite3 sqlite3 m Threads::Threads)
corvid_static_archive(corvid_static_unistring unistring)
corvid_static_archive(corvid_static_idn2 idn2 corvid_static_unistring)
corvid_static_archive(corvid_static_curl ${corvid_curl_a}
  corvid_static_nghttp2 corvid_static_idn2 corvid_static_ssl corvid_static_z Threads::Threads)
corvid_static_archive(corvid_static_mhd ${corvid_mhd_a} Threads::Threads)

corvid_dual_library(OpenSSL::Crypto libcrypto corvid_static_crypto)
corvid_dual_library(OpenSSL::SSL libssl corvid_static_ssl)
corvid_dual_library(PkgConfig::NGHTTP2 libnghttp2 corvid_static_nghttp2)
corvid_dual_library(PkgConfig::ZLIB zlib corvid_static_z)
corvid_dual_library(PkgConfig::ZSTD libzstd corvid_static_zstd)
corvid_dual_library(PkgConfig::SQLITE3 sqlite3 corvid_static_sqlite3)
corvid_dual_library(PkgConfig::CURL libcurl corvid_static_curl)
corvid_dual_library(PkgConfig::MHD libmicrohttpd corvid_static_mhd)
