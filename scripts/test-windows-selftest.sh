#!/usr/bin/env bash
# Checks that scripts/test-windows.sh ends on its own and that its summary names what went wrong, with
# stand-ins for wine, wineserver and xvfb-run on PATH, so no Wine is needed: a window that faults after its
# screenshot, a window whose run has a heap error, a window that never ends, tests that fault or never end,
# a window run in which Wine prints a heap warning and then dies of a signal once, and a window whose Wine is
# killed once after its screenshot.
#
# Usage: test-windows-selftest.sh CASE WORK_DIR. WORK_DIR is made anew and is the only folder written.
set -euo pipefail
case_name="$1"
work="$2"
repo="$(cd "$(dirname "$0")/.." && pwd)"
rm -rf "$work"
mkdir -p "$work/bin" "$work/build-windows" "$work/state"
: >"$work/build-windows/tarvo_tests.exe"
: >"$work/build-windows/tarvo-gui.exe"

# ---- The stand-ins ----
cat >"$work/bin/xvfb-run" <<'EOF'
#!/usr/bin/env bash
while [ "$#" -gt 0 ]; do
  case "$1" in
    -a) shift ;;
    -n | -s) shift 2 ;;
    *) break ;;
  esac
done
exec "$@"
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineserver"
# The stand-in Wine acts out the run it is started for (told by its arguments and the variables the script
# sets), as FAKE_CASE says.
cat >"$work/bin/wine" <<'EOF'
#!/usr/bin/env bash
set -eu
ulimit -c 0
unix_path() { local p="${1#Z:}"; printf '%s' "${p//\\//}"; }
fault_line='wine: Unhandled page fault on write access to 0000000000000000 at address 0000000140001234 (thread 0024), starting debugger...'
heap_line='0024:warn:heap:unsafe_block_from_ptr heap 0000000000C80000, block 0000000000C836F8: delayed freed block'
# The cases the list of cases that do not run on Windows names, each as a case the binary holds and skips.
listed() { sed 's/#.*$//; s/[[:space:]]*$//; s/^[[:space:]]*//' "$FAKE_LISTED" | grep -v '^$' | LC_ALL=C sort -u; }
case "${1:-}" in
  wineboot)
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    exit 0
    ;;
esac
if [ "${2:-}" = "--gtest_list_tests" ]; then
  echo "Fake."
  echo "  Runs"
  listed | awk '{ i = index($0, "."); print substr($0, 1, i); print "  " substr($0, i + 1) }'
  exit 0
fi
for arg in "$@"; do
  case "$arg" in
    --gtest_output=xml:*)
      echo "[ RUN      ] Fake.Runs" >&2
      case "$FAKE_CASE" in
        tests-fault) echo "$fault_line" >&2 ;;
        tests-hang) exec sleep 600 ;;
      esac
      report="$(unix_path "${arg#--gtest_output=xml:}")"
      {
        echo '<testsuites tests="1" failures="0">'
        echo '<testcase name="Runs" status="run" result="completed" classname="Fake" />'
        listed | awk '{ i = index($0, "."); printf "<testcase name=\"%s\" status=\"run\" result=\"skipped\" classname=\"%s\" />\n", substr($0, i + 1), substr($0, 1, i - 1) }'
        echo '</testsuites>'
      } >"$report"
      echo "[ END      ] every test has run" >&2
      [ "$FAKE_CASE" = tests-fault ] && exit 5
      exit 0
      ;;
  esac
done
if [ -n "${TARVO_FOREIGN_WINDOW_RUN:-}" ]; then
  if [ "$FAKE_CASE" = names-heap-then-signal ] && [ "$TARVO_FOREIGN_WINDOW_RUN" = compare ] &&
    [ ! -e "$FAKE_STATE/signalled" ]; then
    : >"$FAKE_STATE/signalled"
    echo "$heap_line" >&2
    kill -SEGV $$
  fi
  echo "on_disk=names" >"$(unix_path "$TARVO_FOREIGN_WINDOW_DIR")/report.txt"
  exit 0
fi
if [ -n "${TARVO_SMOKE_EXIT_AFTER_SCAN:-}" ]; then
  echo "2000-01-01 00:00:00 info scan: done files=2 findings=1 in 1 s" >>"$(dirname "$1")/tarvo.log"
  exit 0
fi
if [ -n "${TARVO_SMOKE_SCREENSHOT:-}" ]; then
  echo "stand-in: the window is drawn"
  case "$FAKE_CASE" in
    smoke-hang) exec sleep 600 ;;
  esac
  # A PNG's signature and header with the window's 1320x860, and enough bytes not to look blank.
  shot="$(unix_path "$TARVO_SMOKE_SCREENSHOT")"
  printf '\211PNG\r\n\032\n\000\000\000\015IHDR\000\000\005\050\000\000\003\134' >"$shot"
  head -c 30000 /dev/zero >>"$shot"
  if [ "$FAKE_CASE" = smoke-killed-once ] && [ ! -e "$FAKE_STATE/killed" ]; then
    : >"$FAKE_STATE/killed"
    kill -KILL $$
  fi
  if [ "$FAKE_CASE" = smoke-fault ]; then
    echo "$fault_line" >&2
    exit 5
  fi
  if [ "$FAKE_CASE" = smoke-heap-error ]; then
    echo "0024:err:heap:validate_used_block heap 0000000000C80000, block 0000000000C836E8: invalid block tail" >&2
  fi
  exit 0
fi
echo "stand-in wine: no run of this kind: $*" >&2
exit 2
EOF
chmod +x "$work/bin/xvfb-run" "$work/bin/wineserver" "$work/bin/wine"

# ---- The case: what the stand-ins do, and what the summary must say ----
run_limit=300
expect=()
status_expected=1
case "$case_name" in
  EveryPartPassesWhenEveryRunEndsWell)
    status_expected=0
    expect=("  tests             passed (1 run, 0 failed, [0-9]* skipped, in [0-9]* s; no heap warnings or errors)"
      "  smoke screenshot  passed (1320x860, NOT compared with Linux; no heap warnings or errors)"
      "  compare run       passed (NOT compared with Linux; no heap warnings or errors)")
    ;;
  WindowThatFaultsAfterItsScreenshotFailsTheSmokePart)
    fake=smoke-fault
    expect=("  smoke screenshot  FAILED (faulted: wine: Unhandled page fault on write access to 0000000000000000 .*)"
      "  Greek scan        passed (no heap warnings or errors)")
    ;;
  HeapErrorFailsItsPartAsAWarningDoes)
    fake=smoke-heap-error
    expect=("  smoke screenshot  FAILED (1 heap warning(s) or error(s))"
      "heap check: during the smoke screenshot: 0024:err:heap:validate_used_block .*")
    ;;
  WindowThatNeverEndsIsStoppedAndItsLastLinesShown)
    fake=smoke-hang
    run_limit=5
    expect=("  smoke screenshot  FAILED (ran past 5 s)"
      "test-windows: the smoke screenshot ran past 5 s and was stopped; its last lines:"
      "  | stand-in: the window is drawn")
    ;;
  TestsThatFaultFailTheTestsPartThoughTheirReportPasses)
    fake=tests-fault
    expect=("  tests             FAILED (1 run, 0 failed, [0-9]* skipped, in [0-9]* s; faulted: wine: Unhandled page fault .*; ended with status 5)"
      "  during Fake.Runs: wine: Unhandled page fault .*")
    ;;
  TestsThatNeverEndAreStoppedAndTheRunningTestNamed)
    fake=tests-hang
    tests_limit=5
    expect=("  tests             FAILED (no report after [0-9]* s; ran past 5 s (during Fake.Runs))"
      "  smoke screenshot  passed .*")
    ;;
  HeapWarningBeforeWineDiedIsKeptWhenTheRunIsRunAgain)
    fake=names-heap-then-signal
    expect=("  compare run       FAILED (1 heap warning(s) or error(s); run twice: Wine died of signal 11 the first time)"
      "  quarantine run    passed (NOT compared with Linux; no heap warnings or errors)")
    ;;
  WindowWineKilledOnceIsRunAgainAndSaysSo)
    fake=smoke-killed-once
    status_expected=0
    expect=("  smoke screenshot  passed (1320x860, NOT compared with Linux; no heap warnings or errors; run twice: Wine died of signal 9 the first time)")
    ;;
  *)
    echo "test-windows-selftest: no case $case_name" >&2
    exit 2
    ;;
esac

status=0
(
  cd "$work"
  PATH="$work/bin:$PATH" FAKE_CASE="${fake:-none}" FAKE_STATE="$work/state" \
    FAKE_LISTED="$repo/tests/windows-not-yet-ported.txt" LINUX_BUILD_DIR="$work/no-linux-build" \
    TARVO_WINDOWS_RUN_LIMIT="$run_limit" TARVO_WINDOWS_TESTS_LIMIT="${tests_limit:-300}" \
    timeout -k 10 600 bash "$repo/scripts/test-windows.sh" build-windows
) >"$work/output.txt" 2>&1 || status=$?

problems=0
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "test-windows-selftest: $case_name: the script did not end on its own" >&2
  problems=1
elif [ "$status" -ne "$status_expected" ]; then
  echo "test-windows-selftest: $case_name: the script ended with status $status, not $status_expected" >&2
  problems=1
fi
for line in "${expect[@]}"; do
  if ! grep -qx -- "$line" "$work/output.txt"; then
    echo "test-windows-selftest: $case_name: no line matches: $line" >&2
    problems=1
  fi
done
if [ "$problems" -ne 0 ]; then
  echo "test-windows-selftest: the script's output:" >&2
  sed 's/^/  /' "$work/output.txt" >&2
  exit 1
fi
rm -rf "$work"
echo "test-windows-selftest: $case_name: passed"
