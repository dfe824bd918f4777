#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the self-contained
# AArch64 corvid-agent and corvid-cli with g++ (both checked by
# scripts/check-static.sh), then clang 14 with AddressSanitizer +
# UndefinedBehaviorSanitizer (the benchmarks' sources checked there), where
# every test runs (real peers included) and the fuzz targets, linked from
# the same objects, replay their corpora.
#
# Set CORVID_DEV_TESTS=1 to build everything with g++ for this machine and
# run the tests there as well.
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
flags=(-DCORVID_WERROR=ON)
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # The test executables share precompiled headers.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
  # A miss takes its dependencies from the compiler's own list instead of
  # running the preprocessor a second time.
  export CCACHE_DEPEND=${CCACHE_DEPEND:-true}
fi
# Peer tests wait on servers, restic and the file system now and then: on
# fewer than four cores eight at a time keep the cores busy (four left them
# idle about an eighth of the time), and the suite holds at that.
test_jobs=$(( jobs < 4 ? jobs * 4 : jobs ))

stage() { echo "== $1 (at ${SECONDS}s)"; }

stage "layering"
python3 scripts/check-layers.py

if [ "${CORVID_DEV_TESTS:-0}" = "1" ]; then
  stage "g++ development build and its tests"
  cmake --preset dev "${flags[@]}" -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCORVID_BUILD_TESTS=ON -DCORVID_STATIC_AGENT=ON >/dev/null
  python3 scripts/check-unity.py build/dev
  cmake --build --preset dev -j "$jobs"
  ctest --preset dev -j "$test_jobs" --timeout 900
fi

# The sanitizer build is configured, and its unity batches checked, while
# g++ compiles below: each is a single process, which would otherwise leave
# cores idle between the builds. Line tables are enough for
# sanitizer reports and failed assertions; full debug information would make
# this build a good deal slower and larger. The module tests' own sources go
# without: their assertions name file and line themselves, and a sanitizer
# report still has the lines of the code under test. The preset links its
# executables at a fixed address (-no-pie): a position-independent one
# applies about 800,000 relocations, mostly the sanitizers' records of each
# check, at every start, and the tests start several thousand processes.
mkdir -p build
asan_setup_log=build/asan-setup.log
(
  cmake --preset asan "${flags[@]}" -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DCORVID_BENCH_SYNTAX=ON \
    -DCORVID_TEST_LINE_TABLES=OFF >/dev/null
  python3 scripts/check-unity.py build/asan
) >"$asan_setup_log" 2>&1 &
asan_setup=$!
# A run that stops before the clang build (a failed g++ build, Ctrl-C) stops
# it too: a background job does not get the terminal's SIGINT.
stop_asan_setup() {
  pkill -TERM -P "$asan_setup" 2>/dev/null || true
  kill -TERM "$asan_setup" 2>/dev/null || true
}
trap stop_asan_setup EXIT

stage "g++ build of the self-contained AArch64 corvid-agent and corvid-cli"
# g++ compiles every program's code here, with warnings as errors; every
# test is compiled and run in the clang build below. An x86-64 g++ build
# of the agent as well would compile the same sources with the same
# compiler, warnings and libraries a second time (the code for one
# architecture alone is compiled for x86-64 by clang below). The check
# builds them unoptimised: it proves that the programs cross-compile, link
# statically for AArch64 and run there (under the user-mode emulator);
# `cmake --preset aarch64-static` builds the optimised console and
# `cmake --preset static` the x86-64 agent.
cmake --preset aarch64-static -B build/aarch64-check "${flags[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DCMAKE_C_FLAGS_DEBUG=-g0 >/dev/null
python3 scripts/check-unity.py build/aarch64-check
cmake --build build/aarch64-check -j "$jobs" --target corvid-agent corvid-cli
./scripts/check-static.sh build/aarch64-check/cmd/corvid-agent/corvid-agent build/aarch64-check/cmd/corvid-cli/corvid-cli

stage "clang 14 ASan+UBSan build"
if ! wait "$asan_setup"; then
  trap - EXIT
  cat "$asan_setup_log" >&2
  echo "configuring or checking the sanitizer build failed" >&2
  exit 1
fi
trap - EXIT
cat "$asan_setup_log"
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
