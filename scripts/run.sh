#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the
# agent service on a home directory (default: ~/.local/share/corvid-home, or
# $KESTREL_HOME). Its local page answers on http://127.0.0.1:8752 (--listen or
# CORVID_AGENT_LISTEN for another address); Ctrl-C or SIGTERM stops it.
# Arguments go to the agent (-h lists its flags).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh --run
flags=(-DCORVID_BUILD_TESTS=OFF -DCORVID_BUILD_BENCH=OFF)
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake --preset release "${flags[@]}" >/dev/null
cmake --build --preset release -j "$(nproc)" --target corvid-agent corvid-cli

export KESTREL_HOME="${KESTREL_HOME:-$HOME/.local/share/corvid-home}"
agent=build/release/cmd/corvid-agent/corvid-agent
if [ ! -x "$agent" ]; then
  echo "corvid-agent is not built yet" >&2
  exit 1
fi
exec "$agent" "$@"
