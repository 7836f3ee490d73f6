"""The installation sequence on loop-device disks: the old configuration
store carried over the erasure of the disk, or not, with the environment's
partitioning front end and mke2fs."""

import hashlib
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import loop_disk  # noqa: E402
from loop_disk import CYLINDER, DEVICE, LoopDisk, run_step  # noqa: E402

SKIP = loop_disk.missing_requirements()

TWO_PARTITIONS = 1024  # cylinders: "/boot" and the root
ONE_PARTITION = 8      # cylinders: 64 MiB, one root with a journal
STEPS = "Creating partition...\nFormatting disk...\n"
READ = "Reading old configuration...\n"
WRITTEN = "Writing back old configuration...\n"
WRITE_FAILED = ("ERROR: couldn't write old configuration - proboably not enough space "
                "on the disk\n")
COPY_TAKEN = "Old configuration taken from the copy of an interrupted installation\n"
TOO_LARGE = (r"ERROR: old configuration too large to protect against a power failure "
             r"\(\d+ bytes, at most 31688\)\n")
FORMAT_FAILED = "ERROR: could not format partitions\n"
GAP = (512, 62 * 512)  # offset and length of the gap copy's area
T0 = 1_500_000_000


def root_partition(cylinders):
    return 2 if cylinders > 1023 else 1


def make_store(parent, sparse_size=0, large=False):
    """A configuration store with owners, modes and times of its own, and
    the listing (loop_disk.tree_listing) its restored copy must show: all
    but the symbolic link, without the times of directories that have
    entries (restoring the entries changes those). With sparse_size, the
    store also holds a file of that length without blocks. A large store
    is more than the gap copy holds."""
    store = os.path.join(parent, "store")
    contents = {
        "system.conf": b"hostname=router\n",
        "zero": b"",
        # Over one 16,000-byte block either way.
        "net/interfaces": bytes(range(256)) * (160 if large else 80),
    }
    # name: (mode, uid, gid); directories first.
    attributes = {".": (0o40750, 0, 10), "net": (0o40755, 0, 0), "net/empty": (0o40700, 5, 6),
                  "system.conf": (0o100640, 1000, 100), "zero": (0o100600, 33, 33),
                  "net/interfaces": (0o100644, 0, 4)}
    os.makedirs(os.path.join(store, "net", "empty"))
    for name, data in contents.items():
        with open(os.path.join(store, name), "wb") as f:
            f.write(data)
    os.symlink("system.conf", os.path.join(store, "link"))
    if sparse_size:
        with open(os.path.join(store, "sparse"), "wb") as f:
            f.truncate(sparse_size)
    expected = {}
    for number, (name, (mode, uid, gid)) in enumerate(reversed(attributes.items())):
        path = os.path.join(store, name)
        os.chown(path, uid, gid)
        os.chmod(path, mode & 0o7777)
        times = (T0 + 7200 + number, T0 + number)
        os.utime(path, times)
        if name in contents:
            digest = hashlib.sha256(contents[name]).hexdigest()
            expected[name] = ["file", mode, uid, gid, len(contents[name]), *times, digest]
        else:
            expected[name] = ["dir", mode, uid, gid, 0] + (
                list(times) if name == "net/empty" else [None, None])
    return store, expected


def restored_store(disk, cylinders):
    """The restored store's listing, in the form make_store expects."""
    listing = loop_disk.read_tree(disk.partition(root_partition(cylinders)), "/orba/store")
    for name, entry in (listing or {}).items():
        if entry[0] == "dir" and name != "net/empty":
            entry[5:7] = [None, None]
    return listing


class OldSystem:
    """A disk installed by the sequence itself, with a configuration store
    and a file of its own in the root."""

    def __init__(self, test, disk, cylinders, store):
        run = run_step("sequence", disk, cylinders, CYLINDER, 0)
        test.assertTrue(run.result, run.describe())
        root = disk.partition(root_partition(cylinders))
        fill = loop_disk.in_namespace(
            'mount -t tmpfs disk-test /mnt; mount "$1" /mnt; cp -a "$2" /mnt/orba/store; '
            'echo old >/mnt/old-system; umount /mnt', root, store)
        test.assertEqual(fill.returncode, 0, fill.stderr)
        self.mount_counts = self.counts(disk)

    @staticmethod
    def counts(disk):
        return [int(loop_disk.superblock(p)["Mount count"]) for p in disk.partitions]


@unittest.skipIf(SKIP, SKIP)
class InstallSequenceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sequence-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def check_new_system(self, disk, cylinders, run):
        """The new system is mounted and complete, its file systems clean,
        and nothing of the old root is left."""
        root = root_partition(cylinders)
        mounts = [(f"{DEVICE}{root}", "/mnt", "ext3")]
        if root == 2:
            mounts.append((f"{DEVICE}1", "/mnt/boot", "ext2"))
        self.assertEqual(run.mounts, mounts, run.describe())
        for partition in disk.partitions:
            status, report = loop_disk.fsck(partition)
            self.assertEqual(status, 0, report)
        fstab = loop_disk.read_file(disk.partition(root), "/etc/fstab")
        self.assertTrue(fstab.startswith(f"{DEVICE}{root}  /     ext3 ".encode()), fstab)
        self.assertIn(b"root=", loop_disk.read_file(disk.partition(root), "/etc/lilo.conf"))
        top = loop_disk.read_tree(disk.partition(root), "/")
        for name in ("proc", "orba", "orba/etc", "var", "var/pdb"):
            self.assertEqual(top[name][:2], ["dir", 0o40755], name)
        self.assertIn(".nofsck", top)
        self.assertNotIn("old-system", top)

    def kept_store(self, cylinders, large=False):
        store, expected = make_store(tempfile.mkdtemp(dir=self.dir), large=large)
        with LoopDisk(cylinders * CYLINDER, loop_disk.layout(cylinders)) as disk:
            OldSystem(self, disk, cylinders, store)
            run = run_step("sequence", disk, cylinders, CYLINDER, 1)
            self.assertTrue(run.result, run.describe())
            self.assertRegex(run.output, "^" + re.escape(READ) + (TOO_LARGE if large else "")
                             + re.escape(STEPS + WRITTEN) + "$")
            self.check_new_system(disk, cylinders, run)
            self.assertEqual(restored_store(disk, cylinders), expected)
            self.assertTrue(run.written_back, "the packages would overwrite the kept store")
            self.assertEqual(disk.read(*GAP), bytes(GAP[1]), "the copy outlived the installation")

    def cut_after_erasure(self, cylinders, keep):
        """A keep installation that ends after partitioning (mke2fs fails),
        the new root's start then wiped as a cut mke2fs leaves it: the copy
        in the gap is all that is left of the store."""
        store, expected = make_store(tempfile.mkdtemp(dir=self.dir))
        with LoopDisk(cylinders * CYLINDER, loop_disk.layout(cylinders)) as disk:
            OldSystem(self, disk, cylinders, store)
            run = run_step("sequence", disk, cylinders, CYLINDER, 1, failing_mke2fs=True)
            self.assertEqual((run.result, run.output), (False, READ + STEPS + FORMAT_FAILED),
                             run.describe())
            self.assertEqual(disk.read(GAP[0], 8), b"QVGAPCP1")
            start = disk.table()[root_partition(cylinders) - 1][0] * 512
            disk.write(start, bytes(4 << 20))
            run = run_step("sequence", disk, cylinders, CYLINDER, keep)
            self.assertEqual((run.result, run.output),
                             (True, COPY_TAKEN + STEPS + WRITTEN if keep else STEPS), run.describe())
            self.check_new_system(disk, cylinders, run)
            self.assertEqual(restored_store(disk, cylinders), expected if keep else None)
            # Cleared either way: no later installation takes it again.
            self.assertEqual(disk.read(*GAP), bytes(GAP[1]))

    def gap_of_another_loader(self):
        """Bytes in the gap that are no copy leave the dialogue as it was."""
        cylinders = ONE_PARTITION
        store, expected = make_store(tempfile.mkdtemp(dir=self.dir))
        with LoopDisk(cylinders * CYLINDER, loop_disk.layout(cylinders)) as disk:
            OldSystem(self, disk, cylinders, store)
            disk.write(GAP[0], b"QVGAPCP1" + os.urandom(GAP[1] - 8))
            run = run_step("sequence", disk, cylinders, CYLINDER, 1)
            self.assertEqual((run.result, run.output), (True, READ + STEPS + WRITTEN),
                             run.describe())
            self.assertEqual(restored_store(disk, cylinders), expected)
            self.assertEqual(disk.read(*GAP), bytes(GAP[1]))

    def not_kept(self, keep, installed):
        cylinders = ONE_PARTITION
        store, _ = make_store(tempfile.mkdtemp(dir=self.dir))
        with LoopDisk(cylinders * CYLINDER, loop_disk.layout(cylinders)) as disk:
            if installed:
                OldSystem(self, disk, cylinders, store)
            run = run_step("sequence", disk, cylinders, CYLINDER, keep)
            self.assertEqual((run.result, run.output), (True, STEPS), run.describe())
            self.check_new_system(disk, cylinders, run)
            self.assertIsNone(restored_store(disk, cylinders))
            self.assertFalse(run.written_back)
            top = loop_disk.read_tree(disk.partition(1), "/orba")
            self.assertEqual(sorted(top), [".", "etc"])

    def write_back_fails(self):
        cylinders = ONE_PARTITION
        # The snapshot holds the sparse file's every byte: more than the disk.
        store, _ = make_store(tempfile.mkdtemp(dir=self.dir), sparse_size=cylinders * CYLINDER)
        with LoopDisk(cylinders * CYLINDER, loop_disk.layout(cylinders)) as disk:
            OldSystem(self, disk, cylinders, store)
            run = run_step("sequence", disk, cylinders, CYLINDER, 1)
            self.assertTrue(run.result, run.describe())
            self.assertRegex(run.output, "^" + re.escape(READ) + TOO_LARGE
                             + re.escape(STEPS + WRITTEN + WRITE_FAILED) + "$")
            self.check_new_system(disk, cylinders, run)
            # What did get written back is the operator's all the same.
            self.assertTrue(run.written_back)

    def test_configuration_carried_over_or_not(self):
        loop_disk.run_cases(self, [
            ("kept, two partitions", lambda: self.kept_store(TWO_PARTITIONS)),
            ("kept, one partition", lambda: self.kept_store(ONE_PARTITION)),
            ("kept, too large for the gap copy", lambda: self.kept_store(ONE_PARTITION, True)),
            ("keep over an empty disk", lambda: self.not_kept(1, False)),
            ("not kept", lambda: self.not_kept(0, True)),
            ("write-back fails", self.write_back_fails),
        ])

    def test_copy_in_the_gap_outlives_an_interrupted_installation(self):
        loop_disk.run_cases(self, [
            ("kept, one partition", lambda: self.cut_after_erasure(ONE_PARTITION, 1)),
            ("kept, two partitions", lambda: self.cut_after_erasure(TWO_PARTITIONS, 1)),
            ("not kept", lambda: self.cut_after_erasure(ONE_PARTITION, 0)),
            ("another loader's bytes in the gap", self.gap_of_another_loader),
        ])

    def mounts_while_reading(self, keep, cylinders, output, increments):
        # mke2fs fails, so the old file systems stay and their mount counts
        # tell which of them the sequence mounted before partitioning.
        store, _ = make_store(tempfile.mkdtemp(dir=self.dir))
        with LoopDisk(cylinders * CYLINDER, loop_disk.layout(cylinders)) as disk:
            old = OldSystem(self, disk, cylinders, store)
            run = run_step("sequence", disk, cylinders, CYLINDER, keep, failing_mke2fs=True)
            self.assertEqual((run.result, run.output, run.mounts),
                             (False, output + "ERROR: could not format partitions\n", []),
                             run.describe())
            counts = OldSystem.counts(disk)
            self.assertEqual([now - before for now, before in zip(counts, old.mount_counts)],
                             increments)

    def test_only_the_old_root_is_mounted(self):
        loop_disk.run_cases(self, [
            ("keep, two partitions", lambda: self.mounts_while_reading(
                1, TWO_PARTITIONS, READ + STEPS, [0, 1])),
            ("keep, one partition", lambda: self.mounts_while_reading(
                1, ONE_PARTITION, READ + STEPS, [1])),
            ("not kept", lambda: self.mounts_while_reading(0, TWO_PARTITIONS, STEPS, [0, 0])),
        ])

    def post_install(self, cylinders, script, output, log):
        with LoopDisk(cylinders * CYLINDER, loop_disk.layout(cylinders)) as disk:
            run = run_step("sequence", disk, cylinders, CYLINDER, 0)
            self.assertTrue(run.result, run.describe())
            # The new system's shell, and a checker that tells whether the
            # root it runs in is read-only.
            fill = loop_disk.in_namespace(
                'mount -t tmpfs disk-test /mnt; mount "$1" /mnt; mkdir -p /mnt/bin /mnt/sbin; '
                'cp /bin/bash-static /mnt/bin/bash; printf "%s" "$2" >/mnt/sbin/fsck; '
                'chmod 755 /mnt/sbin/fsck; if [ -n "$3" ]; then mkdir -p /mnt/etc/rc.d; '
                'printf "%s" "$3" >/mnt/etc/rc.d/rc.postinstall; '
                'chmod 755 /mnt/etc/rc.d/rc.postinstall; fi; umount /mnt',
                disk.partition(root_partition(cylinders)),
                '#!/bin/bash\necho "fsck $*"\n'
                'if [ -w / ]; then echo writable; else echo read-only; fi\n',
                script)
            self.assertEqual(fill.returncode, 0, fill.stderr)

            run = run_step("postinstall", disk, cylinders, CYLINDER)
            self.assertEqual((run.result, run.output, run.mounts), (True, output, []),
                             run.describe())
            # The root change keeps the working directory, which bash reports.
            lines = [line for line in run.log.splitlines(keepends=True)
                     if not line.startswith("shell-init: ")]
            self.assertTrue("".join(lines).endswith(log), run.describe())
            top = loop_disk.read_tree(disk.partition(root_partition(cylinders)), "/")
            self.assertEqual("ran" in top, bool(script))
            for partition in disk.partitions:
                status, report = loop_disk.fsck(partition)
                self.assertEqual(status, 0, report)

    @unittest.skipUnless(os.path.exists("/bin/bash-static"), "needs bash-static")
    def test_post_install(self):
        script = "#!/bin/bash\necho postinstall\n: >/ran\n"
        check = "Checking disk integrity...\n"
        loop_disk.run_cases(self, [
            ("one partition: checked read-only", lambda: self.post_install(
                ONE_PARTITION, script, check, "postinstall\nfsck -d -v\nread-only\n")),
            ("two partitions: not checked", lambda: self.post_install(
                TWO_PARTITIONS, script, "", "postinstall\n")),
            ("no script", lambda: self.post_install(
                ONE_PARTITION, "", check, "fsck -d -v\nread-only\n")),
        ])


if __name__ == "__main__":
    unittest.main()
