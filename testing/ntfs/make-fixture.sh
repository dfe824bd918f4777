#!/usr/bin/env bash
# Builds one NTFS test volume: make-fixture.sh KIND IMAGE
#
# Needs mkntfs and ntfscp (package ntfs-3g); the kinds marked (tool) also
# need the test-only ntfs-fixture program, given as $NTFS_FIXTURE.
# mkntfs -T makes the volume structures reproducible; file contents come
# from a deterministic generator.
#
#   plain-C[-sS]  a small tree on clusters of C bytes (sectors of S bytes);
#                 up to 64 KiB clusters on 64 MiB, 128 KiB on 256 MiB and
#                 larger on a sparse 1 GiB image (tool)
#   small         plain-4096 on 4 MiB, for tests that damage a copy
#   tree          directories, hard links, DOS names, deleted files, a
#                 2000-entry directory, sparse, compressed and
#                 partly initialized files, reparse points, attribute lists
#                 and a fragmented $MFT (tool)
#   mftlist       a $MFT so fragmented that record 0 needs an attribute list
#                 (tool)
#   straddle      512-byte clusters, one MFT record split over two runs (tool)
#   aa            free space pre-filled with 0xAA, some files deleted (tool)
#   bench-N       N files in a few directories (tool)
set -euo pipefail

kind=$1
img=$2
tool=${NTFS_FIXTURE:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvid-ntfs-XXXXXX")
trap 'rm -rf "$work"' EXIT

need_tool() {
  if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    echo "make-fixture: $kind needs the ntfs-fixture program (NTFS_FIXTURE)" >&2
    exit 3
  fi
}

mkvol() { # size, mkntfs options...
  local size=$1
  shift
  rm -f "$img"
  truncate -s "$size" "$img"
  mkntfs -F -q -f -T "$@" "$img" >/dev/null 2>&1 || {
    echo "make-fixture: mkntfs $* failed" >&2
    exit 1
  }
}

# A file of LEN deterministic bytes.
gen() { # len seed out
  head -c "$1" /dev/zero | tr '\0' "$(printf '\\%03o' $(( $2 % 200 + 32 )))" >"$3"
  printf 'seed %s\n' "$2" | dd of="$3" conv=notrunc status=none
}

case "$kind" in
  plain-* | small)
    spec=${kind#plain-}
    [ "$kind" = small ] && spec=4096
    cluster=${spec%%-s*}
    sector=512
    [ "$spec" != "$cluster" ] && sector=${spec#*-s}
    size=64M
    [ "$cluster" -ge 131072 ] && size=256M
    [ "$cluster" -ge 1048576 ] && size=1G
    [ "$kind" = small ] && size=4M
    mkvol "$size" -c "$cluster" -s "$sector"
    gen 12813 7 "$work/copied.txt"
    ntfscp -f "$img" "$work/copied.txt" /copied.txt >/dev/null
    if [ -n "$tool" ] && [ -x "$tool" ]; then
      "$tool" "$img" <<'CMDS'
mkdir /Dir
mkdir /Dir/Sub
file /Dir/small.txt 100 1
file /Dir/Sub/medium.bin 5000 2
file /Dir/Sub/large.bin 300000 3
file /empty 0 4
CMDS
    fi
    ;;
  tree)
    need_tool
    mkvol 256M -c 4096
    gen 40000 11 "$work/ntfscp.bin"
    ntfscp -f "$img" "$work/ntfscp.bin" /copied.bin >/dev/null
    {
      cat <<'CMDS'
mkdir /Users
mkdir /Users/anna
mkdir /Users/anna/Documents
mkdir /Users/anna/Documents/Deep
mkdir /Users/bob
mkdir /Windows
mkdir /Windows/Temp
mkdir /Windows/TempFiles
mkdir /$Recycle.Bin
mkdir /Gelöschtes
file /Users/anna/Documents/report.txt 100 1
file /Users/anna/Documents/Deep/notes.md 700 2
file /Users/anna/Documents/Long_Document_Name.txt 5000 3
dosname /Users/anna/Documents/Long_Document_Name.txt LONGDO~1.TXT
file /Users/bob/big.bin 2000000 4
link /Users/bob/big.bin /Users/anna/big-link.bin
file /Users/bob/Übergrößenträger.txt 3000 5
file /Windows/Temp/a.log 9000 6
file /Windows/Temp/b.log 0 7
file /Windows/TempFiles/a.log 9000 8
file /$Recycle.Bin/trash.txt 50 9
file /Gelöschtes/old.bin 70000 10
file /Gelöschtes/keep.bin 4000 11
delete /Gelöschtes/old.bin
mkdir /Gone
file /Gone/inner.txt 10 12
delete /Gone/inner.txt
delete /Gone
write /sparse.bin 1048576 8192 13
truncate /sparse.bin 4194304
compressed /compressed.bin 200000 14
file /wof.bin 10000 15
reparse /wof.bin 80000017
file /dedup.bin 10000 16
reparse /dedup.bin 80000013
file /hydrated.bin 10000 17
reparse /hydrated.bin 9000601A
write /placeholder.bin 65536 4096 18
truncate /placeholder.bin 131072
reparse /placeholder.bin 9000001A
file /applink.bin 500 19
reparse /applink.bin 8000001B
file /streams.bin 3000 20
streams /streams.bin 80
file /links.bin 6000 21
mkdir /Big
many /Big entry- 2000 0
CMDS
      for i in $(seq 1 150); do echo "link /links.bin /Users/link-$i.bin"; done
    } >"$work/cmds"
    "$tool" "$img" <"$work/cmds"
    gen 30000 22 "$work/falloc.bin"
    ntfscp -f "$img" "$work/falloc.bin" /prealloc.bin >/dev/null
    ntfsfallocate -f -l 200000 -o 30000 "$img" /prealloc.bin >/dev/null
    printf 'mkdir /Fill\nfragmft /Fill 40\n' | "$tool" "$img"
    ;;
  mftlist)
    need_tool
    mkvol 256M -c 4096
    printf 'mkdir /Fill\nfile /Fill/first.txt 100 1\nfragmft /Fill 230\n' | "$tool" "$img"
    ;;
  straddle)
    need_tool
    mkvol 64M -c 512
    printf 'mkdir /d\nmany /d f 300 700\nmftstraddle 70\n' | "$tool" "$img"
    ;;
  aa)
    need_tool
    rm -f "$img"
    head -c 64M /dev/zero | tr '\0' '\252' >"$img"
    mkntfs -F -q -f -T -Q -c 4096 "$img" >/dev/null 2>&1
    "$tool" "$img" <<'CMDS'
mkdir /Keep
mkdir /Skip
file /Keep/a.bin 300000 1
file /Keep/b.bin 12345 2
file /Keep/tiny.txt 60 3
file /Skip/secret.bin 200000 4
mkdir /Skip/Inner
file /Skip/Inner/x 1 5
file /doomed.bin 500000 6
delete /doomed.bin
CMDS
    ;;
  bench-*)
    need_tool
    n=${kind#bench-}
    mkvol 2G -c 4096
    {
      for d in $(seq 0 19); do
        echo "mkdir /d$d"
        echo "many /d$d file- $(( n / 20 )) 0"
      done
    } | "$tool" "$img"
    ;;
  *)
    echo "make-fixture: unknown kind $kind" >&2
    exit 2
    ;;
esac
