#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the g++ development
# build (programs, libraries and benchmarks), the self-contained programs
# (corvid-agent for x86-64, corvid-cli for AArch64, checked by
# scripts/check-static.sh), then clang 14 with
# AddressSanitizer + UndefinedBehaviorSanitizer, where every test runs (real
# peers included) and the fuzz targets, linked from the same objects, replay
# their corpora.
#
# Set CORVID_DEV_TESTS=1 to run the tests in the development build as well.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

# CI checks out a fresh clone in a new folder for every run, which would
# leave both the build folders and a compiler cache cold each time (absolute
# paths differ). There the tree is mirrored into one fixed folder and built
# in place, so an unchanged file is neither copied nor compiled again.
if [ "${CI:-}" = "true" ] && [ -z "${CORVID_MIRRORED:-}" ]; then
  mirror=${CORVID_CI_MIRROR:-/var/tmp/corvid-ci}
  mkdir -p "$mirror"
  # -c: a file whose content is unchanged keeps its time stamp, so ninja
  # leaves its objects alone.
  rsync -rlpc --delete --exclude=/build/ --exclude=/.git/ ./ "$mirror/src/"
  echo "== building in the mirror $mirror/src"
  CORVID_MIRRORED=1 exec "$mirror/src/scripts/test.sh"
fi

jobs=$(nproc)
# Line tables are enough for sanitizer reports and failed assertions; full
# debug information would make these builds a good deal slower and larger.
flags=(-DCORVID_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # The test executables share precompiled GoogleTest headers.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
fi
# Peer tests start servers and restic; keep parallelism moderate on small machines.
test_jobs=$(( jobs < 4 ? jobs + 1 : jobs ))

stage() { echo "== $1 (at ${SECONDS}s)"; }

stage "layering"
python3 scripts/check-layers.py

stage "g++ development build"
# Every test is compiled (with warnings as errors) and run in the clang
# build below; the g++ build compiles its tests only when it runs them.
dev_tests=OFF
[ "${CORVID_DEV_TESTS:-0}" = "1" ] && dev_tests=ON
cmake --preset dev "${flags[@]}" -DCORVID_BUILD_TESTS=$dev_tests >/dev/null
cmake --build --preset dev -j "$jobs"
if [ "${CORVID_DEV_TESTS:-0}" = "1" ]; then
  stage "development tests"
  ctest --preset dev -j "$test_jobs" --timeout 900
fi

stage "self-contained programs: x86-64 corvid-agent, AArch64 corvid-cli"
cmake --preset static "${flags[@]}" >/dev/null
cmake --build --preset static -j "$jobs"
cmake --preset aarch64-static "${flags[@]}" >/dev/null
cmake --build --preset aarch64-static -j "$jobs"
./scripts/check-static.sh

stage "clang 14 ASan+UBSan build"
cmake --preset asan "${flags[@]}" >/dev/null
cmake --build --preset asan -j "$jobs"

stage "ASan+UBSan tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$test_jobs" --timeout 900

stage "fuzz corpus replay"
replay() {
  local target=$1
  shift
  if ! "build/asan/fuzz/$target" -runs=0 "$@" >"build/asan/$target.log" 2>&1; then
    cat "build/asan/$target.log"
    echo "fuzz corpus replay of $target failed" >&2
    exit 1
  fi
}
replay fuzz_config internal/model/testdata internal/model/testdata/hostile
for kind in record runlist volume; do
  replay "fuzz_ntfs_$kind" "internal/diskimage/testdata/fuzz/$kind"
done
replay fuzz_gpt internal/diskimage/testdata/fuzz/gpt
replay fuzz_listing internal/diskimage/testdata/fuzz/listing
replay fuzz_pbs internal/pbs/testdata/fuzz
replay fuzz_pxar internal/pbs/testdata/fuzz-pxar
replay fuzz_filelist internal/pbs/testdata/fuzz-filelist
replay fuzz_mgmt internal/mgmt/testdata/fuzz
echo "== all tests passed in ${SECONDS}s"
