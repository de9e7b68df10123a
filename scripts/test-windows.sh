#!/usr/bin/env bash
# Runs the cross-built engine tests (tarvo_tests.exe) under Wine in a prefix of their own inside the build
# folder: the Wine server is started and kept for the run (wineserver -p), the prefix is made or updated
# (wineboot), the tests run, and the server is stopped again (wineserver -k) whatever their outcome.
set -euo pipefail
build_dir="${1:-build-windows}"
shift || true
exe="$build_dir/tarvo_tests.exe"
if [ ! -f "$exe" ]; then
  echo "test-windows: $exe not found; run 'make windows' first" >&2
  exit 2
fi

export WINEPREFIX="$(cd "$build_dir" && pwd)/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko install prompts: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine wineboot -u >/dev/null 2>&1 || wine wineboot -i >/dev/null 2>&1
# Tests not yet ported to Windows paths are listed apart and left out of the run.
skip="$(grep -v '^#' "$(dirname "$0")/../tests/windows-not-yet-ported.txt" | grep -v '^$' | paste -sd: -)"
filter="*"
if [ -n "$skip" ]; then filter="*-$skip"; fi
wine "$exe" --gtest_brief=1 "--gtest_filter=$filter" "$@"
