#!/usr/bin/env bash
# Runs the cross-built tests (tarvo_tests.exe: the engine's and the window's headless tests) under Wine in a
# prefix of their own inside the build folder, then the window itself under Wine on a virtual X display
# with the same prefix: the smoke screenshot, a scan of a folder named outside the ANSI code page given
# on the command line, and compare, copy, mirror, quarantine and hard links on names outside ASCII. The Wine server is started and kept for the run (wineserver -p), the prefix is made
# or updated (wineboot), and the server is stopped again (wineserver -k) whatever the outcome.
#
# Usage: test-windows.sh [BUILD_DIR [gtest options...]]. LINUX_BUILD_DIR (default "build") names the Linux
# build whose tarvo-gui makes the reference smoke screenshot; without it the Windows shot is checked alone.
# TARVO_WINDOWS_SKIP_WINDOW=1 runs the tests only.
set -euo pipefail
build_dir="${1:-build-windows}"
shift || true
repo="$(cd "$(dirname "$0")/.." && pwd)"
exe="$build_dir/tarvo_tests.exe"
gui="$build_dir/tarvo-gui.exe"
for f in "$exe" "$gui"; do
  if [ ! -f "$f" ]; then
    echo "test-windows: $f not found; run 'make windows' first" >&2
    exit 2
  fi
done

export WINEPREFIX="$(cd "$build_dir" && pwd)/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko install prompts: neither the tests nor the window need them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine wineboot -u >/dev/null 2>&1 || wine wineboot -i >/dev/null 2>&1
# Tests of Linux facts are listed apart, each under its reason, and left out of the run.
skip="$(sed 's/#.*$//; s/[[:space:]]*$//' "$repo/tests/windows-not-yet-ported.txt" | grep -v '^$' | paste -sd: -)"
filter="*"
if [ -n "$skip" ]; then filter="*-$skip"; fi
# The Wine path of a Linux path (Wine shows the root file system as drive Z:).
winpath() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
# A test process that dies of an unhandled exception hands Wine's debugger the crash, and wine can still end
# with status 0: the run counts only when the process got as far as writing its report, which it does last.
report="$build_dir/windows-tests.xml"
rm -f "$report"
# Two lines of Wine's own are known and harmless, and dropped; every other line is kept. Wine reads the
# label and serial of Z: (the machine's root file system) from the raw device, which this user may not
# open, and says so once per volume listing (the drive is then listed without them, as Windows lists a
# volume whose label it cannot read). And Wine's helper processes, still connected when xvfb-run ends the
# virtual display after the window closed, report the broken X connection.
quiet_wine() {
  grep -v --line-buffered -e 'FS volume label and serial are not available' -e '^X connection to .* broken' >&2 ||
    true
}
wine "$exe" --gtest_brief=1 "--gtest_filter=$filter" "--gtest_output=xml:$(winpath "$report")" "$@" \
  2> >(quiet_wine)
if [ ! -s "$report" ]; then
  echo "test-windows: tarvo_tests.exe ended before writing its report $report: it crashed (see Wine's" \
    "backtrace above); run it alone with the same --gtest_filter to find the test" >&2
  exit 1
fi

if [ "${TARVO_WINDOWS_SKIP_WINDOW:-}" = "1" ]; then exit 0; fi

# ---- The window under Wine ----
# `xvfb-run -a` alone starts every search for a free display at 99, so two runs starting together can pick
# the same one; starting from a number of this process's own avoids that. The screen must hold the whole
# window: without a window manager Wine limits a window to the screen's size.
xvfb() { xvfb-run -a -n $((200 + $$ % 20000)) -s '-screen 0 1400x900x24' "$@"; }
# Wine's desktop process takes the screen's size from the display it started on, and lives as long as the
# server: each window run gets a server (and desktop) of its own, started on its own display.
fresh_server() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
fresh_server
smoke="$(cd "$build_dir" && pwd)/smoke"
rm -rf "$smoke"
mkdir -p "$smoke/data"
# A copy of the executable, so its log file (written beside it) lands in the smoke folder.
cp "$gui" "$smoke/tarvo-gui.exe"
export TARVO_DATA_DIR="$(winpath "$smoke/data")" LOCALAPPDATA="$(winpath "$smoke/data")"
# Wine reads the command line in the locale's encoding: UTF-8, whatever the machine's default (its ANSI code
# page stays 1252, which has no Greek letters).
export LC_ALL=C.UTF-8

# 1. The smoke screenshot: the right size, not blank, and where a Linux build is at hand the same pixels.
echo "test-windows: smoke screenshot of tarvo-gui.exe"
TARVO_SMOKE_SCREENSHOT="$(winpath "$smoke/smoke.png")" xvfb wine "$smoke/tarvo-gui.exe" </dev/null 2> >(quiet_wine)
fresh_server
png_dims() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }
if [ ! -f "$smoke/smoke.png" ]; then
  echo "test-windows: the window wrote no screenshot ($smoke/smoke.png)" >&2
  exit 1
fi
dims="$(png_dims "$smoke/smoke.png")"
bytes="$(stat -c %s "$smoke/smoke.png")"
if [ "$dims" != "1320x860" ]; then
  echo "test-windows: the smoke screenshot is $dims, not the window's 1320x860" >&2
  exit 1
fi
# A blank frame of this size compresses to a few kilobytes; the drawn window to several times that.
if [ "$bytes" -lt 20000 ]; then
  echo "test-windows: the smoke screenshot looks blank ($bytes bytes): $smoke/smoke.png" >&2
  exit 1
fi
linux_gui="${LINUX_BUILD_DIR:-build}/tarvo-gui"
if [ -x "$linux_gui" ]; then
  mkdir -p "$smoke/linux"
  cp "$linux_gui" "$smoke/linux/tarvo-gui"
  TARVO_DATA_DIR="$smoke/linux" LOCALAPPDATA="$smoke/linux" TARVO_SMOKE_SCREENSHOT="$smoke/linux/smoke.png" \
    xvfb "$smoke/linux/tarvo-gui" </dev/null
  if ! cmp -s "$smoke/smoke.png" "$smoke/linux/smoke.png"; then
    echo "test-windows: the Windows smoke screenshot differs from the Linux one:" \
      "$smoke/smoke.png, $smoke/linux/smoke.png" >&2
    exit 1
  fi
  echo "test-windows: smoke screenshot $dims, the same as the Linux build's"
else
  echo "test-windows: smoke screenshot $dims ($bytes bytes); NOT compared with the Linux window: there is no" \
    "Linux build at $linux_gui ('make test-windows' builds it; or set LINUX_BUILD_DIR)"
fi

# 2. A folder named outside the ANSI code page, given on the command line, is scanned to its result.
echo "test-windows: scan of a Greek-named folder"
greek="$smoke/κόσμος"
mkdir -p "$greek/a" "$greek/b"
printf 'the same bytes twice\n' >"$greek/a/one.txt"
printf 'the same bytes twice\n' >"$greek/b/two.txt"
TARVO_SMOKE_EXIT_AFTER_SCAN=1 xvfb wine "$smoke/tarvo-gui.exe" "$(winpath "$greek")" </dev/null \
  2> >(quiet_wine)
fresh_server
if ! grep -q " scan: done files=2 findings=1 " "$smoke/tarvo.log"; then
  echo "test-windows: the scan of $greek did not finish with its finding; log:" >&2
  cat "$smoke/tarvo.log" >&2 || true
  exit 1
fi
echo "test-windows: $(grep -o 'scan: done files=[0-9]* findings=[0-9]*' "$smoke/tarvo.log" | tail -1) in $greek"

# 3. Names outside ASCII through the real window: folders A and B with Greek, Cyrillic and emoji names are
# compared, the missing files copied and B mirrored from A; a scanned folder's duplicates are quarantined,
# and hard-linked. The test binary drives the window in each run (tests/gui/tools/foreign_names_window.cpp)
# and writes what it saw and the names left on disk; where a Linux build is at hand its runs must report the
# same, line for line.
for run in compare quarantine hardlink; do
  echo "test-windows: $run run on names outside ASCII"
  dir="$smoke/names-$run"
  rm -rf "$dir"
  mkdir -p "$dir/data"
  # Once in a loaded CI run Wine itself died of SIGSEGV after the run had written its report (no Windows
  # exception, no backtrace: the crash was in Wine's own Linux process). A run that dies of a signal is run
  # once more from a clean folder, and says so; a second crash fails.
  for attempt in 1 2; do
    status=0
    TARVO_FOREIGN_WINDOW_RUN="$run" TARVO_FOREIGN_WINDOW_DIR="$(winpath "$dir")" \
      TARVO_DATA_DIR="$(winpath "$dir/data")" LOCALAPPDATA="$(winpath "$dir/data")" \
      xvfb wine "$exe" </dev/null 2> >(quiet_wine) || status=$?
    fresh_server
    if [ "$status" -eq 0 ]; then break; fi
    if [ "$status" -lt 128 ] || [ "$attempt" -eq 2 ]; then
      echo "test-windows: the $run run under Wine ended with status $status" >&2
      exit 1
    fi
    echo "test-windows: Wine died of signal $((status - 128)) in the $run run; running it once more"
    rm -rf "$dir"
    mkdir -p "$dir/data"
  done
  if [ ! -s "$dir/report.txt" ]; then
    echo "test-windows: the $run run wrote no report ($dir/report.txt)" >&2
    exit 1
  fi
  if [ -x "${LINUX_BUILD_DIR:-build}/tarvo_tests" ]; then
    linux_dir="$smoke/names-$run-linux"
    rm -rf "$linux_dir"
    mkdir -p "$linux_dir/data"
    TARVO_FOREIGN_WINDOW_RUN="$run" TARVO_FOREIGN_WINDOW_DIR="$linux_dir" TARVO_DATA_DIR="$linux_dir/data" \
      LOCALAPPDATA="$linux_dir/data" XDG_DATA_HOME="$linux_dir/data" \
      xvfb "${LINUX_BUILD_DIR:-build}/tarvo_tests" </dev/null 2> >(quiet_wine)
    if ! cmp -s "$dir/report.txt" "$linux_dir/report.txt"; then
      echo "test-windows: the $run run differs from the Linux build's:" >&2
      diff "$linux_dir/report.txt" "$dir/report.txt" >&2 || true
      exit 1
    fi
    echo "test-windows: $run run the same as the Linux build's ($(grep -c '^on_disk=' "$dir/report.txt") names on disk)"
  else
    echo "test-windows: $run run done; NOT compared with Linux: no Linux build at ${LINUX_BUILD_DIR:-build}"
  fi
done
