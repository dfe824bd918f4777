#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the development build
# with all tests (real peers included), the tests again under AddressSanitizer
# + UndefinedBehaviorSanitizer, and a clang 14 build with the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
# Line tables are enough for sanitizer reports and failed assertions; full
# debug information would make these builds a good deal slower and larger.
debug_flags=(-DCORVID_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
# Peer tests start servers and restic; keep parallelism moderate on small machines.
test_jobs=$(( jobs < 4 ? jobs + 1 : jobs ))

stage() { echo "== $1 (at ${SECONDS}s)"; }

stage "layering"
python3 scripts/check-layers.py

stage "development build"
cmake --preset dev "${debug_flags[@]}" >/dev/null
cmake --build --preset dev -j "$jobs"
stage "development tests"
ctest --preset dev -j "$test_jobs" --timeout 900

if [ "${CORVID_SKIP_ASAN:-0}" != "1" ]; then
  stage "ASan+UBSan build"
  cmake --preset asan "${debug_flags[@]}" >/dev/null
  cmake --build --preset asan -j "$jobs"
  stage "ASan+UBSan tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan -j "$test_jobs" --timeout 900
fi
if [ "${CORVID_SKIP_CLANG:-0}" != "1" ]; then
  # The code must keep building with clang 14; the fuzz targets build there
  # and replay their seed corpora once.
  stage "clang 14 build and fuzz corpus replay"
  cmake --preset clang "${debug_flags[@]}" >/dev/null
  cmake --build --preset clang -j "$jobs"
  replay() {
    local target=$1
    shift
    if ! "build/clang/fuzz/$target" -runs=0 "$@" >"build/clang/$target.log" 2>&1; then
      cat "build/clang/$target.log"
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
fi
echo "== all tests passed in ${SECONDS}s"
