# CORVID_STATIC: the programs as self-contained executables, linked with
# -static against glibc's, libstdc++'s, libgcc's and the libraries' static
# archives (.a), for the host or, with a toolchain file, another architecture.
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
# no content decoding and no cookies, so libcurl is compiled here from
# Debian's source of the same version (unpacked by scripts/setup.sh) with
# HTTP(S) alone, over the same OpenSSL, nghttp2, zlib and libidn2, with
# Debian's CA paths and threaded resolver.

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
add_link_options(-static)

set(CORVID_CURL_SOURCE_DIR "/var/cache/corvid/curl/src" CACHE PATH
    "libcurl's source (Debian's, patched) for the static builds; scripts/setup.sh unpacks it")
if(NOT EXISTS ${CORVID_CURL_SOURCE_DIR}/include/curl/curl.h)
  message(FATAL_ERROR "CORVID_STATIC needs libcurl's source in CORVID_CURL_SOURCE_DIR "
                      "(${CORVID_CURL_SOURCE_DIR}); scripts/setup.sh puts it there")
endif()

find_package(OpenSSL 3 REQUIRED GLOBAL)
corvid_pkg(NGHTTP2 libnghttp2)
corvid_pkg(ZLIB zlib)
find_library(CORVID_IDN2_LIBRARY idn2 REQUIRED)
find_library(CORVID_UNISTRING_LIBRARY unistring REQUIRED)

include(ExternalProject)
set(curl_build ${CMAKE_BINARY_DIR}/curl)
set(curl_lib ${curl_build}/lib/libcurl.a)
set(curl_args
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DCURL_ENABLE_EXPORT_TARGET=OFF
  -DHTTP_ONLY=ON
  -DCURL_USE_OPENSSL=ON
  -DOPENSSL_USE_STATIC_LIBS=ON
  -DUSE_NGHTTP2=ON
  -DCURL_ZLIB=ON
  -DUSE_LIBIDN2=ON
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF
  -DENABLE_THREADED_RESOLVER=ON
  -DENABLE_IPV6=ON
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
  -DCURL_CA_PATH=/etc/ssl/certs
  -DCURL_CA_FALLBACK=OFF)
if(CMAKE_TOOLCHAIN_FILE)
  list(APPEND curl_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()
if(CMAKE_C_COMPILER_LAUNCHER)
  list(APPEND curl_args -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
endif()
ExternalProject_Add(corvid_curl_build
  SOURCE_DIR ${CORVID_CURL_SOURCE_DIR}
  BINARY_DIR ${curl_build}
  CMAKE_ARGS ${curl_args}
  BUILD_BYPRODUCTS ${curl_lib}
  UPDATE_COMMAND ""
  INSTALL_COMMAND ""
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)

# Stands in for pkg-config's libcurl, which the modules look for by that
# name; as an imported archive, so that the linker meets its own libraries
# after it. Its headers are the source's, so only the links wait for the
# archive (a byproduct of the build step), not every compile.
add_library(PkgConfig::CURL STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::CURL PROPERTIES
  IMPORTED_LOCATION ${curl_lib}
  INTERFACE_INCLUDE_DIRECTORIES ${CORVID_CURL_SOURCE_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "PkgConfig::NGHTTP2;${CORVID_IDN2_LIBRARY};${CORVID_UNISTRING_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;PkgConfig::ZLIB;Threads::Threads")

# libmicrohttpd: Debian's archive is built with HTTPS over GnuTLS, whose
# own libraries (p11-kit) ship no static archives. The local page speaks
# plain HTTP only, so libmicrohttpd is compiled here from Debian's source of
# the same version (unpacked by scripts/setup.sh) without HTTPS, with its
# autotools build, for the host or the toolchain's target.
set(CORVID_MHD_SOURCE_DIR "/var/cache/corvid/libmicrohttpd/src" CACHE PATH
    "libmicrohttpd's source (Debian's, patched) for the static builds; scripts/setup.sh unpacks it")
if(NOT EXISTS ${CORVID_MHD_SOURCE_DIR}/src/include/microhttpd.h)
  message(FATAL_ERROR "CORVID_STATIC needs libmicrohttpd's source in CORVID_MHD_SOURCE_DIR "
                      "(${CORVID_MHD_SOURCE_DIR}); scripts/setup.sh puts it there")
endif()
set(mhd_build ${CMAKE_BINARY_DIR}/microhttpd)
set(mhd_lib ${mhd_build}/src/microhttpd/.libs/libmicrohttpd.a)
set(mhd_cc ${CMAKE_C_COMPILER})
if(CMAKE_C_COMPILER_LAUNCHER)
  set(mhd_cc "${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER}")
endif()
set(mhd_configure ${CORVID_MHD_SOURCE_DIR}/configure
  --enable-static --disable-shared
  --disable-https --without-gnutls
  --disable-curl --disable-doc --disable-examples --disable-nls
  --disable-messages --disable-postprocessor --disable-dauth --disable-httpupgrade
  "CC=${mhd_cc}" "CFLAGS=-O2")
if(CMAKE_CROSSCOMPILING)
  list(APPEND mhd_configure --host=${CMAKE_LIBRARY_ARCHITECTURE})
endif()
find_program(CORVID_MAKE NAMES make gmake REQUIRED)
ExternalProject_Add(corvid_mhd_build
  SOURCE_DIR ${CORVID_MHD_SOURCE_DIR}
  BINARY_DIR ${mhd_build}
  CONFIGURE_COMMAND ${mhd_configure}
  BUILD_COMMAND ${CORVID_MAKE} -C src/microhttpd libmicrohttpd.la
  BUILD_BYPRODUCTS ${mhd_lib}
  UPDATE_COMMAND ""
  INSTALL_COMMAND ""
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)

# Stands in for pkg-config's libmicrohttpd, as libcurl's archive does above.
add_library(PkgConfig::MHD STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::MHD PROPERTIES
  IMPORTED_LOCATION ${mhd_lib}
  INTERFACE_INCLUDE_DIRECTORIES ${CORVID_MHD_SOURCE_DIR}/src/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)
