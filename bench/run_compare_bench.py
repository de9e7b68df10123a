#!/usr/bin/env python3
"""Times the folder compare (empty hash cache, then warm cache) against `diff -rq` and `rsync -rcn --delete`.

Run from the repository root after building target tarvo_bench (see bench/README.md):
    python3 bench/run_compare_bench.py [--build build-rel] [--trees DIR] [--files N | --from SRC] [--runs R]
With --from, the two trees are copies of a real folder (for example /usr/share) instead of generated ones.
Needs the Debian packages diffutils, rsync and time.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile


def timed(cmd, env=None, ok=(0,)):
    """Runs cmd under /usr/bin/time; returns (wall s, cpu s, peak KiB, stdout)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        full = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", tf.name] + cmd
        res = subprocess.run(full, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if res.returncode not in ok:
            sys.exit(f"{cmd[0]} failed ({res.returncode}): {res.stderr.decode(errors='replace')[-2000:]}")
        wall, user, system, peak = tf.read().split()[-4:]
        return float(wall), float(user) + float(system), int(peak), res.stdout.decode(errors="replace")


def warm(folder):
    for base, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(base, n)
            if os.path.islink(path) or not os.path.isfile(path):
                continue  # a copied tree keeps its links, some of them dangling
            with open(path, "rb") as f:
                while f.read(1 << 20):
                    pass


def copy_with_edits(src, trees, seed=36):
    """Copies src to trees/a and trees/b (links kept as links), then edits b as the generator does: of its
    regular files that are not hidden, in name order, 1 % get one byte changed or a line appended (half each where the file is not
    empty), 1 % are removed and 1 % get a new file beside them."""
    a, b = os.path.join(trees, "a"), os.path.join(trees, "b")
    for dest in (a, b):
        shutil.copytree(src, dest, symlinks=True, ignore_dangling_symlinks=True)
    rng = random.Random(seed)
    files = []
    for base, dirs, names in os.walk(b):
        dirs.sort()
        # Hidden files are left alone: the compare leaves them out by default, `diff -rq` would name them.
        files += [os.path.join(base, n) for n in sorted(names) if not n.startswith(".")
                  and os.path.isfile(os.path.join(base, n)) and not os.path.islink(os.path.join(base, n))]
    counts = {"edited": 0, "resized": 0, "removed": 0, "added": 0}
    for path in files:
        roll = rng.randrange(100)
        if roll == 0:
            os.remove(path)
            counts["removed"] += 1
        elif roll == 1:
            size = os.path.getsize(path)
            if size and rng.randrange(2) == 0:
                with open(path, "r+b") as f:
                    at = rng.randrange(size)
                    f.seek(at)
                    byte = f.read(1)[0]
                    f.seek(at)
                    f.write(bytes([byte ^ 0x5A]))
                counts["edited"] += 1
            else:
                with open(path, "ab") as f:
                    f.write(b"appended line\n")
                counts["resized"] += 1
        elif roll == 2:
            with open(path + ".added", "wb") as f:
                f.write(rng.randbytes(rng.randrange(1, 20000)))
            counts["added"] += 1
    print(f"a: copy of {src} ({len(files)} files); b: " + ", ".join(f"{v} {k}" for k, v in counts.items()))


def diff_lists(out, a, b):
    """`diff -rq` lines as the bench's list lines."""
    lines = []
    for line in out.splitlines():
        if line.startswith("Files ") and line.endswith(" differ"):
            left = line[len("Files "):].split(" and ")[0]
            lines.append("changed " + os.path.relpath(left, a))
        elif line.startswith("Only in "):
            where, name = line[len("Only in "):].split(": ", 1)
            side, root = ("only-a", a) if where == a or where.startswith(a + "/") else ("only-b", b)
            full = os.path.join(where, name)
            if os.path.isdir(full):  # diff names a folder once; we name each file in it
                for base, _, names in os.walk(full):
                    lines += [side + " " + os.path.relpath(os.path.join(base, n), root) for n in names]
            else:
                lines.append(side + " " + os.path.relpath(full, root))
    return sorted(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--trees", default="/tmp/tarvo-compare-bench")
    ap.add_argument("--files", type=int, default=50000)
    ap.add_argument("--from", dest="source", help="copy this folder into the two trees instead of generating them")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "tarvo_compare_bench")
    a, b = os.path.join(args.trees, "a"), os.path.join(args.trees, "b")
    if not os.path.isdir(a):
        if args.source:
            copy_with_edits(args.source, args.trees)
        else:
            subprocess.run([exe, "gen", args.trees, "--files", str(args.files)], check=True)
    warm(a)
    warm(b)
    env = dict(os.environ, TARVO_DATA_DIR=os.path.join(args.trees, "data"))
    lists = os.path.join(args.trees, "tarvo-lists.txt")
    cases = [
        ("first comparison", [exe, "run", "--fresh-cache", "--lists", lists, a, b], (0,)),
        ("second comparison", [exe, "run", a, b], (0,)),
        # Links compared as links, as the compare passes them over (a copied tree may hold dangling ones).
        ("diff -rq", ["diff", "-rq", "--no-dereference", a, b], (0, 1)),
        ("rsync -rcn --delete", ["rsync", "-rcn", "--delete", "--itemize-changes", a + "/", b + "/"], (0,)),
    ]
    medians = {}
    outputs = {}
    for name, cmd, ok in cases:
        if shutil.which(cmd[0]) is None:
            print(f"{name:22s} not timed: {cmd[0]} is not installed")
            continue
        runs = [timed(cmd, env, ok) for _ in range(args.runs)]
        outputs[name] = runs[-1][3]
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        peak = max(r[2] for r in runs)
        medians[name] = wall
        print(f"{name:22s} wall {wall:7.2f} s  cpu {cpu:7.2f} s  peak {peak / 1024:7.1f} MiB")
        if name.endswith("comparison"):
            print("    " + outputs[name].splitlines()[0])
    first, second, diff = medians["first comparison"], medians["second comparison"], medians["diff -rq"]
    print(f"first / diff -rq: {first / diff:.2f}   second / first: {second / first:.2f}")
    listed = int(outputs["first comparison"].split()[1])
    peak_line = outputs["first comparison"].split("peak_kib ")[1].split()[0]
    print(f"peak per listed file: {int(peak_line) * 1024 / listed:.0f} bytes")
    ours = open(lists).read().split("\n")[:-1]
    theirs = diff_lists(outputs["diff -rq"], a, b)
    if ours == theirs:
        print(f"agreement with diff -rq: identical ({len(ours)} lines)")
    else:
        only_ours = sorted(set(ours) - set(theirs))
        only_theirs = sorted(set(theirs) - set(ours))
        print(f"agreement with diff -rq: DIFFERENT; ours only {only_ours[:10]}, diff only {only_theirs[:10]}")


if __name__ == "__main__":
    main()
