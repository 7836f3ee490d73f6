"""Carries a store of 20,000 small files, with assorted modes, owners and
times, through the configuration snapshot: the tree is snapshotted, set
aside, and written back to its place; the result must match the original
in `diff -r` and in every field `stat` shows that the snapshot restores.
"""

import os
import random
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("BUILD_DIR", "build")

DIRECTORIES = 40
FILES_PER_DIRECTORY = 500
MODES = (0o644, 0o600, 0o755, 0o4755, 0o2755, 0o444, 0o640)
DIRECTORY_MODES = (0o755, 0o700, 0o2775, 0o1777, 0o750)
OWNERS = ((0, 0), (1000, 1000), (33, 33), (65534, 65534), (12, 345))
# Name, mode (octal), owner, group, size, access time, modification time.
STAT_FORMAT = "%n %a %u %g %s %x %y"


def build_tree(root, rng):
    """Writes the tree; returns its paths, each directory before its entries."""
    paths = [root]
    os.mkdir(root)
    directories = []
    for d in range(DIRECTORIES):
        # Every fourth directory sits one level deeper, inside the one before.
        parent = directories[-1] if d % 4 == 3 else root
        directory = os.path.join(parent, "dir%02d" % d)
        os.mkdir(directory)
        directories.append(directory)
        paths.append(directory)
        for f in range(FILES_PER_DIRECTORY):
            path = os.path.join(directory, "file%03d.conf" % f)
            with open(path, "wb") as out:
                out.write(rng.randbytes(rng.choice((0, 1, rng.randrange(2, 4000)))))
            uid, gid = rng.choice(OWNERS)
            os.chown(path, uid, gid)
            os.chmod(path, rng.choice(MODES))
            paths.append(path)
    # Times last, deepest directories first, so that nothing moves them again.
    for path in sorted(paths, key=lambda p: -p.count("/")):
        if os.path.isdir(path) and path != root:
            uid, gid = rng.choice(OWNERS)
            os.chown(path, uid, gid)
            os.chmod(path, rng.choice(DIRECTORY_MODES))
        atime = rng.randrange(10**9, 2 * 10**9) * 10**9 + rng.randrange(10**9)
        mtime = rng.randrange(10**9, 2 * 10**9) * 10**9 + rng.randrange(10**9)
        os.utime(path, ns=(atime, mtime))
    return paths


def stat_lines(paths):
    """What `stat` shows of each path, read without listing any directory
    (a listing would move the access time)."""
    result = subprocess.run(["xargs", "-0", "stat", "-c", STAT_FORMAT], check=True,
                            input="\0".join(paths).encode(), stdout=subprocess.PIPE)
    return result.stdout.decode().splitlines()


class SnapshotTreeTest(unittest.TestCase):
    def test_store_of_twenty_thousand_files_comes_back_unchanged(self):
        if os.geteuid() != 0:
            self.skipTest("owners can be restored only by root")
        with tempfile.TemporaryDirectory(prefix="snapshot-tree-") as work:
            root = os.path.join(work, "store")
            aside = os.path.join(work, "old")
            paths = build_tree(root, random.Random(20000))
            before = stat_lines(paths)

            run = subprocess.run([os.path.join(BUILD_DIR, "snapshot_roundtrip"), root, aside],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)

            # stat fails outright on a path that did not come back.
            after = stat_lines(paths)
            differing = [(b, a) for b, a in zip(before, after) if b != a]
            self.assertEqual(differing[:5], [])
            diff = subprocess.run(["diff", "-r", "--no-dereference", root, aside],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual((diff.returncode, diff.stdout[:2000]), (0, ""))


if __name__ == "__main__":
    unittest.main()
