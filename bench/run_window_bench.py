#!/usr/bin/env python3
"""The window against its yardsticks, in paired alternating runs under one virtual display.

Start-up: `min_window` (GLFW + OpenGL 3 + ImGui alone) and the real window on an empty folder, each drawing
three frames, reading the third back and exiting (the window through its screenshot hook); wall time and peak
memory of each whole process. With --png both also write that frame as PNG, so their work after the first
frame is the same. Goals: wall at most 1.3 times the minimal window's, peak at most its peak + 40 MiB.

Scan: `tarvo_scan_bench` and the window's scan of the same tree (TARVO_SMOKE_EXIT_AFTER_SCAN), both with an
empty hash cache; the window's scan time is the elapsed time of its "scan: done" log line, the bench's the
time it prints. Goal: at most 1.1 times the bench's.

Names (--names N): the window's scan of N pairs of identical small files (TARVO_SMOKE_EXIT_AFTER_SCAN), once
with Latin names and once with names that mix Latin, Chinese, Japanese and Korean, so the window draws the
result's names in characters it bakes from the machine's fonts as they are drawn; wall time and peak memory
of each whole process, and the ratio mixed / Latin.

Bake (--bake): `window_bake_bench`, the window's runner drawing screens of names in Chinese, Japanese and
Korean with characters no screen before showed, after 20 such screens have grown the font texture: the frame
that bakes a screenful and the frame after it, medians of each run's ten timed screens. Goal: the frame that
bakes under 50 ms.

Run from the repository root under a virtual display:
    xvfb-run -a -s '-screen 0 1400x900x24' python3 bench/run_window_bench.py --build build [--runs N] [--bake]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time


def timed(cmd, env):
    """Runs cmd; returns (wall seconds, peak resident MiB, stdout + stderr)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{cmd[0]} failed with {status}: {out.decode(errors='replace')[-500:]}")
    return wall, usage.ru_maxrss / 1024.0, out.decode(errors="replace")


def median_ratio(pairs):
    return statistics.median(a / b for a, b in pairs)


def make_names_tree(root, pairs, mixed):
    """`pairs` pairs of identical files; with `mixed` their folders and names hold Han, Kana and Hangul, each
    pair characters of its own (the same draw every time)."""
    import random
    rnd = random.Random(7)
    for i in range(pairs):
        word = "".join(chr(0x4E00 + rnd.randrange(3000)) + chr(0x30A1 + rnd.randrange(80)) + chr(0xAC00 + rnd.randrange(2000))
                       for _ in range(2)) if mixed else f"w{rnd.randrange(1 << 30):08x}"
        folder = os.path.join(root, f"p{i % 50:02d}", word)
        os.makedirs(folder, exist_ok=True)
        for copy in ("a", "b"):
            with open(os.path.join(folder, f"{word}-{copy}.txt"), "w", encoding="utf-8") as f:
                f.write(f"pair {i}\n")
    return root


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--tree", default="/usr/share", help="the tree both scans read")
    ap.add_argument("--png", action="store_true", help="the minimal window writes its frame as PNG too")
    ap.add_argument("--skip-scan", action="store_true")
    ap.add_argument("--names", type=int, default=0, help="pairs of files for the names run (0: no names run)")
    ap.add_argument("--bake", action="store_true", help="time the frames that bake a screenful of new characters")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("no DISPLAY: run under xvfb-run -a -s '-screen 0 1400x900x24'")
    gui = os.path.join(args.build, "tarvo-gui")
    minimal = os.path.join(args.build, "bench", "min_window")
    scan_bench = os.path.join(args.build, "bench", "tarvo_scan_bench")
    work = tempfile.mkdtemp(prefix="tarvo-window-bench-")
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    data = os.path.join(work, "data")
    env = dict(os.environ, LOCALAPPDATA=data, TARVO_DATA_DIR=data)
    goals = []

    window, small = [], []
    min_cmd = [minimal] + ([os.path.join(work, "min.png")] if args.png else [])
    gui_env = dict(env, TARVO_SMOKE_SCREENSHOT=os.path.join(work, "window.png"))
    for i in range(args.runs + 1):  # the first pair warms the caches
        w = timed([gui, empty], gui_env)
        m = timed(min_cmd, env)
        if i:
            window.append(w)
            small.append(m)
    print(f"start-up, median of {args.runs} pairs (load {os.getloadavg()[0]:.1f}):")
    print(f"  window  {statistics.median(w[0] for w in window):.3f} s  {statistics.median(w[1] for w in window):.1f} MiB")
    print(f"  minimal {statistics.median(m[0] for m in small):.3f} s  {statistics.median(m[1] for m in small):.1f} MiB"
          f"{' (writing its PNG)' if args.png else ''}")
    goals.append(("window start-up / minimal window, wall", median_ratio([(w[0], m[0]) for w, m in zip(window, small)]),
                  1.3, "x"))
    goals.append(("window peak - minimal window's peak", statistics.median(w[1] - m[1] for w, m in zip(window, small)),
                  40.0, " MiB"))

    if not args.skip_scan:
        log = os.path.join(args.build, "tarvo.log")  # the window's log lives beside the executable
        scan_env = dict(env, TARVO_SMOKE_EXIT_AFTER_SCAN="1")
        pairs = []
        for i in range(args.runs + 1):
            shutil.rmtree(data, ignore_errors=True)
            _, _, out = timed([scan_bench, args.tree], env)
            bench_ms = int(re.search(r"(\d+) ms\s*$", out.strip().splitlines()[-1]).group(1))
            shutil.rmtree(data, ignore_errors=True)
            timed([gui, args.tree], scan_env)
            with open(log, encoding="utf-8", errors="replace") as f:
                window_ms = int(re.findall(r"scan: done .*elapsed_ms=(\d+)", f.read())[-1])
            if i:
                pairs.append((window_ms, bench_ms))
        print(f"scan of {args.tree}, median of {args.runs} pairs (load {os.getloadavg()[0]:.1f}): window "
              f"{statistics.median(p[0] for p in pairs):.0f} ms, bench {statistics.median(p[1] for p in pairs):.0f} ms")
        goals.append(("window scan / scan bench", median_ratio(pairs), 1.1, "x"))

    if args.names:
        trees = {kind: make_names_tree(os.path.join(work, kind), args.names, kind == "mixed") for kind in ("latin", "mixed")}
        names_env = dict(env, TARVO_SMOKE_EXIT_AFTER_SCAN="1")
        runs = {"latin": [], "mixed": []}
        for i in range(args.runs + 1):
            for kind in ("latin", "mixed"):
                shutil.rmtree(data, ignore_errors=True)
                r = timed([gui, trees[kind]], names_env)
                if i:
                    runs[kind].append(r)
        print(f"names run, {args.names} pairs, median of {args.runs} (load {os.getloadavg()[0]:.1f}):")
        for kind in ("latin", "mixed"):
            print(f"  {kind:6}  {statistics.median(r[0] for r in runs[kind]):.3f} s  "
                  f"{statistics.median(r[1] for r in runs[kind]):.1f} MiB")
        print(f"  mixed / latin wall {median_ratio([(m[0], l[0]) for m, l in zip(runs['mixed'], runs['latin'])]):.2f}x, "
              f"peak {median_ratio([(m[1], l[1]) for m, l in zip(runs['mixed'], runs['latin'])]):.2f}x")

    if args.bake:
        bake_bench = os.path.join(args.build, "bench", "window_bake_bench")
        bakes, after = [], []
        for i in range(args.runs + 1):
            _, _, out = timed([bake_bench], env)
            if i:
                bakes.append(float(re.search(r"bakes a screenful: median ([\d.]+) ms", out).group(1)))
                after.append(float(re.search(r"the frame after it: +median ([\d.]+) ms", out).group(1)))
        print(f"frames that bake a screenful of new characters, median of {args.runs} runs "
              f"(load {os.getloadavg()[0]:.1f}): {statistics.median(bakes):.1f} ms, the frame after "
              f"{statistics.median(after):.1f} ms")
        goals.append(("frame that bakes a screenful, ms", statistics.median(bakes), 50.0, " ms"))

    print(f"\n{'goal':44} {'measured':>10} {'limit':>9}  met")
    for goal, value, limit, unit in goals:
        shown, bound = (f"{value:.2f}x", f"{limit:.1f}x") if unit == "x" else (f"{value:.1f}{unit}", f"{limit:.0f}{unit}")
        print(f"{goal:44} {shown:>10} {bound:>9}  {'yes' if value <= limit else 'NO'}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
