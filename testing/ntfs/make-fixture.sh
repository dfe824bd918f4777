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
#                 partly initialized files, reparse points (one of them
#                 non-resident), attribute lists and a fragmented $MFT (tool)
#   mftlist       a $MFT so fragmented that record 0 needs an attribute list
#                 (tool)
#   bitmaplist    512-byte clusters on 512 MiB, the $Bitmap so fragmented
#                 that its runs go on in an extension record (tool)
#   straddle      512-byte clusters, one MFT record split over two runs (tool)
#   aa            free space pre-filled with 0xAA, some files deleted (tool)
#   bench-N       N files in a few directories (tool)
#   bench-half    a 2 GiB volume with 1 GiB of file data (tool)
#   bench-img1g   a 1 GiB volume with 512 MiB of file data and 20,000 empty
#                 files in 20 directories (tool)
#   listing       names with JSON escapes (& < > U+2028), resident, empty,
#                 sparse, partly initialized, fragmented and compressed files,
#                 a folder to exclude (tool)
#   order         names whose byte order differs from a walk of sorted
#                 folders (a-c and a.b before a/b), non-ASCII names up to
#                 4-byte UTF-8, and 300 files with long names in /m that
#                 tests rename and move (tool)
#   disk          a 40 MiB GPT disk made by sgdisk: EFI, MSR, a basic-data
#                 partition named Daten and a recovery partition named
#                 recovery, the last two NTFS (needs sgdisk)
#   disk2         a 40 MiB GPT disk made by sgdisk with two unnamed
#                 basic-data partitions, both NTFS (needs sgdisk)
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
file /bigreparse.bin 10000 23
reparse /bigreparse.bin 80000013 3000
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
  bitmaplist)
    need_tool
    mkvol 512M -c 512
    printf 'file /before.bin 5000 1\nfragbitmap\nfile /after.bin 70000 2\n' | "$tool" "$img"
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
  bench-half)
    need_tool
    mkvol 2G -c 4096
    printf 'mkdir /d\nmany /d blob- 1024 1048576\n' | "$tool" "$img"
    ;;
  bench-img1g)
    need_tool
    mkvol 1G -c 4096
    {
      echo "mkdir /data"
      echo "many /data blob- 512 1048576"
      for d in $(seq 0 19); do
        echo "mkdir /d$d"
        echo "many /d$d file- 1000 0"
      done
    } | "$tool" "$img"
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
  listing)
    need_tool
    mkvol 64M -c 4096
    {
      cat <<'CMDS'
mkdir /Docs
mkdir /Skip
mkdir /Skip/Inner
file /Docs/a&b<c>.txt 5000 1
file /Docs/tiny.txt 60 3
file /Docs/empty 0 4
file /Docs/big.bin 3000000 5
write /Docs/sparse.bin 1048576 8192 6
truncate /Docs/sparse.bin 4194304
compressed /Docs/packed.bin 200000 7
file /Skip/secret.bin 200000 8
file /Skip/Inner/x 1 9
file /Docs/quote"back\slash.txt 700 10
write /Docs/frag.bin 0 4096 11
file /Docs/gap1 4096 12
write /Docs/frag.bin 4096 4096 13
file /Docs/gap2 4096 14
write /Docs/frag.bin 8192 4096 15
file /Docs/gap3 4096 16
write /Docs/frag.bin 12288 40000 17
CMDS
      printf 'file /Docs/line\342\200\250sep.txt 100 2\n'
    } | "$tool" "$img"
    gen 30000 22 "$work/falloc.bin"
    ntfscp -f "$img" "$work/falloc.bin" /Docs/prealloc.bin >/dev/null
    ntfsfallocate -f -l 200000 -o 30000 "$img" /Docs/prealloc.bin >/dev/null
    ;;
  order)
    need_tool
    mkvol 64M -c 4096
    "$tool" "$img" <<'CMDS'
mkdir /a
mkdir /a/b
file /a/b/c 10 1
file /a/b-c 10 2
file /a/b! 10 3
mkdir /a/b.x
file /a/b.x/y 10 4
file /a/b0 10 5
file /a/$inner 10 6
file /a-c 10 7
file /a! 10 8
file /a+b 10 9
mkdir /a.d
file /a.d/x 10 10
file /a0 10 11
file /A 10 12
file /Z 10 13
file /z 10 14
file /~ 10 15
file /é 10 16
mkdir /ä
file /ä/ö 10 17
file /äa 10 18
file /a€ 10 19
file /日本語.txt 10 20
file /😀 10 21
file /😀x 10 22
mkdir /Ω
file /Ω/x 10 23
file /Ω-1 10 24
mkdir /d1
mkdir /d1/d2
mkdir /d1/d2/d3
file /d1/d2/d3/f 10 25
file /d1/d2-f 10 26
mkdir /m
many /m long-name-with-room-to-rename- 300 0
CMDS
    ;;
  disk)
    command -v sgdisk >/dev/null || {
      echo "make-fixture: disk needs sgdisk (package gdisk)" >&2
      exit 4
    }
    rm -f "$img"
    truncate -s 40M "$img"
    sgdisk -n 1:2048:+1M -t 1:ef00 -c 1:"EFI system partition" \
      -n 2:0:+1M -t 2:0c01 -c 2:"Microsoft reserved partition" \
      -n 3:0:+20M -t 3:0700 -c 3:Daten \
      -n 4:0:+12M -t 4:2700 -c 4:recovery "$img" >/dev/null
    for p in 3 4; do
      first=$(sgdisk -i "$p" "$img" | awk '/^First sector:/ {print $3}')
      last=$(sgdisk -i "$p" "$img" | awk '/^Last sector:/ {print $3}')
      part="$work/part$p.img"
      truncate -s $(( (last - first + 1) * 512 )) "$part"
      mkntfs -F -q -f -T -c 4096 -p "$first" -L "vol$p" "$part" >/dev/null 2>&1 || {
        echo "make-fixture: mkntfs of partition $p failed" >&2
        exit 1
      }
      gen $(( 20000 * p )) "$p" "$work/data$p.bin"
      ntfscp -f "$part" "$work/data$p.bin" /data.bin >/dev/null
      dd if="$part" of="$img" bs=512 seek="$first" conv=notrunc status=none
    done
    ;;
  disk2)
    command -v sgdisk >/dev/null || {
      echo "make-fixture: disk2 needs sgdisk (package gdisk)" >&2
      exit 4
    }
    rm -f "$img"
    truncate -s 40M "$img"
    sgdisk -n 1:2048:+16M -t 1:0700 -n 2:0:+16M -t 2:0700 "$img" >/dev/null
    for p in 1 2; do
      first=$(sgdisk -i "$p" "$img" | awk '/^First sector:/ {print $3}')
      last=$(sgdisk -i "$p" "$img" | awk '/^Last sector:/ {print $3}')
      part="$work/part$p.img"
      truncate -s $(( (last - first + 1) * 512 )) "$part"
      mkntfs -F -q -f -T -c 4096 -p "$first" -L "vol$p" "$part" >/dev/null 2>&1 || {
        echo "make-fixture: mkntfs of partition $p failed" >&2
        exit 1
      }
      gen $(( 10000 * p )) "$p" "$work/data$p.bin"
      ntfscp -f "$part" "$work/data$p.bin" /part$p.bin >/dev/null
      dd if="$part" of="$img" bs=512 seek="$first" conv=notrunc status=none
    done
    ;;
  *)
    echo "make-fixture: unknown kind $kind" >&2
    exit 2
    ;;
esac
