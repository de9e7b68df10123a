#!/usr/bin/env python3
"""Times Tarvo's exact scan, rescan and deep scan against jdupes, rdfind, rmlint and fdupes on one corpus.

Run from the repository root after building target tarvo_bench (see bench/README.md):
    python3 bench/run_scan_bench.py [--build build-rel] [--corpus DIR] [--skip-peers]
    python3 bench/run_scan_bench.py --real [--build build-rel] [--trees DIR] [--runs N]
Needs the Debian packages jdupes rdfind rmlint fdupes time (see bench/README.md).

--real times real trees instead of the generated corpus: /usr/share as it is, and a tree built under --trees
with `cp -a` from /usr/lib, /usr/share and /usr/include plus a second copy of /usr/share/doc and
/usr/include. Each figure is the median of --runs runs, ours and the peer's taken in turn, and the table
prints every goal's ratio: the exact scan against `jdupes -r` in wall and CPU time (warm; and cold, with the
page cache dropped before every run, when run as root), the rescan against `find TREE -printf '%s\n'`, the
exact scan's peak memory per file, the deep scan against the exact scan (time and peak, both caches empty),
and the second folder compare against the first. The groups are checked against `jdupes -r -A`
and `rdfind`.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from collections import defaultdict


def timed(cmd, cwd=None, env=None, stdout=subprocess.DEVNULL):
    """Runs cmd under /usr/bin/time; returns (wall s, cpu s, peak KiB)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        full = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", tf.name] + cmd
        res = subprocess.run(full, cwd=cwd, env=env, stdout=stdout, stderr=subprocess.PIPE)
        if res.returncode not in (0, 1):  # fdupes and jdupes exit 1 when they find duplicates in some versions
            sys.exit(f"{cmd[0]} failed ({res.returncode}): {res.stderr.decode(errors='replace')[-2000:]}")
        wall, user, system, peak = tf.read().split()[-4:]
        return float(wall), float(user) + float(system), int(peak)


def groups_from_blank_separated(text):
    groups, cur = set(), []
    for line in text.splitlines():
        if line.strip():
            cur.append(line.strip())
        elif cur:
            groups.add(tuple(sorted(cur)))
            cur = []
    if cur:
        groups.add(tuple(sorted(cur)))
    return groups


def rdfind_groups(path):
    by_id = defaultdict(list)
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.rstrip("\n").split(" ", 7)
            if len(parts) < 8 or not parts[0].startswith("DUPTYPE"):
                continue
            by_id[abs(int(parts[1]))].append(parts[7])
    return {tuple(sorted(v)) for v in by_id.values() if len(v) > 1}


def rmlint_groups(path):
    import csv
    by_sum = defaultdict(list)
    with open(path, encoding="utf-8", errors="replace") as f:
        for row in csv.DictReader(f):
            if row.get("type") == "duplicate_file":
                by_sum[row["checksum"]].append(row["path"])
    return {tuple(sorted(v)) for v in by_sum.values() if len(v) > 1}


def read_groups(path):
    with open(path, encoding="utf-8") as f:
        return {tuple(sorted(line.rstrip("\n").split("\t"))) for line in f if line.strip()}


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def drop_caches():
    """Empties the page cache when we may (root); returns whether it did."""
    try:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def build_trees(base, small_only=False):
    """The two real trees: /usr/share as it is, and a copy of /usr/lib, /usr/share and /usr/include with a
    second copy of /usr/share/doc and /usr/include, built once under `base`."""
    if small_only:
        return [("/usr/share", ["/usr/share"])]
    big = os.path.join(base, "usr-tree")
    if not os.path.isdir(os.path.join(big, "copy", "include")):
        shutil.rmtree(big, ignore_errors=True)
        os.makedirs(os.path.join(big, "copy"))
        for src, dst in (("/usr/lib", "lib"), ("/usr/share", "share"), ("/usr/include", "include"),
                         ("/usr/share/doc", "copy/doc"), ("/usr/include", "copy/include")):
            subprocess.run(["cp", "-a", src, os.path.join(big, dst)], check=True)
    return [("/usr/share", ["/usr/share"]), (big, [big])]


def count_files(roots):
    return sum(len(fs) for r in roots for _, _, fs in os.walk(r))


def real_trees(args):
    scan = args.scan or os.path.join(args.build, "bench", "tarvo_scan_bench")
    work = tempfile.mkdtemp(prefix="tarvo-bench-")
    can_drop = os.geteuid() == 0 and drop_caches()
    goals = []  # (goal, tree, measured, limit, unit)
    for name, roots in build_trees(args.trees, args.small_only):
        nfiles = count_files(roots)
        subprocess.run(["sh", "-c", f"find {' '.join(roots)} -type f -exec cat {{}} + > /dev/null 2>&1"])
        data = os.path.join(work, "data")
        env = dict(os.environ, TARVO_DATA_DIR=data)

        def ours(extra=(), empty_cache=True, cold=False):
            if empty_cache:
                shutil.rmtree(data, ignore_errors=True)
            if cold:
                drop_caches()
            return timed([scan] + list(extra) + roots, env=env)

        def peer(cmd, cold=False):
            if cold:
                drop_caches()
            return timed(cmd, stdout=subprocess.DEVNULL)

        exact, jd = [], []
        for _ in range(args.runs):
            exact.append(ours())
            jd.append(peer(["jdupes", "-r"] + roots))
        ratio = median([a[0] / b[0] for a, b in zip(exact, jd)])
        goals.append(("exact scan / jdupes -r, warm", name, ratio, 0.35, "x"))
        goals.append(("exact scan / jdupes -r, CPU time", name, median([a[1] / b[1] for a, b in zip(exact, jd)]),
                      1.0, "x"))
        peak_per_file = median([e[2] for e in exact]) * 1024 / max(nfiles, 1)
        goals.append(("exact scan peak memory per file", name, peak_per_file, 450, "B"))
        if can_drop:
            cold, jdc = [], []
            for _ in range(args.runs):
                cold.append(ours(cold=True))
                jdc.append(peer(["jdupes", "-r"] + roots, cold=True))
            goals.append(("exact scan / jdupes -r, cold", name,
                          median([a[0] / b[0] for a, b in zip(cold, jdc)]), 0.40, "x"))
        ours()  # fills the cache for the rescans
        rescan, find = [], []
        for _ in range(args.runs):
            rescan.append(ours(empty_cache=False))
            find.append(peer(["find"] + roots + ["-printf", "%s\n"]))
        goals.append(("rescan / find -printf", name, median([a[0] / b[0] for a, b in zip(rescan, find)]), 1.0,
                      "x"))
        # Deep and exact scans in turn, both with an empty hash cache: the goal's own reading.
        deep_cold, exact_cold = [], []
        for _ in range(args.runs):
            deep_cold.append(ours(["--deep"]))
            exact_cold.append(ours())
        goals.append(("deep / exact scan, both caches empty", name,
                      median([d[0] / e[0] for d, e in zip(deep_cold, exact_cold)]), 2.5, "x"))
        goals.append(("deep / exact scan, peak memory", name,
                      median([d[2] / e[2] for d, e in zip(deep_cold, exact_cold)]), 2.0, "x"))
        ours()  # the cache again, for the warm deep runs
        deep = [ours(["--deep"], empty_cache=False) for _ in range(args.runs)]
        # Against the exact scan with the same warm cache (the stricter reading) and with an empty one.
        goals.append(("deep scan / exact scan, both warm cache", name, median([d[0] for d in deep]) /
                      median([r[0] for r in rescan]), 2.5, "x"))
        goals.append(("deep (warm cache) / exact (empty cache)", name, median([d[0] for d in deep]) /
                      median([e[0] for e in exact]), 2.5, "x"))
        print(f"{name}: {nfiles} files; medians of {args.runs}: exact {median([e[0] for e in exact]):.2f} s, "
              f"jdupes -r {median([j[0] for j in jd]):.2f} s, rescan {median([r[0] for r in rescan]):.2f} s, "
              f"find {median([f[0] for f in find]):.2f} s, deep {median([d[0] for d in deep]):.2f} s, "
              f"exact peak {median([e[2] for e in exact]) / 1024:.1f} MiB")

        ours_groups = os.path.join(work, "groups.tsv")
        ours(["--groups", ours_groups], empty_cache=False)
        our_groups = read_groups(ours_groups)
        out_path = os.path.join(work, "jdupes.out")
        with open(out_path, "w") as out:
            subprocess.run(["jdupes", "-r", "-A"] + roots, stdout=out, stderr=subprocess.DEVNULL)
        jgroups = groups_from_blank_separated(open(out_path, encoding="utf-8", errors="replace").read())
        rd = os.path.join(work, "rdfind.txt")
        subprocess.run(["rdfind", "-dryrun", "true", "-outputname", rd] + roots, cwd=work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for peer_name, groups in (("jdupes -r -A", jgroups), ("rdfind", rdfind_groups(rd))):
            print(f"  groups vs {peer_name}: {'agree' if groups == our_groups else 'DIFFER'} "
                  f"({len(groups)} groups; ours lacks {len(groups - our_groups)}, "
                  f"has {len(our_groups - groups)} more)")
    compare = args.compare_bench or os.path.join(os.path.dirname(scan), "tarvo_compare_bench")
    pair = args.compare or ([os.path.join(args.trees, "usr-tree", "share", "doc"),
                             os.path.join(args.trees, "usr-tree", "copy", "doc")] if not args.small_only else None)
    if pair and all(os.path.isdir(p) for p in pair) and os.path.exists(compare):
        data = os.path.join(work, "compare-data")
        env = dict(os.environ, TARVO_DATA_DIR=data)
        first, second = [], []
        for _ in range(args.runs):
            first.append(timed([compare, "run", "--fresh-cache"] + pair, env=env))
            second.append(timed([compare, "run"] + pair, env=env))
        goals.append(("folder compare, second run / first", " vs ".join(pair),
                      median([b[0] / a[0] for a, b in zip(first, second)]), 0.25, "x"))
    else:
        print("folder compare not timed: give --compare A B (two folders) or build the copied tree")
    print(f"\n{'goal':40} {'tree':30} {'measured':>9} {'limit':>7}  met")
    for goal, tree, value, limit, unit in goals:
        shown = f"{value:.0f} {unit}" if unit == "B" else f"{value:.2f}{unit}"
        print(f"{goal:40} {tree[-30:]:30} {shown:>9} {limit:>6}{unit if unit == 'x' else ''}  "
              f"{'yes' if value <= limit else 'NO'}")
    if not can_drop:
        print("cold runs skipped: dropping the page cache needs root")
    print("not measured here: the window's start-up against a minimal GLFW + OpenGL 3 + ImGui window (goal: time"
          " to first frame at most 1.3x, memory at most +40 MiB) and its scans against this bench (at most 1.1x)")
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--real", action="store_true", help="time real trees instead of the generated corpus")
    ap.add_argument("--trees", default="/tmp/tarvo-bench-trees", help="where --real builds its copied tree")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scan", help="the tarvo_scan_bench to time with --real (default: the one under --build)")
    ap.add_argument("--small-only", action="store_true", help="with --real: /usr/share alone, no copied tree")
    ap.add_argument("--compare", nargs=2, metavar=("A", "B"),
                    help="with --real: the folders whose comparison is timed (default: the copied tree's two doc"
                         " folders)")
    ap.add_argument("--compare-bench", help="the tarvo_compare_bench to time (default: beside --scan)")
    ap.add_argument("--corpus", default="/tmp/tarvo-bench-corpus")
    ap.add_argument("--files", type=int, default=50000)
    ap.add_argument("--bytes", type=int, default=2 << 30)
    ap.add_argument("--build", default="build")
    ap.add_argument("--skip-peers", action="store_true")
    args = ap.parse_args()
    if args.real:
        real_trees(args)
        return

    gen = os.path.join(args.build, "bench", "tarvo_corpus_gen")
    scan = os.path.join(args.build, "bench", "tarvo_scan_bench")
    if not os.path.exists(os.path.join(args.corpus, "manifest.tsv")):
        subprocess.run([gen, args.corpus, "--files", str(args.files), "--bytes", str(args.bytes)], check=True)
    roots = [os.path.join(args.corpus, r) for r in ("r1", "r2", "r3")]
    nfiles = sum(len(fs) for r in roots for _, _, fs in os.walk(r))
    # Warm the page cache so every tool reads from memory.
    subprocess.run(["sh", "-c", f"find {' '.join(roots)} -type f -exec cat {{}} + > /dev/null"], check=True)

    work = tempfile.mkdtemp(prefix="tarvo-bench-")
    env = dict(os.environ, TARVO_DATA_DIR=os.path.join(work, "data"))
    rows = []
    ours = os.path.join(work, "ours.tsv")
    rows.append(("tarvo exact scan (empty cache)",) + timed([scan, "--groups", ours] + roots, env=env))
    rows.append(("tarvo rescan (warm cache)",) + timed([scan, "--groups", os.path.join(work, "again.tsv")] + roots, env=env))
    near = os.path.join(work, "near.tsv")
    rows.append(("tarvo deep scan (warm cache)",) + timed([scan, "--deep", "--near", near] + roots, env=env))
    our_groups = read_groups(ours)

    agreement = []
    if not args.skip_peers:
        for name, cmd, parse in (
            ("jdupes -r", ["jdupes", "-r"] + roots, "blank"),
            ("fdupes -r", ["fdupes", "-r"] + roots, "blank"),
            ("rdfind -dryrun true", ["rdfind", "-dryrun", "true", "-outputname", os.path.join(work, "rdfind.txt")] + roots, "rdfind"),
            ("rmlint", ["rmlint", "-o", "csv:" + os.path.join(work, "rmlint.csv"), "-T", "df"] + roots, "rmlint"),
        ):
            if shutil.which(cmd[0]) is None:
                print(f"{cmd[0]} not installed; skipped (apt-get install {cmd[0]})")
                continue
            scratch = tempfile.mkdtemp(dir=work)
            out_path = os.path.join(work, cmd[0] + ".out")
            with open(out_path, "w") as out:
                rows.append((name,) + timed(cmd, cwd=scratch, stdout=out))
            if parse == "blank":
                groups = groups_from_blank_separated(open(out_path, encoding="utf-8", errors="replace").read())
            elif parse == "rdfind":
                groups = rdfind_groups(os.path.join(work, "rdfind.txt"))
            else:
                groups = rmlint_groups(os.path.join(work, "rmlint.csv"))
            agreement.append((name, groups == our_groups, len(groups), len(our_groups - groups), len(groups - our_groups)))

    print(f"\ncorpus: {args.corpus}, {nfiles} files\n")
    print(f"{'run':34} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'B/file':>7}")
    for name, wall, cpu, peak in rows:
        print(f"{name:34} {wall:8.2f} {cpu:8.2f} {peak / 1024:9.1f} {peak * 1024 / max(nfiles, 1):7.0f}")
    print()
    for name, same, n, missing, extra in agreement:
        print(f"groups vs {name}: {'agree' if same else 'DIFFER'} ({n} groups; ours lacks {missing}, has {extra} more)")

    truth = os.path.join(work, "truth.tsv")
    subprocess.run([scan, "--truth", os.path.join(args.corpus, "manifest.tsv"), truth], check=True)
    found = set()
    with open(near, encoding="utf-8") as f:
        for line in f:
            a, b = line.split("\t")[:2]
            found.add(frozenset((a, b)))
    # The deep scan compares chunk sets of at least 8 distinct ids a side, so smaller pairs are counted apart.
    planted = above = comparable = hit = 0
    with open(truth, encoding="utf-8") as f:
        for line in f:
            a, b, sim, ids_a, ids_b = line.rstrip("\n").split("\t")
            planted += 1
            if float(sim) >= 0.55:
                above += 1
                if int(ids_a) >= 8 and int(ids_b) >= 8:
                    comparable += 1
                    hit += frozenset((a, b)) in found
    print(f"near-duplicates: {planted} planted, {above} at or above 0.55, {comparable} of them with 8 or more"
          f" chunk ids a side; deep scan found {hit} of those ({100.0 * hit / max(comparable, 1):.1f} %)")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
