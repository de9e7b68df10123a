#!/usr/bin/env bash
# Runs the cross-built tests (tarvo_tests.exe: the engine's and the window's headless tests) under Wine in a
# prefix of their own inside the build folder, then the window itself under Wine on a virtual X display
# with the same prefix: the smoke screenshot, a scan of a folder named outside the ANSI code page given
# on the command line, and compare, copy, mirror, quarantine and hard links on names outside ASCII. The Wine
# server is started (wineserver -p), the prefix is made or updated (wineboot), and the server and every Wine
# process are stopped (wineserver -k) after each run and at the end, whatever the outcome.
#
# Wine and everything the run starts get a home of their own inside the build folder, made new for each run:
# Wine keeps its Recycle Bin in the freedesktop.org trash of that home, and its font and shader caches there
# too, so the run needs nothing from the user's own home and leaves nothing in it (no file recycled by a
# test ever lands in the user's Trash).
#
# The list of cases that do not run on Windows (tests/windows-not-yet-ported.txt) is checked against what
# the Windows binary holds and what it skipped, and against the Linux binary's cases, so that it stays the
# exact list. Every part runs even when an earlier one failed; the run ends with the outcome of each part,
# and names any part it did not reach.
#
# Usage: test-windows.sh [BUILD_DIR [gtest options...]]. LINUX_BUILD_DIR (default "build") names the Linux
# build whose tarvo-gui makes the reference smoke screenshot and whose tarvo_tests gives the whole list of
# cases; without it the Windows shot is checked alone and the list only against the Windows binary.
# TARVO_WINDOWS_SKIP_WINDOW=1 runs the tests and the list check only.
#
# Every run has a time limit: the tests TARVO_WINDOWS_TESTS_LIMIT seconds (default 1200), each window run and
# each other run TARVO_WINDOWS_RUN_LIMIT (default 180). A run past its limit is stopped with everything it
# started and every Wine process of the prefix, and fails its part, named, with its last lines. Wine's crash
# debugger never starts (winedbg.exe is disabled for every Wine process of the run): a process that faults
# prints Wine's "Unhandled ..." line and ends. Such a line in a run's output, or a status that says the process
# faulted or Wine died of a signal, fails the part, named with the line, whatever the run left on disk.
#
# The tests and the window runs run under Wine's heap checks (WINEDEBUG=-all,warn+heap,err+heap). They check
# frees: a second free of a block (up to at least 64 KiB; a realloc of a freed block too), a free of a pointer
# into a block and a free of memory no heap handed out are reported, and a freed block is filled, so what is
# read from it after its free is not the old data. Writes past a block's end or into a freed block are not
# reported, and a second free of a large block (1 MiB) faults in Wine instead, which fails as a fault. Any heap
# warning or error fails the part it appeared in, and is shown with the test that was running when it
# appeared; one in a run that is run again after a signal still counts. TARVO_WINDOWS_HEAP_CHECKS=0 runs
# without them (for timing their cost). README.md has the measured table.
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
build_abs="$(cd "$build_dir" && pwd)"
linux_build="${LINUX_BUILD_DIR:-build}"
if [ -d "$linux_build" ]; then linux_build="$(cd "$linux_build" && pwd)"; fi

# ---- The parts of the run and their outcomes ----
parts=(tests "test list" "smoke screenshot" "Greek scan" "compare run" "quarantine run" "hardlink run" "cjk run")
declare -A outcome=()
failed=0
pass() { outcome["$1"]="passed${2:+ ($2)}"; }
fail() {
  outcome["$1"]="FAILED${2:+ ($2)}"
  failed=1
}
summary() {
  local part
  echo "test-windows: summary"
  for part in "${parts[@]}"; do
    printf '  %-17s %s\n' "$part" "${outcome[$part]:-NOT REACHED: the run stopped before it}"
  done
}
finish() {
  local status=$?
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  summary
  if [ "$status" -eq 0 ] && [ "$failed" -ne 0 ]; then status=1; fi
  exit "$status"
}

# ---- A home of the run's own ----
home="$build_abs/home"
rm -rf "$home"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state"
# Wine's Recycle Bin is the freedesktop.org trash $XDG_DATA_HOME/Trash (~/.local/share/Trash without that
# variable). Wine makes the trash and its two folders, but never the folder that holds them: where that is
# missing nothing can be recycled, and every recycle is refused.
trash="$XDG_DATA_HOME/Trash"
mkdir -p "$trash/files" "$trash/info" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"

export WINEPREFIX="$build_abs/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko install prompts: neither the tests nor the window need them. No menu entries or file
# associations for the desktop either. And no crash debugger: Wine starts `winedbg --auto` on an unhandled
# exception, and that debugger can sit for minutes on a pipe of its own while it holds the run's output open.
# Disabled, a process that faults still prints Wine's "wine: Unhandled ..." line (which still ends in
# "starting debugger...") and ends at once, with the exception code's low byte as its status (5 for an access
# violation). Taking the AeDebug key out of the prefix does not do it: Wine then starts winedbg all the same.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
mkdir -p "$WINEPREFIX"

# ---- Time limits ----
# Measured: the tests took 95-205 s on eight busy shared cores and 300-311 s on two cores that three busy loops
# share; a window run 3-8 s, a run of the Linux build under 3 s. Each limit leaves a slower machine several
# times that.
tests_limit="${TARVO_WINDOWS_TESTS_LIMIT:-1200}"
run_limit="${TARVO_WINDOWS_RUN_LIMIT:-180}"
runs_dir="$build_abs/runs"
rm -rf "$runs_dir"
mkdir -p "$runs_dir"
# Runs a command (from $3 on) with a limit of $1 seconds. Past it the command is stopped with everything it
# started (TERM, then KILL 10 s later), and the file $2 says the limit. Whichever way the command ended, every
# Wine process of the prefix is ended with it: one left over (a crash debugger, a window a test left open)
# would hold the run's output pipe open, and the reader of that pipe would wait for it for ever.
limited() {
  local limit="$1" mark="$2" start=$SECONDS status=0 pid signal=""
  shift 2
  rm -f "$mark"
  # timeout puts the command into a process group of its own, which an interrupt from the terminal does not
  # reach: an interrupt or TERM of this script is passed on to that group, and then ends this script too.
  timeout -k 10 "$limit" "$@" &
  pid=$!
  trap 'signal=INT; kill -INT -- "-$pid" 2>/dev/null || true' INT
  trap 'signal=TERM; kill -TERM -- "-$pid" 2>/dev/null || true' TERM
  while :; do
    status=0
    wait "$pid" || status=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  trap - INT TERM
  # timeout's own status when it stopped the command, or the KILL it sent to its group (itself included).
  if [ "$status" -eq 124 ] || { [ "$status" -eq 137 ] && [ $((SECONDS - start)) -ge "$limit" ]; }; then
    echo "$limit" >"$mark"
  fi
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  if [ -n "$signal" ]; then kill "-$signal" "$BASHPID"; fi
  return "$status"
}

wineserver -p
trap finish EXIT
timeout -k 10 "$run_limit" wine wineboot -u >/dev/null 2>&1 ||
  timeout -k 10 "$run_limit" wine wineboot -i >/dev/null 2>&1 || true
# The font the tests of names in Chinese, Japanese and Korean take those characters from, as a Windows
# system has one in its fonts folder (fonts-wqy-microhei, installed by scripts/install-deps.sh).
cjk_font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
if [ -f "$cjk_font" ]; then
  cp "$cjk_font" "$WINEPREFIX/drive_c/windows/Fonts/"
else
  echo "test-windows: $cjk_font not found (package fonts-wqy-microhei): the tests of CJK names will fail" >&2
fi
# The Wine path of a Linux path (Wine shows the root file system as drive Z:).
winpath() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
# Two lines of Wine's own are known and harmless, and dropped; every other line is kept. Wine reads the
# label and serial of Z: (the machine's root file system) from the raw device, which this user may not
# open, and says so once per volume listing (the drive is then listed without them, as Windows lists a
# volume whose label it cannot read). And Wine's helper processes, still connected when xvfb-run ends the
# virtual display after the window closed, report the broken X connection.
wine_noise=(-e 'FS volume label and serial are not available' -e '^X connection to .* broken')
quiet_wine() {
  grep -v --line-buffered "${wine_noise[@]}" >&2 || true
}

# ---- What a run did: Wine's heap checks, faults, its last lines ----
heap_checks=1
[ "${TARVO_WINDOWS_HEAP_CHECKS:-1}" = "0" ] && heap_checks=0
# The WINEDEBUG of a checked run: Wine's heap checks, their warnings and their errors, and nothing else of
# Wine's own.
checked_debug() { if [ "$heap_checks" -eq 1 ]; then echo "-all,warn+heap,err+heap"; else echo "-all"; fi; }
# Reads a run's output: drops Wine's known lines as quiet_wine does and passes on the rest, but takes out
# Wine's heap warnings and errors. Each is shown with the test that was running when it appeared (the test
# binary marks each test's start on standard error when TARVO_TEST_STDERR_MARKS is set), or with the run's
# name ($2) where nothing marks a test; three lines are shown per test, all are counted. Into files named from
# $1: .heap the count of heap lines by where they appeared, .faults the lines in which Wine says a process
# faulted (each with where it appeared), .tail the run's last 20 lines, .test the test last marked.
run_watch() {
  (grep -v --line-buffered "${wine_noise[@]}" || true) | awk -v out="$1" -v run="$2" '
    function keep(line) { tail[++lines % 20] = line }
    { sub(/\r$/, "") }
    /^\[ RUN      \] / { test = substr($0, 14); keep($0); next }
    /^\[ END      \] / { test = "after the last test"; keep($0); next }
    /:(warn|err):heap:/ {
      during = test != "" ? test : run
      if (!(during in seen)) { seen[during] = 0; order[++places] = during }
      if (++seen[during] <= 3) { print "heap check: during " during ": " $0; fflush() }
      keep($0)
      next
    }
    /wine: (Unhandled|Unimplemented function|Call from .* to unimplemented function|Assertion failed)/ {
      faults[++nfaults] = (test != "" ? test : run) "\t" $0
    }
    { print; fflush(); keep($0) }
    END {
      printf "" > (out ".heap")
      for (i = 1; i <= places; i++) print seen[order[i]] "\t" order[i] > (out ".heap")
      printf "" > (out ".faults")
      for (i = 1; i <= nfaults; i++) print faults[i] > (out ".faults")
      printf "" > (out ".tail")
      for (i = (lines > 20 ? lines - 19 : 1); i <= lines; i++) print tail[i % 20] > (out ".tail")
      print test > (out ".test")
    }' >&2
}
# What an exit status says of a Wine run that did not end well.
status_words() {
  if [ "$1" -ge 128 ]; then echo "Wine died of signal $(($1 - 128))"; else echo "ended with status $1"; fi
}
# The verdict on a run named $1 that ended with status $2 (0 where its status says nothing wrong), from what
# run_watch and limited left under the names after it, one for each time the run was started: heap lines and
# faults of every start count. Says what went wrong and fails, with run_note the summary's words for it;
# else run_note says the heap checks found nothing.
run_verdict() {
  local name="$1" status="$2" prefix limit during total faults notes=()
  shift 2
  local last="${!#}"
  for prefix in "$@"; do
    [ -s "$prefix.timeout" ] || continue
    limit="$(cat "$prefix.timeout")"
    during="$(cat "$prefix.test" 2>/dev/null || true)"
    echo "test-windows: $name ran past $limit s and was stopped${during:+ (during $during)}; its last lines:" >&2
    sed 's/^/  | /' "$prefix.tail" >&2 || true
    notes+=("ran past $limit s${during:+ (during $during)}")
  done
  faults="$(cat "${@/%/.faults}" 2>/dev/null | wc -l)"
  if [ "$faults" -gt 0 ]; then
    echo "test-windows: Wine says a process faulted in $name ($faults time(s)):" >&2
    cat "${@/%/.faults}" 2>/dev/null | awk -F '\t' '{ print "  during " $1 ": " $2 }' >&2
    notes+=("faulted: $(cat "${@/%/.faults}" 2>/dev/null | head -n1 | cut -f2-)$([ "$faults" -gt 1 ] && echo " (and $((faults - 1)) more)")")
  fi
  if [ "$status" -ne 0 ] && [ ! -s "$last.timeout" ]; then
    echo "test-windows: $name $(status_words "$status")" >&2
    notes+=("$(status_words "$status")")
  fi
  total="$(cat "${@/%/.heap}" 2>/dev/null | awk -F '\t' '{ n += $1 } END { print n + 0 }')"
  if [ "$total" -gt 0 ]; then
    echo "test-windows: $total heap warning(s) or error(s) of Wine's heap checks in $name, by where they appeared:" >&2
    cat "${@/%/.heap}" | awk -F '\t' '!($2 in n) { order[++k] = $2 } { n[$2] += $1 }
      END { for (i = 1; i <= k; i++) printf "  %6d  %s\n", n[order[i]], order[i] }' >&2
    notes+=("$total heap warning(s) or error(s)")
  fi
  if [ "${#notes[@]}" -gt 0 ]; then
    run_note="$(printf '%s; ' "${notes[@]}")"
    run_note="${run_note%; }"
    return 1
  fi
  if [ "$heap_checks" -eq 1 ]; then run_note="no heap warnings or errors"; else run_note="heap checks off"; fi
}

# ---- 1. The tests ----
# Every case the Windows binary holds runs; a case that needs a Linux fact is fenced inside its file and
# listed in tests/windows-not-yet-ported.txt (checked below).
# A test process that faults ends with Wine's "Unhandled ..." line, and the tests fail whatever they reported;
# one that ends before writing its report (which it does last) failed too.
report="$build_dir/windows-tests.xml"
rm -f "$report" "$build_abs/windows-tests.txt"
status=0
start=$SECONDS
{ TARVO_TEST_RECYCLE_BIN_FILES="$(winpath "$trash/files")" TARVO_TEST_STDERR_MARKS=1 WINEDEBUG="$(checked_debug)" \
  limited "$tests_limit" "$runs_dir/tests.timeout" \
  wine "$exe" --gtest_brief=1 "--gtest_output=xml:$(winpath "$report")" "$@" </dev/null 2>&1 1>&3 3>&- |
  run_watch "$runs_dir/tests" "the tests"; } 3>&1 || status=$?
took="$((SECONDS - start)) s"
# A failed test ends the binary with status 1, and is counted from the report.
tests_ok=1
run_verdict "the tests" "$([ "$status" -eq 1 ] && echo 0 || echo "$status")" "$runs_dir/tests" || tests_ok=0
if [ ! -s "$report" ]; then
  if [ ! -s "$runs_dir/tests.timeout" ]; then
    echo "test-windows: tarvo_tests.exe ended before writing its report $report; run it alone with the same" \
      "--gtest_filter to find the test" >&2
  fi
  fail tests "no report after $took; $run_note"
else
  # What each case came to, from the report: "ran", "skipped" or "notrun" (a disabled case), and its name.
  grep -o '<testcase [^>]*>' "$report" | awk '{
      name = $0; sub(/.* name="/, "", name); sub(/".*/, "", name)
      suite = $0; sub(/.* classname="/, "", suite); sub(/".*/, "", suite)
      print (/ result="skipped"/ ? "skipped" : / status="notrun"/ ? "notrun" : "ran"), suite "." name }' \
    >"$build_abs/windows-tests.txt"
  outcomes() { grep -c "^$1 " "$build_abs/windows-tests.txt" || true; }
  failures="$(grep -m1 -o '<testsuites [^>]*>' "$report" | grep -o ' failures="[0-9]*"' | grep -o '[0-9]*' || true)"
  ran="$(outcomes ran) run, ${failures:-?} failed, $(outcomes skipped) skipped, in $took; $run_note"
  if [ "$status" -eq 0 ] && [ "$tests_ok" -eq 1 ]; then pass tests "$ran"; else fail tests "$ran"; fi
fi

# ---- 2. The list of cases that do not run on Windows ----
# A case does not run on Windows when the Windows binary does not hold it (its file is left out of the
# Windows build, or the case is fenced out with #ifndef _WIN32) or when it skips itself there (GTEST_SKIP):
# each such case is listed, and each listed case is one of them.
lists="$build_abs/test-list"
rm -rf "$lists"
mkdir -p "$lists"
# The full names of the cases a test binary holds, sorted, from its --gtest_list_tests output.
case_names() {
  tr -d '\r' | awk '/^[^ ]/ { sub(/[ ]*#.*$/, ""); suite = $0; next }
                    /^  / { sub(/^  /, ""); sub(/[ ]*#.*$/, ""); print suite $0 }' | LC_ALL=C sort
}
list_problems() {
  local file="$repo/tests/windows-not-yet-ported.txt" problems=0
  sed 's/#.*$//; s/[[:space:]]*$//; s/^[[:space:]]*//' "$file" | grep -v '^$' | LC_ALL=C sort >"$lists/listed" || true
  LC_ALL=C uniq -d "$lists/listed" >"$lists/twice"
  LC_ALL=C sort -u -o "$lists/listed" "$lists/listed"
  if ! limited "$run_limit" "$lists/timeout" wine "$exe" --gtest_list_tests </dev/null 2> >(quiet_wine) |
    case_names >"$lists/windows"; then
    if [ -s "$lists/timeout" ]; then
      echo "test-list: tarvo_tests.exe ran past $run_limit s listing its cases, and was stopped" >&2
    else
      echo "test-list: tarvo_tests.exe could not list its cases" >&2
    fi
    return 1
  fi
  if [ ! -s "$lists/windows" ]; then
    echo "test-list: tarvo_tests.exe listed no cases" >&2
    return 1
  fi
  # Cases that skipped themselves in this run, and cases that ran to a result, from the report.
  : >"$lists/skipped"
  : >"$lists/ran"
  if [ -s "$build_abs/windows-tests.txt" ]; then
    sed -n 's/^skipped //p' "$build_abs/windows-tests.txt" | LC_ALL=C sort -u >"$lists/skipped"
    sed -n 's/^ran //p' "$build_abs/windows-tests.txt" | LC_ALL=C sort -u >"$lists/ran"
  fi
  local linux_tests="$linux_build/tarvo_tests"
  if [ -x "$linux_tests" ]; then
    "$linux_tests" --gtest_list_tests | case_names >"$lists/linux"
    # Every case runs on Linux: one the Windows binary does not hold is left out of the Windows run.
    LC_ALL=C comm -23 "$lists/linux" "$lists/windows" >"$lists/compiled-out"
    LC_ALL=C sort -u "$lists/linux" "$lists/windows" >"$lists/all"
  else
    echo "test-list: NOT compared with the Linux cases: no Linux build at $linux_tests (cases left out of the" \
      "Windows build, and names that match no case, go unchecked)"
    : >"$lists/compiled-out"
    cat "$lists/listed" "$lists/windows" | LC_ALL=C sort -u >"$lists/all"
  fi
  report_set() { # the lines of a file, under a heading, when there are any
    if [ -s "$2" ]; then
      echo "test-list: $1:" >&2
      sed 's/^/  /' "$2" >&2
      problems=1
    fi
  }
  report_set "listed more than once" "$lists/twice"
  LC_ALL=C comm -23 "$lists/listed" "$lists/all" >"$lists/unknown"
  report_set "listed but no such case exists" "$lists/unknown"
  LC_ALL=C comm -23 "$lists/compiled-out" "$lists/listed" >"$lists/unlisted-out"
  report_set "left out of the Windows build but not listed (list each under its reason)" "$lists/unlisted-out"
  LC_ALL=C comm -23 "$lists/skipped" "$lists/listed" >"$lists/unlisted-skipped"
  report_set "skipped themselves under Wine but are not listed (list each under its reason, or make it run)" \
    "$lists/unlisted-skipped"
  LC_ALL=C comm -12 "$lists/listed" "$lists/ran" >"$lists/listed-ran"
  report_set "listed but ran under Wine (take each off the list, or fence it in its file)" "$lists/listed-ran"
  # A listed case the Windows binary holds must skip itself there: one this run did not reach (a filter
  # given to the script) is left to a whole run.
  if [ "$problems" -ne 0 ]; then
    echo "test-list: tests/windows-not-yet-ported.txt does not match what runs on Windows" >&2
    return 1
  fi
  echo "test-list: $(wc -l <"$lists/listed") cases listed, the same as those that do not run on Windows" \
    "($(wc -l <"$lists/compiled-out") left out of the build, $(wc -l <"$lists/skipped") skipped)"
}
if list_problems; then pass "test list" "$(wc -l <"$lists/listed") cases listed"; else fail "test list"; fi

if [ "${TARVO_WINDOWS_SKIP_WINDOW:-}" = "1" ]; then
  for part in "smoke screenshot" "Greek scan" "compare run" "quarantine run" "hardlink run" "cjk run"; do
    outcome["$part"]="not run (TARVO_WINDOWS_SKIP_WINDOW=1)"
  done
  exit 0
fi

# ---- The window under Wine ----
# `xvfb-run -a` alone starts every search for a free display at 99, so two runs starting together can pick
# the same one; starting from a number of this process's own avoids that. The screen must hold the whole
# window: without a window manager Wine limits a window to the screen's size.
xvfb=(xvfb-run -a -n $((200 + $$ % 20000)) -s '-screen 0 1400x900x24')
# Wine's desktop process takes the screen's size from the display it started on, and lives as long as the
# server: each window run gets a server (and desktop) of its own, started on its own display.
fresh_server() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  timeout 60 wineserver -w >/dev/null 2>&1 || true
}
fresh_server
# A window run under Wine on a virtual display: $1 names its files under runs/, $2 is its name in messages,
# the rest is the command. Its output and its errors are read by run_watch; ends with the run's status.
window_run() {
  local tag="$1" name="$2" status=0
  shift 2
  { limited "$run_limit" "$runs_dir/$tag.timeout" "${xvfb[@]}" "$@" </dev/null 2>&1 |
    run_watch "$runs_dir/$tag" "$name"; } || status=$?
  fresh_server
  return "$status"
}
# A window run ($1 and $2 as for window_run) that is run once more when Wine died of a signal: once in a
# loaded CI run Wine itself died of SIGSEGV after the run had written what it was asked for (no Windows
# exception, no backtrace: the crash was in Wine's own Linux process), and once a run's Wine process was ended
# by SIGKILL after its screenshot. $3 names a function that readies a clean start; the rest is the command.
# What Wine reported in the first start (heap warnings and errors, faults) still counts: the files of every
# start are left in started for run_verdict, and again says, for the summary, that the run was run twice.
# Ends with the last start's status.
rerun_after_signal() {
  local tag="$1" name="$2" ready="$3" attempt status
  shift 3
  started=()
  again=""
  for attempt in 1 2; do
    "$ready"
    status=0
    window_run "$tag.$attempt" "$name" "$@" || status=$?
    started+=("$runs_dir/$tag.$attempt")
    if [ "$status" -lt 128 ] || [ -s "$runs_dir/$tag.$attempt.timeout" ] || [ "$attempt" -eq 2 ]; then break; fi
    echo "test-windows: Wine died of signal $((status - 128)) in $name; running it once more"
    again="run twice: Wine died of signal $((status - 128)) the first time"
  done
  return "$status"
}
# A run of the Linux build, whose result the Windows run's must match ($1 and $2 as for window_run); fails,
# with part_note saying so, when it ran past its limit.
linux_run() {
  local tag="$1" name="$2"
  shift 2
  limited "$run_limit" "$runs_dir/$tag.timeout" "${xvfb[@]}" "$@" </dev/null 2> >(quiet_wine) || true
  if [ -s "$runs_dir/$tag.timeout" ]; then
    echo "test-windows: $name ran past $run_limit s and was stopped" >&2
    part_note="$name ran past $run_limit s"
    return 1
  fi
}
smoke="$build_abs/smoke"
rm -rf "$smoke"
mkdir -p "$smoke/data"
# A copy of the executable, so its log file (written beside it) lands in the smoke folder.
cp "$gui" "$smoke/tarvo-gui.exe"
export TARVO_DATA_DIR="$(winpath "$smoke/data")" LOCALAPPDATA="$(winpath "$smoke/data")"
# Wine reads the command line in the locale's encoding: UTF-8, whatever the machine's default (its ANSI code
# page stays 1252, which has no Greek letters).
export LC_ALL=C.UTF-8

# 3. The smoke screenshot: the right size, not blank, and where a Linux build is at hand the same pixels.
png_dims() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }
smoke_shot() {
  echo "test-windows: smoke screenshot of tarvo-gui.exe"
  local status=0
  no_shot() { rm -f "$smoke/smoke.png"; }
  TARVO_SMOKE_SCREENSHOT="$(winpath "$smoke/smoke.png")" WINEDEBUG="$(checked_debug)" \
    rerun_after_signal smoke "the smoke screenshot" no_shot wine "$smoke/tarvo-gui.exe" || status=$?
  if ! run_verdict "the smoke screenshot" "$status" "${started[@]}"; then
    part_note="$run_note${again:+; $again}"
    return 1
  fi
  local checked="$run_note${again:+; $again}"
  if [ ! -f "$smoke/smoke.png" ]; then
    echo "test-windows: the window wrote no screenshot ($smoke/smoke.png)" >&2
    part_note="no screenshot"
    return 1
  fi
  local dims bytes
  dims="$(png_dims "$smoke/smoke.png")"
  bytes="$(stat -c %s "$smoke/smoke.png")"
  if [ "$dims" != "1320x860" ]; then
    echo "test-windows: the smoke screenshot is $dims, not the window's 1320x860" >&2
    part_note="$dims, not 1320x860"
    return 1
  fi
  # A blank frame of this size compresses to a few kilobytes; the drawn window to several times that.
  if [ "$bytes" -lt 20000 ]; then
    echo "test-windows: the smoke screenshot looks blank ($bytes bytes): $smoke/smoke.png" >&2
    part_note="blank ($bytes bytes)"
    return 1
  fi
  local linux_gui="$linux_build/tarvo-gui"
  if [ -x "$linux_gui" ]; then
    mkdir -p "$smoke/linux"
    cp "$linux_gui" "$smoke/linux/tarvo-gui"
    TARVO_DATA_DIR="$smoke/linux" LOCALAPPDATA="$smoke/linux" TARVO_SMOKE_SCREENSHOT="$smoke/linux/smoke.png" \
      linux_run smoke-linux "the Linux build's smoke screenshot" "$smoke/linux/tarvo-gui" || return 1
    if ! cmp -s "$smoke/smoke.png" "$smoke/linux/smoke.png"; then
      echo "test-windows: the Windows smoke screenshot differs from the Linux one:" \
        "$smoke/smoke.png, $smoke/linux/smoke.png" >&2
      part_note="differs from the Linux build's"
      return 1
    fi
    echo "test-windows: smoke screenshot $dims, the same as the Linux build's"
    part_note="$dims, the same as Linux's; $checked"
  else
    echo "test-windows: smoke screenshot $dims ($bytes bytes); NOT compared with the Linux window: there is no" \
      "Linux build at $linux_gui ('make test-windows' builds it; or set LINUX_BUILD_DIR)"
    part_note="$dims, NOT compared with Linux; $checked"
  fi
}
part_note=""
if smoke_shot; then pass "smoke screenshot" "$part_note"; else fail "smoke screenshot" "$part_note"; fi

# 4. A folder named outside the ANSI code page, given on the command line, is scanned to its result.
greek_scan() {
  echo "test-windows: scan of a Greek-named folder"
  local greek="$smoke/κόσμος" status=0
  mkdir -p "$greek/a" "$greek/b"
  printf 'the same bytes twice\n' >"$greek/a/one.txt"
  printf 'the same bytes twice\n' >"$greek/b/two.txt"
  # The log is the smoke folder's, which the run appends to: a second start writes its own line.
  TARVO_SMOKE_EXIT_AFTER_SCAN=1 WINEDEBUG="$(checked_debug)" \
    rerun_after_signal greek "the Greek scan" : wine "$smoke/tarvo-gui.exe" "$(winpath "$greek")" || status=$?
  if ! run_verdict "the Greek scan" "$status" "${started[@]}"; then
    part_note="$run_note${again:+; $again}"
    return 1
  fi
  if ! grep -q " scan: done files=2 findings=1 " "$smoke/tarvo.log" 2>/dev/null; then
    echo "test-windows: the scan of $greek did not finish with its finding; log:" >&2
    cat "$smoke/tarvo.log" >&2 || true
    part_note="the scan did not finish with its finding"
    return 1
  fi
  echo "test-windows: $(grep -o 'scan: done files=[0-9]* findings=[0-9]*' "$smoke/tarvo.log" | tail -1) in $greek"
  part_note="$run_note${again:+; $again}"
}
part_note=""
if greek_scan; then pass "Greek scan" "$part_note"; else fail "Greek scan" "$part_note"; fi

# 5. Names outside ASCII through the real window: folders A and B with Greek, Cyrillic and emoji names are
# compared, the missing files copied and B mirrored from A; a scanned folder's duplicates are quarantined,
# and hard-linked; names in Finnish, Japanese, Korean and Chinese are photographed in the Review list, a
# finding's detail and the confirmation dialog, each character drawn from the font put into the prefix. The test binary drives the window in each run (tests/gui/tools/foreign_names_window.cpp)
# and writes what it saw and the names left on disk; where a Linux build is at hand its runs must report the
# same, line for line.
names_run() {
  local run="$1" dir="$smoke/names-$1" status=0
  echo "test-windows: $run run on names outside ASCII"
  # Each start (a second one after Wine died of a signal) begins from a clean folder.
  clean_dir() { rm -rf "$dir" && mkdir -p "$dir/data"; }
  TARVO_FOREIGN_WINDOW_RUN="$run" TARVO_FOREIGN_WINDOW_DIR="$(winpath "$dir")" \
    TARVO_DATA_DIR="$(winpath "$dir/data")" LOCALAPPDATA="$(winpath "$dir/data")" WINEDEBUG="$(checked_debug)" \
    rerun_after_signal "$run" "the $run run" clean_dir wine "$exe" || status=$?
  if ! run_verdict "the $run run" "$status" "${started[@]}"; then
    part_note="$run_note${again:+; $again}"
    return 1
  fi
  local checked="$run_note${again:+; $again}"
  if [ ! -s "$dir/report.txt" ]; then
    echo "test-windows: the $run run wrote no report ($dir/report.txt)" >&2
    part_note="no report"
    return 1
  fi
  if [ -x "$linux_build/tarvo_tests" ]; then
    local linux_dir="$smoke/names-$run-linux"
    rm -rf "$linux_dir"
    mkdir -p "$linux_dir/data"
    TARVO_FOREIGN_WINDOW_RUN="$run" TARVO_FOREIGN_WINDOW_DIR="$linux_dir" TARVO_DATA_DIR="$linux_dir/data" \
      LOCALAPPDATA="$linux_dir/data" XDG_DATA_HOME="$linux_dir/data" \
      linux_run "$run-linux" "the Linux build's $run run" "$linux_build/tarvo_tests" || return 1
    if ! cmp -s "$dir/report.txt" "$linux_dir/report.txt"; then
      echo "test-windows: the $run run differs from the Linux build's:" >&2
      diff "$linux_dir/report.txt" "$dir/report.txt" >&2 || true
      part_note="differs from the Linux build's"
      return 1
    fi
    part_note="$(grep -c '^on_disk=' "$dir/report.txt") names on disk, the same as Linux's; $checked"
    echo "test-windows: $run run the same as the Linux build's ($(grep -c '^on_disk=' "$dir/report.txt") names on disk)"
  else
    part_note="NOT compared with Linux; $checked"
    echo "test-windows: $run run done; NOT compared with Linux: no Linux build at $linux_build"
  fi
}
for run in compare quarantine hardlink cjk; do
  part_note=""
  if names_run "$run"; then pass "$run run" "$part_note"; else fail "$run run" "$part_note"; fi
done
