#!/usr/bin/env bash
# Builds the two libraries that the self-contained programs cannot take from
# Debian's static archives (cmake/static.cmake says why): libcurl with
# HTTP(S) alone and libmicrohttpd without HTTPS, from Debian's sources that
# scripts/setup.sh unpacks under /var/cache/corvid. Each architecture's pair
# is built once per source version (and version of this script) into a
# cache outside any build folder, which every later build reuses; a fresh
# build folder or clone does not compile them again.
#
# usage: scripts/static-deps.sh x86_64|aarch64 curl|microhttpd DEST
# Puts libcurl.a or libmicrohttpd.a into DEST/lib (a build folder's).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

usage="usage: static-deps.sh x86_64|aarch64 curl|microhttpd DEST"
arch=${1:?$usage}
lib=${2:?$usage}
dest=${3:?$usage}
case "$lib" in
  curl | microhttpd) ;;
  *) echo "static-deps: unknown library $lib" >&2; exit 2 ;;
esac
curl_src=${CORVID_CURL_SOURCE_DIR:-/var/cache/corvid/curl/src}
mhd_src=${CORVID_MHD_SOURCE_DIR:-/var/cache/corvid/libmicrohttpd/src}
src=$curl_src
header=$curl_src/include/curl/curl.h
if [ "$lib" = microhttpd ]; then
  src=$mhd_src
  header=$mhd_src/src/include/microhttpd.h
fi
if [ ! -f "$header" ]; then
  echo "static-deps: $header is missing; scripts/setup.sh unpacks the sources" >&2
  exit 1
fi

case "$arch" in
  x86_64)
    toolchain=()
    cc=${CORVID_STATIC_CC:-gcc}
    host=()
    ;;
  aarch64)
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/aarch64-linux-gnu.cmake")
    cc=aarch64-linux-gnu-gcc
    host=(--host=aarch64-linux-gnu)
    ;;
  *)
    echo "static-deps: unknown architecture $arch" >&2
    exit 2
    ;;
esac

# What decides the result: the source's version, the compiler and this
# script (its options). Any change makes a new entry.
key=$(
  {
    cat "$src/../VERSION" 2>/dev/null || true
    "$cc" --version | head -1
    cat "$0" "$here/cmake/toolchains/aarch64-linux-gnu.cmake"
  } | sha256sum | cut -c1-16
)
cache=${CORVID_STATIC_CACHE:-/var/cache/corvid/static}
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/corvid/static
  mkdir -p "$cache"
fi
prefix=$cache/$lib-$arch-$key
deliver() {
  mkdir -p "$dest/lib"
  cp -f "$prefix/lib/lib$lib.a" "$dest/lib/"
  exit 0
}
[ -f "$prefix/.done" ] && deliver

# One builder at a time per entry; a second waits and then finds it done.
exec {lock}>"$cache/.lock-$lib-$arch"
flock "$lock"
[ -f "$prefix/.done" ] && deliver

launcher=()
ccache=$(command -v ccache || true)
[ -n "$ccache" ] && launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$ccache")
jobs=$(nproc)
work=$(mktemp -d "$cache/.build-$lib-$arch.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log
echo "static-deps: building lib$lib for $arch into $prefix" >&2
mkdir -p "$work/prefix/lib"

run() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "static-deps: failed: $*" >&2
    exit 1
  fi
}

# libcurl: HTTP and HTTPS over OpenSSL with HTTP/2, zlib and IDN, Debian's
# CA bundle and the threaded resolver; nothing that needs a library without
# a static archive.
build_curl() {
  run cmake -S "$curl_src" -B "$work/curl" -G Ninja "${toolchain[@]}" "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" \
    -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF \
    -DCURL_ENABLE_EXPORT_TARGET=OFF \
    -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_USE_STATIC_LIBS=ON \
    -DUSE_NGHTTP2=ON \
    -DCURL_ZLIB=ON \
    -DUSE_LIBIDN2=ON \
    -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF \
    -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF \
    -DENABLE_THREADED_RESOLVER=ON \
    -DENABLE_IPV6=ON \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
    -DCURL_CA_PATH=/etc/ssl/certs \
    -DCURL_CA_FALLBACK=OFF
  run cmake --build "$work/curl" -j "$jobs" --target libcurl
  cp "$work/curl/lib/libcurl.a" "$work/prefix/lib/"
}

# libmicrohttpd: plain HTTP only (the agent's page), with its autotools
# build, out of the source tree.
build_microhttpd() {
  local mhd_cc=$cc
  [ -n "$ccache" ] && mhd_cc="$ccache $cc"
  mkdir -p "$work/mhd"
  (
    cd "$work/mhd"
    run "$mhd_src/configure" "${host[@]}" \
      --enable-static --disable-shared \
      --disable-https --without-gnutls \
      --disable-curl --disable-doc --disable-examples --disable-nls \
      --disable-messages --disable-postprocessor --disable-dauth --disable-httpupgrade \
      "CC=$mhd_cc" "CFLAGS=-O2"
    run make -j "$jobs" -C src/microhttpd libmicrohttpd.la
  )
  cp "$work/mhd/src/microhttpd/.libs/libmicrohttpd.a" "$work/prefix/lib/"
}

"build_$lib"

rm -rf "$prefix"
mv "$work/prefix" "$prefix"
touch "$prefix/.done"
deliver
