#!/usr/bin/env bash
# Installs the Debian packages that Corvid needs: with --run only what
# building and running the programs takes (scripts/run.sh), otherwise also
# everything the tests, the self-contained programs and the benchmarks use
# (scripts/test.sh).
# Idempotent: when everything is present it only checks and returns.
#
# usage: scripts/setup.sh [--run]
set -euo pipefail

mode=test
case "${1:-}" in
  --run) mode=run ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--run]" >&2; exit 2 ;;
esac

RUN_PACKAGES=(
  # toolchain (ccache: faster rebuilds)
  g++ cmake ninja-build pkg-config ccache
  # libraries
  libexpected-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libnghttp2-dev
  libmicrohttpd-dev libsqlite3-dev libzstd-dev zlib1g-dev
  ca-certificates
)

TEST_PACKAGES=(
  # toolchain of the sanitizer build
  clang-14 libclang-rt-14-dev
  # test and benchmark libraries
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  # real peers and tools used by the tests
  openssl sqlite3 util-linux openssh-server openssh-client
  python3 python3-aiosmtpd python3-cryptography hyperfine tzdata
  # NTFS test volumes: mkntfs, ntfscp, ntfsls, ntfscat, ntfsclone, libntfs-3g for
  # the test-only fixture program, and a real NTFS sample image
  ntfs-3g ntfs-3g-dev forensics-samples-ntfs xz-utils
  # GPT disks for the whole-disk image tests (sgdisk)
  gdisk
  # IMAP server for the mailbox export and import tests
  dovecot-core dovecot-imapd
  # database servers and clients for the database dump and restore tests
  mariadb-server mariadb-client postgresql postgresql-client
  # terminal prompts of the console commands, driven in a real terminal
  tmux
  # block-device tests: a file system on a loop device, mounted; btrfs for
  # the image outputs on a copy-on-write, compressing file system, XFS for
  # one whose copies share their blocks (reflinks)
  e2fsprogs mount btrfs-progs xfsprogs
  # a FUSE mount that shows a folder's owners as they are, as one user's or
  # root's as nobody's, for the folders restores make there; and a share
  # that hangs, a FUSE mount whose daemon a test stops
  bindfs
  # the other FUSE mounts that find every name by path, for restores into
  # root's own folders and another user's there: a pool of one folder, and
  # a folder of the test's OpenSSH server logged in as root
  mergerfs sshfs
  # the image backup's order of flushes and renames, watched from outside
  strace
  # a tree mirror for CI, the LLVM linker
  rsync lld-14
  # backup-server client benchmarks: the zstd and tar commands they compare against
  zstd tar
  # the update download benchmark's reference
  curl

  # the VHD files of image restores, read back by qemu-img
  qemu-utils
  # the agent's local page, driven in a headless browser (and a font for its screenshots)
  chromium fonts-dejavu-core

  # self-contained programs (scripts/check-static.sh): libcurl and
  # libmicrohttpd are compiled from Debian's source for them (dpkg-dev
  # unpacks it, make runs libmicrohttpd's build), with IDN through
  # libidn2's archive; the AArch64 cross compiler, an emulator to run its
  # output, and `file` to tell what was built
  dpkg-dev make libidn2-dev libunistring-dev g++-aarch64-linux-gnu qemu-user-static file
)

# The same libraries for AArch64, as multiarch packages: apt keeps each of
# them at the version of its amd64 twin.
ARM64_PACKAGES=(
  libssl-dev libnghttp2-dev libsqlite3-dev libzstd-dev zlib1g-dev libidn2-dev libunistring-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
APT_OPTS=(-o DPkg::Lock::Timeout=900 -y --no-install-recommends)

# Everything is put in place first (architectures and package sources), so
# that one `apt-get update` and one `apt-get install` serve the whole run.
need_update=0   # the package lists lack what this run installs
refreshed=0     # they were fetched anew in this run
apt_update() {
  if [ "$refreshed" -eq 0 ]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
    refreshed=1
  fi
}

wanted=("${RUN_PACKAGES[@]}")
if [ "$mode" = test ]; then
  wanted+=("${TEST_PACKAGES[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    need_update=1
  fi
  wanted+=("${ARM64_PACKAGES[@]/%/:arm64}")
fi

# restic >= 0.17 is needed; Debian 12 ships 0.14, so take it from the next
# release through a pinned source that admits nothing else from there.
restic_ok() {
  local v
  v=$(restic version 2>/dev/null | awk '$1=="restic"{print $2}') || return 1
  [ -n "$v" ] || return 1
  [ "$(printf '%s\n%s\n' "0.17.0" "$v" | sort -V | head -1)" = "0.17.0" ]
}
if ! restic_ok; then
  wanted+=(restic)
  . /etc/os-release
  src=/etc/apt/sources.list.d/corvid-trixie.sources
  src_line=/etc/apt/sources.list.d/corvid-trixie.list
  if [ ! -f "$src" ] && [ ! -f "$src_line" ]; then
    # Containers list Debian's archive in deb822 form (debian.sources), an
    # installed system or a debootstrap tree in the one-line form
    # (sources.list): the release's own entry, for the next release.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      stanza=$(awk -v code="$VERSION_CODENAME" '
        BEGIN { RS=""; FS="\n" }
        {
          for (i = 1; i <= NF; i++)
            if ($i ~ /^Suites:/) {
              n = split(substr($i, 8), s, " ")
              for (j = 1; j <= n; j++) if (s[j] == code) { print; exit }
            }
        }' /etc/apt/sources.list.d/debian.sources)
    else
      # deb [options] URI SUITE COMPONENTS...
      stanza=$(awk -v code="$VERSION_CODENAME" '
        $1 == "deb" {
          i = 2
          if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
          if ($(i + 1) == code) { $(i + 1) = "trixie"; print; exit }
        }' /etc/apt/sources.list 2>/dev/null || true)
      src=$src_line
    fi
    if [ -z "$stanza" ]; then
      echo "setup: no source stanza for $VERSION_CODENAME found" >&2
      exit 1
    fi
    if [ "$src" = "$src_line" ]; then
      printf '%s\n' "$stanza" | $SUDO tee "$src" >/dev/null
    else
      printf '%s\n' "$stanza" | sed -E 's/^Suites:.*/Suites: trixie/' | grep -v '^#' | $SUDO tee "$src" >/dev/null
    fi
    $SUDO tee /etc/apt/preferences.d/corvid-trixie >/dev/null <<'PIN'
Package: restic
Pin: release n=trixie
Pin-Priority: 990

Package: *
Pin: release n=trixie
Pin-Priority: -1
PIN
  fi
  # Also when the source was left by an earlier run: the lists may not
  # hold it yet.
  need_update=1
fi

# The source archives beside the binary ones (test mode: the
# self-contained programs compile two libraries from Debian's sources).
# Containers list Debian's archive in deb822 form (debian.sources), an
# installed system in the one-line form (sources.list).
add_source_lists() {
  local deb822=/etc/apt/sources.list.d/corvid-src.sources
  local oneline=/etc/apt/sources.list.d/corvid-src.list
  [ -f "$deb822" ] || [ -f "$oneline" ] && return 0
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    grep -v '^#' /etc/apt/sources.list.d/debian.sources | sed -E 's/^Types:.*/Types: deb-src/' | $SUDO tee "$deb822" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed -E 's/^deb /deb-src /' |
      $SUDO tee "$oneline" >/dev/null
  fi
  need_update=1
}
[ "$mode" = test ] && add_source_lists

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  need_update=1
fi
[ "$need_update" -eq 1 ] && apt_update
if [ "${#missing[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install "${APT_OPTS[@]}" "${missing[@]}"
fi
restic_ok || { echo "setup: restic >= 0.17.0 could not be installed" >&2; exit 1; }

if [ "$mode" = run ]; then
  echo "setup: all dependencies present"
  exit 0
fi

# fetch_source NAME SOURCE-PACKAGE VERSION: Debian's source of a library
# (its patches applied) under /var/cache/corvid/NAME/src, for the
# self-contained programs. The archive keeps only the newest source of each
# suite: when the installed version is gone from it, the newest takes its
# place.
fetch_source() {
  local name=$1 package=$2 version=$3
  local root=/var/cache/corvid/$name
  [ "$(cat "$root/VERSION" 2>/dev/null)" = "$version" ] && return 0
  apt_update
  $SUDO mkdir -p "$root"
  local tmp
  tmp=$($SUDO mktemp -d "$root/fetch.XXXXXX")
  if ! (cd "$tmp" && $SUDO apt-get -o DPkg::Lock::Timeout=900 -o APT::Sandbox::User=root source -qq "$package=$version" >/dev/null); then
    (cd "$tmp" && $SUDO apt-get -o DPkg::Lock::Timeout=900 -o APT::Sandbox::User=root source -qq "$package" >/dev/null)
  fi
  $SUDO rm -rf "$root/src"
  $SUDO mv "$tmp"/"$package"-*/ "$root/src"
  $SUDO rm -rf "$tmp"
  echo "$version" | $SUDO tee "$root/VERSION" >/dev/null
  echo "setup: $package $version source in $root/src"
}
# Debian's libcurl archive is built with GSS-API, LDAP, RTMP and SSH, whose
# own libraries have no static archives (MIT Kerberos, p11-kit under GnuTLS),
# so the self-contained programs compile libcurl from its source with
# HTTP(S) alone, which is all the programs let libcurl speak.
fetch_source curl curl "$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev)"
# Debian's libmicrohttpd archive needs GnuTLS (and p11-kit under it), which
# ship no static archives; the local page speaks plain HTTP, so the
# self-contained agent compiles libmicrohttpd from its source without HTTPS.
fetch_source libmicrohttpd libmicrohttpd "$(dpkg-query -W -f='${Version}' libmicrohttpd-dev)"
echo "setup: all dependencies present"
