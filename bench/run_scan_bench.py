#!/usr/bin/env python3
"""Times Tarvo's exact scan, rescan and deep scan against jdupes, rdfind, rmlint and fdupes on one corpus.

Run from the repository root after building target tarvo_bench (see bench/README.md):
    python3 bench/run_scan_bench.py [--build build-rel] [--corpus DIR] [--skip-peers]
Needs the Debian packages jdupes rdfind rmlint fdupes time (see bench/README.md).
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="/tmp/tarvo-bench-corpus")
    ap.add_argument("--files", type=int, default=50000)
    ap.add_argument("--bytes", type=int, default=2 << 30)
    ap.add_argument("--build", default="build")
    ap.add_argument("--skip-peers", action="store_true")
    args = ap.parse_args()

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
