#!/usr/bin/env bash
# Checks the self-contained programs (by default those of the `static` and
# `aarch64-static` presets; the test command names its unoptimised AArch64
# pair): each is a statically linked x86-64 or AArch64 executable, the
# agent serves its page, and corvid-cli runs on a throwaway home. A program
# for the other architecture runs under the user-mode emulator.
#
# usage: scripts/check-static.sh [AGENT [CLI]]
set -euo pipefail
cd "$(dirname "$0")/.."

agent=${1:-build/static/cmd/corvid-agent/corvid-agent}
cli=${2:-build/aarch64-static/cmd/corvid-cli/corvid-cli}

# What corvid-cli is asked to do: "usage" runs it
# without a command (usage text on standard error, status 1); "history"
# lists the jobs of an empty home (the table header, status 0).
cli_check=history

passed=0
failed=0
# check NAME COMMAND...: one check, counted.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "check-static: FAIL: $name" >&2
    failed=$((failed + 1))
  fi
}

# arch_of PROGRAM: x86_64 or aarch64, as `file` names its ELF machine.
arch_of() {
  case "$(file -b "$1")" in
    "ELF 64-bit LSB "*", x86-64,"*) echo x86_64 ;;
    "ELF 64-bit LSB "*", ARM aarch64,"*) echo aarch64 ;;
    *) echo unknown ;;
  esac
}

# static_exe PROGRAM: `file` names x86-64 or AArch64 and a static link.
static_exe() {
  local what
  what=$(file -b "$1")
  echo "check-static: $1: $what"
  [ "$(arch_of "$1")" != unknown ] && [[ "$what" == "ELF 64-bit LSB executable, "*"statically linked"* ]]
}

# runner PROGRAM: sets run_with to what starts PROGRAM here: nothing for
# this machine's architecture, the user-mode emulator for AArch64.
runner() {
  local arch
  arch=$(arch_of "$1")
  run_with=()
  [ "$arch" = "$(uname -m)" ] && return 0
  if [ "$arch" != aarch64 ]; then
    echo "check-static: $1 is for no architecture this machine runs" >&2
    return 1
  fi
  local qemu
  qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64) || {
    echo "check-static: no qemu-aarch64-static" >&2
    return 1
  }
  run_with=("$qemu")
}

# cli_runs: the tool on a throwaway home (HOME and XDG too, so nothing of
# this machine's user is read or written).
cli_runs() {
  local home status=0 ok=1 args=() run_with
  runner "$cli" || return 1
  [ "$cli_check" = history ] && args=(history)
  home=$(mktemp -d)
  env -i PATH=/usr/bin:/bin HOME="$home" KESTREL_HOME="$home/kestrel" TZ=UTC \
    "${run_with[@]}" "$cli" "${args[@]}" >"$home/out" 2>"$home/err" || status=$?
  case "$cli_check" in
    usage)
      [ "$status" -eq 1 ] && grep -q '^usage: corvid-cli' "$home/err" || ok=0
      ;;
    history)
      [ "$status" -eq 0 ] &&
        head -1 "$home/out" | grep -Eq '^ID +TYPE +STATUS +STARTED +ADDED +READ +INC +SNAPSHOT +ERROR$' || ok=0
      ;;
  esac
  echo "check-static: ${run_with[*]:+${run_with[*]} }corvid-cli ${args[*]}: status $status"
  if [ "$ok" -eq 0 ]; then
    echo "--- stdout"; cat "$home/out"; echo "--- stderr"; cat "$home/err"
  fi
  rm -rf "$home"
  [ "$ok" -eq 1 ]
}

# agent_serves: the agent, started on a throwaway home, answers its page's
# status request (the page's HTTP library is compiled in) and ends on
# SIGTERM with status 0.
agent_serves() {
  local home port pid tailpid status=0 code ok=1 run_with
  runner "$agent" || return 1
  home=$(mktemp -d)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env -i PATH=/usr/bin:/bin HOME="$home" CORVID_INSTALL_ROOT="$home/install" TZ=UTC \
    CORVID_PUBLIC_IP_URLS=http://127.0.0.1:9/ CORVID_ROUTE_PROBE=127.0.0.1 \
    "${run_with[@]}" "$agent" --home "$home/kestrel" --listen "127.0.0.1:$port" 2>"$home/err" &
  pid=$!
  # Waits for the line that says the page is served, not for a time.
  exec {watch}< <(exec timeout 30 tail -n +1 -f "$home/err")
  tailpid=$!
  grep -q -m1 'Web-UI' <&"$watch" || ok=0
  kill "$tailpid" 2>/dev/null || true
  exec {watch}<&-
  code=$(curl -s -m 10 -o "$home/status" -w '%{http_code}' "http://127.0.0.1:$port/api/status") || ok=0
  [ "$code" = 200 ] && grep -q '"version":' "$home/status" || ok=0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || ok=0
  echo "check-static: corvid-agent page: HTTP $code, exit status $status"
  if [ "$ok" -eq 0 ]; then
    echo "--- stderr"; cat "$home/err"; echo "--- status"; cat "$home/status" 2>/dev/null
  fi
  rm -rf "$home"
  [ "$ok" -eq 1 ]
}

check "$agent is a statically linked executable" static_exe "$agent"
check "$agent serves its page" agent_serves
check "$cli is a statically linked executable" static_exe "$cli"
check "corvid-cli ($cli_check) runs" cli_runs

echo "check-static: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
