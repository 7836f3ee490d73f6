#!/usr/bin/env python3
"""Configuration snapshot against `cp -a`, side by side in one run.

Two trees are carried over: a store of 20,000 small files and a store
holding one 200 MB file. For each, the snapshot (read into memory, tree set
aside, written back to its place, by build/snapshot_roundtrip) is timed
against `cp -a` of the same tree to a new place on the same file system.
Both start with the tree in the page cache (it was just written), and neither waits for the
written data to reach the disk.

    bench/snapshot_bench.py [--build-dir build] [--work-dir /var/tmp] [--rounds 3]

Prints, per tree, the median seconds of each over the rounds (which
alternate the two), the ratio snapshot / cp -a of the medians (below 1: the
snapshot is faster) and of each round, and the medians of the snapshot's two
halves (reading into memory, writing back). Needs root (owners are restored).
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

SMALL_FILES = 20000
DIRECTORIES = 40
LARGE_FILE_BYTES = 200 * 1000 * 1000


def small_files(root, rng):
    os.mkdir(root)
    for d in range(DIRECTORIES):
        directory = os.path.join(root, "dir%02d" % d)
        os.mkdir(directory)
        for f in range(SMALL_FILES // DIRECTORIES):
            with open(os.path.join(directory, "file%03d.conf" % f), "wb") as out:
                out.write(rng.randbytes(rng.randrange(0, 4000)))


def one_large_file(root, rng):
    os.mkdir(root)
    with open(os.path.join(root, "large.bin"), "wb") as out:
        chunk = rng.randbytes(1 << 20)
        written = 0
        while written < LARGE_FILE_BYTES:
            piece = chunk[: LARGE_FILE_BYTES - written]
            out.write(piece)
            written += len(piece)


def timed(command):
    """Seconds of one run of command, and what it printed."""
    start = time.monotonic()
    done = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    return time.monotonic() - start, done.stdout


def compare(work, name, build_tree, roundtrip, rounds):
    """Per round: cp -a seconds, snapshot seconds, and the snapshot's halves."""
    root = os.path.join(work, name)
    build_tree(root, random.Random(1))
    runs = []
    for _ in range(rounds):
        copy, _ = timed(["cp", "-a", root, os.path.join(work, name + ".copy")])
        shutil.rmtree(os.path.join(work, name + ".copy"))
        ours, printed = timed([roundtrip, root, os.path.join(work, name + ".aside")])
        shutil.rmtree(os.path.join(work, name + ".aside"))
        # "snapshot S restore S"
        fields = printed.split()
        runs.append((copy, ours, float(fields[1]), float(fields[3])))
    shutil.rmtree(root)
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--work-dir", default=None, help="a directory on the file system to measure")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    roundtrip = os.path.abspath(os.path.join(args.build_dir, "snapshot_roundtrip"))
    with tempfile.TemporaryDirectory(prefix="snapshot-bench-", dir=args.work_dir) as work:
        rounds = max(1, args.rounds)
        print("medians of %d rounds" % rounds)
        print("%-22s %10s %10s %8s %9s %9s  %s" % ("tree", "cp -a s", "snapshot s", "ratio", "reading", "writing",
                                                 "ratio of each round"))
        for name, build_tree in (("20,000 small files", small_files), ("one 200 MB file", one_large_file)):
            runs = compare(work, name.replace(" ", "_").replace(",", ""), build_tree, roundtrip, rounds)
            copy, ours, reading, writing = (statistics.median(column) for column in zip(*runs))
            each = " ".join("%.2f" % r for r in sorted(o / c for c, o, _, _ in runs))
            print("%-22s %10.3f %10.3f %8.2f %9.3f %9.3f  %s" % (name, copy, ours, ours / copy, reading, writing,
                                                                each))


if __name__ == "__main__":
    main()
