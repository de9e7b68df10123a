#!/usr/bin/env python3
"""CPU use of the real window under a virtual X display.

Two cases, each over 10 seconds of the process's own CPU time read from /proc/<pid>/stat:
  idle  the window with the cursor in the folder path field and no input: the whole process;
  scan  the window scanning a large tree (given three times as linked roots): the window thread alone (the scan's workers run on threads of
        their own), and the longest gap between two changes of the scan strip on screen.

Run from the repository root after building tarvo-gui (see bench/README.md):
    python3 bench/gui_cpu.py [--build build] [--tree DIR] [--files N] [--seconds S]
Needs the Debian packages xvfb, xdotool and x11-apps (xwd).
"""
import argparse
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
SCREEN = (1400, 900)
# Where the window draws, in screen pixels (the window opens at the top left corner, no window manager).
FOLDER_FIELD = (250, 47)  # the "or type a path" field of the Folders stage
STRIP_ROWS = (88, 108)  # the scan strip's counter line


def cpu_ticks(pid, tid=None):
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def start_display():
    for n in range(240, 400):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                return xvfb, f":{n}"
            if xvfb.poll() is not None:
                break
            time.sleep(0.05)
        xvfb.kill()
    sys.exit("no free display for Xvfb")


def grab_rows(env, rows):
    """The screen's pixel rows [rows[0], rows[1]) as bytes, read with xwd."""
    raw = subprocess.run(["xwd", "-root", "-silent"], env=env, stdout=subprocess.PIPE, check=True).stdout
    header_size, = struct.unpack(">I", raw[:4])
    fields = struct.unpack(">25I", raw[:100])
    bytes_per_line, ncolors = fields[12], fields[19]
    start = header_size + ncolors * 12
    return raw[start + rows[0] * bytes_per_line:start + rows[1] * bytes_per_line]


def make_tree(root, files):
    """Files of equal size and distinct content in folders of 500, so every file is hashed whole."""
    marker = os.path.join(root, f".complete-{files}")
    if os.path.exists(marker):
        return
    rng = random.Random(15)
    block = bytes(rng.getrandbits(8) for _ in range(4096))
    for i in range(files):
        d = os.path.join(root, f"d{i // 500:04d}")
        if i % 500 == 0:
            os.makedirs(d, exist_ok=True)
        path = os.path.join(d, f"f{i:07d}.bin")
        if os.path.exists(path):
            continue  # kept from a smaller tree made earlier
        with open(path, "wb") as f:
            f.write(i.to_bytes(8, "little") + block[8:])
    open(marker, "w").close()


def scan_roots(tree):
    """Three roots that are links to the tree: each is walked and hashed on its own, so one tree of moderate
    size keeps the scan busy for well over the measured span."""
    links = tree.rstrip("/") + "-roots"
    os.makedirs(links, exist_ok=True)
    roots = []
    for name in ("a", "b", "c"):
        link = os.path.join(links, name)
        if not os.path.islink(link):
            os.symlink(tree, link)
        roots.append(link)
    return roots


def launch(exe, args, env):
    return subprocess.Popen([exe] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def measure_idle(exe, env, seconds):
    app = launch(exe, [], env)
    try:
        time.sleep(2.0)
        subprocess.run(["xdotool", "mousemove", *map(str, FOLDER_FIELD), "click", "1"], env=env, check=True)
        subprocess.run(["xdotool", "mousemove", "700", "600"], env=env, check=True)
        time.sleep(1.5)
        # The cursor must blink in the field: its row changes on screen without input.
        rows = (FOLDER_FIELD[1] - 8, FOLDER_FIELD[1] + 8)
        seen = {hashlib.sha1(grab_rows(env, rows)).hexdigest()}
        for _ in range(15):
            time.sleep(0.1)
            seen.add(hashlib.sha1(grab_rows(env, rows)).hexdigest())
        time.sleep(1.0)
        t0, c0 = time.monotonic(), cpu_ticks(app.pid)
        time.sleep(seconds)
        used = (cpu_ticks(app.pid) - c0) / TICKS / (time.monotonic() - t0)
        return used, len(seen) >= 2
    finally:
        app.kill()
        app.wait()


def measure_scan(exe, env, tree, seconds):
    app = launch(exe, scan_roots(tree), env)
    try:
        time.sleep(1.5)
        t0, c0, p0 = time.monotonic(), cpu_ticks(app.pid, app.pid), cpu_ticks(app.pid)
        last, changes, gaps, grabs = None, 0, [], []
        last_change = time.monotonic()
        while time.monotonic() - t0 < seconds:
            before = time.monotonic()
            shot = hashlib.sha1(grab_rows(env, STRIP_ROWS)).hexdigest()
            now = time.monotonic()
            grabs.append(now - before)
            if shot != last:
                if last is not None:
                    gaps.append(now - last_change)
                    changes += 1
                last, last_change = shot, now
            time.sleep(0.02)
        span = time.monotonic() - t0
        window = (cpu_ticks(app.pid, app.pid) - c0) / TICKS / span
        process = (cpu_ticks(app.pid) - p0) / TICKS / span
        still_running = time.monotonic() - last_change < 1.0
        return window, process, max(gaps) if gaps else float("inf"), changes, still_running, max(grabs)
    finally:
        app.kill()
        app.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--tree", default="/tmp/tarvo-bench-gui-tree")
    ap.add_argument("--files", type=int, default=800000)
    ap.add_argument("--seconds", type=float, default=10.0)
    a = ap.parse_args()
    exe = os.path.abspath(os.path.join(a.build, "tarvo-gui"))
    if not os.access(exe, os.X_OK):
        sys.exit(f"{exe} is missing: build the target tarvo-gui first")
    for tool in ("Xvfb", "xdotool", "xwd"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: sudo apt-get install xvfb xdotool x11-apps")
    make_tree(a.tree, a.files)

    xvfb, display = start_display()
    data = tempfile.mkdtemp(prefix="tarvo-bench-gui-")
    try:
        env = dict(os.environ, DISPLAY=display, TARVO_DATA_DIR=data)
        env.pop("WAYLAND_DISPLAY", None)
        idle, blinking = measure_idle(exe, env, a.seconds)
        print(f"idle, cursor in a text field: {idle * 100:.1f} % of one core (whole process); "
              f"cursor {'blinks' if blinking else 'DOES NOT BLINK (field not focused?)'}")
        shutil.rmtree(data)
        os.makedirs(data)
        window, process, gap, changes, running, grab = measure_scan(exe, env, a.tree, a.seconds)
        # A gap is measured between two screen grabs, so it is the real gap plus up to one grab's time.
        print(f"scan of {a.files:,} files x 3 roots: window thread {window * 100:.1f} % of one core "
              f"(whole process {process * 100:.0f} %); scan strip changed {changes} times, "
              f"longest gap {gap * 1000:.0f} ms (slowest screen grab {grab * 1000:.0f} ms)"
              + ("" if running else "; THE SCAN ENDED EARLY: use more --files"))
    finally:
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
