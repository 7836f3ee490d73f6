#!/usr/bin/env python3
"""What it costs to have the written-back configuration store on the disk
before the packages stream, side by side in one run.

On a fresh ext3 file system (mke2fs -j, as the installer makes its root) on
a loop device over an image file, each store is written back by
build/snapshot_roundtrip and then made durable in two ways, alternating:
the installer's one syncfs of the new root (--flush), and an fsync of every
file and directory of the store and of its parents, the way a program that
does not own the file system would. A third figure is the gap copy's own
cost: one write of its 31,744 bytes to the whole-disk device and the flush,
twice (written before the erasure, cleared after), by build/gap_copy_write.

    bench/durability_bench.py [--build-dir build] [--work-dir /var/tmp] [--rounds 5]

Stores: the router's (about 30 small files, the size the gap copy protects)
and 20,000 small files (0 to 4,000 bytes in 40 directories). Prints the
medians over the rounds: write-back alone, the flush, and the flush as a
share of the write-back. Needs root (loop devices, owners restored).
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

IMAGE_BYTES = 512 << 20


def router_store(root, rng):
    """A store shaped like the router's: a host key, a few settings files."""
    os.makedirs(os.path.join(root, "ssh"))
    os.makedirs(os.path.join(root, "config"))
    with open(os.path.join(root, "ssh", "dropbear_ed25519_host_key"), "wb") as out:
        out.write(rng.randbytes(83))
    for n in range(30):
        with open(os.path.join(root, "config", "setting%02d" % n), "wb") as out:
            out.write(rng.randbytes(rng.randrange(10, 200)))


def small_files(root, rng):
    os.makedirs(root)
    for d in range(40):
        directory = os.path.join(root, "dir%02d" % d)
        os.mkdir(directory)
        for f in range(500):
            with open(os.path.join(directory, "file%03d.conf" % f), "wb") as out:
                out.write(rng.randbytes(rng.randrange(0, 4000)))


def fsync_tree(root):
    """fsync of every file and directory below root, then of root's parents."""
    for directory, names, files in os.walk(root):
        for name in files:
            fd = os.open(os.path.join(directory, name), os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)
    parent = os.path.dirname(root)
    while True:
        fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)
        if os.path.ismount(parent):
            break
        parent = os.path.dirname(parent)


class Ext3OnLoop:
    def __init__(self, work):
        self.image = os.path.join(work, "disk.img")
        with open(self.image, "wb") as out:
            out.truncate(IMAGE_BYTES)
        subprocess.run(["mke2fs", "-q", "-F", "-j", "-i", "4096", self.image], check=True)
        self.device = subprocess.run(["losetup", "--find", "--show", self.image], check=True,
                                     capture_output=True, text=True).stdout.strip()
        # The gap copy goes onto a small disk of its own: sector 2 of this
        # one holds the file system's superblock.
        self.gap_image = os.path.join(work, "gap.img")
        with open(self.gap_image, "wb") as out:
            out.truncate(1 << 20)
        self.gap_device = subprocess.run(["losetup", "--find", "--show", self.gap_image],
                                         check=True, capture_output=True, text=True).stdout.strip()
        self.mount = os.path.join(work, "mnt")
        os.mkdir(self.mount)
        subprocess.run(["mount", "-t", "ext3", self.device, self.mount], check=True)

    def close(self):
        subprocess.run(["umount", self.mount], check=False)
        subprocess.run(["losetup", "-d", self.device], check=False)
        subprocess.run(["losetup", "-d", self.gap_device], check=False)


def roundtrip(tool, root, flush):
    command = [tool, root, root + ".aside"] + (["--flush"] if flush else [])
    printed = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    shutil.rmtree(root + ".aside")
    os.sync()
    return dict(zip(printed[::2], map(float, printed[1::2])))


def compare(fs, tool, name, build, rounds):
    root = os.path.join(fs.mount, "orba", "store-" + name)
    build(root, random.Random(1))
    os.sync()
    ours, theirs = [], []
    for _ in range(rounds):
        timing = roundtrip(tool, root, True)
        ours.append((timing["restore"], timing["flush"]))
        timing = roundtrip(tool, root, False)
        start = time.monotonic()
        # The write-back's dirty data is still in memory: fsync it file by file.
        fsync_tree(root)
        theirs.append((timing["restore"], time.monotonic() - start))
    shutil.rmtree(root)
    return ours, theirs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--work-dir", default=None)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    tool = os.path.abspath(os.path.join(args.build_dir, "snapshot_roundtrip"))
    gap_tool = os.path.abspath(os.path.join(args.build_dir, "gap_copy_write"))
    rounds = max(1, args.rounds)
    with tempfile.TemporaryDirectory(prefix="durability-bench-", dir=args.work_dir) as work:
        fs = Ext3OnLoop(work)
        try:
            print("medians of %d rounds, ext3 on %s" % (rounds, fs.device))
            print("%-20s %12s %10s %8s %14s %8s" % ("store", "write-back s", "syncfs s", "share",
                                                   "fsync each s", "share"))
            for name, build in (("router", router_store), ("20,000 small files", small_files)):
                ours, theirs = compare(fs, tool, name.replace(" ", "_").replace(",", ""), build,
                                       rounds)
                restore = statistics.median(r for r, _ in ours + theirs)
                sync = statistics.median(f for _, f in ours)
                each = statistics.median(f for _, f in theirs)
                print("%-20s %12.4f %10.4f %8.2f %14.4f %8.2f" % (name, restore, sync,
                                                                  sync / restore, each,
                                                                  each / restore))
            times = []
            for _ in range(rounds):
                printed = subprocess.run([gap_tool, fs.gap_device], check=True, capture_output=True,
                                         text=True).stdout.split()
                times.append(float(printed[1]))
            print("gap copy: write and flush, then clear and flush: %.4f s (median)"
                  % statistics.median(times))
        finally:
            fs.close()


if __name__ == "__main__":
    main()
