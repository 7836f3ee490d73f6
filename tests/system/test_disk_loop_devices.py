"""Formatting, mounting, the boot code and the partition table on loop-device
disks, with the tools the installation environment runs: the classic
partitioning front end over util-linux sfdisk, and e2fsprogs' mke2fs."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import loop_disk  # noqa: E402
from loop_disk import CYLINDER, DEVICE, LoopDisk, run_step  # noqa: E402

SKIP = loop_disk.missing_requirements()

# Partition extents (start, sectors) for the format and mount cases: the
# steps take the layout from the geometry they are given, not from the
# extents, so small partitions serve for every geometry.
EXTENTS = [(63, 24000), (24063, 60000)]
IMAGE_SIZE = 64 << 20


def mounted(*entries):
    """Expected driver mount lines: (partition number, target, type)."""
    return [(f"{DEVICE}{number}", target, fs_type) for number, target, fs_type in entries]


# name, geometry of the format step (None: not formatted), partitions whose
# first MiB is wiped afterwards, partition numbers that get a node, the
# journal expected on each formatted partition, and mount attempts as
# (with_boot, result, mounts left).
FORMAT_AND_MOUNT_CASES = [
    ("boot and root with a journal", (1024, CYLINDER), (), (1, 2), {1: False, 2: True},
     [(True, True, mounted((2, "/mnt", "ext3"), (1, "/mnt/boot", "ext2"))),
      (False, True, mounted((2, "/mnt", "ext3")))]),
    ("boot and root without a journal", (1024, 40960), (), (1, 2), {1: False, 2: False},
     [(True, True, mounted((2, "/mnt", "ext2"), (1, "/mnt/boot", "ext2"))),
      (False, True, mounted((2, "/mnt", "ext2")))]),
    ("one partition with a journal", (1023, CYLINDER), (), (1,), {1: True},
     [(True, True, mounted((1, "/mnt", "ext3"))), (False, True, mounted((1, "/mnt", "ext3")))]),
    ("one partition of 40 MiB: fourth attempt", (80, 524288), (), (1,), {1: False},
     [(True, True, mounted((1, "/mnt", "ext2"))), (False, True, mounted((1, "/mnt", "ext2")))]),
    ("partition 2 without a file system falls through", (1023, CYLINDER), (), (1, 2), {1: True},
     [(True, True, mounted((1, "/mnt", "ext3")))]),
    ("no file system at all", None, (), (1, 2), {},
     [(True, False, []), (False, False, [])]),
    ("boot partition without a file system", (1024, CYLINDER), (1,), (1, 2), {2: True},
     [(True, False, []), (False, True, mounted((2, "/mnt", "ext3")))]),
]


@unittest.skipIf(SKIP, SKIP)
class LoopDeviceTest(unittest.TestCase):
    def check_format_and_mount(self, geometry, wiped, nodes, journals, attempts):
        with LoopDisk(IMAGE_SIZE, EXTENTS) as disk:
            if geometry:
                run = run_step("format", disk, *geometry, partitions=nodes)
                self.assertTrue(run.result, run.describe())
                self.assertEqual(run.mounts, [])
            for number in wiped:
                with open(disk.partition(number), "r+b") as f:
                    f.write(bytes(1 << 20))
            for number, journal in journals.items():
                status, report = loop_disk.fsck(disk.partition(number))
                self.assertEqual(status, 0, report)
                features = loop_disk.superblock(disk.partition(number))["Filesystem features"]
                self.assertEqual("has_journal" in features.split(), journal, features)
            for with_boot, result, mounts in attempts:
                run = run_step("mount", disk, *(geometry or (1024, CYLINDER)), "/mnt",
                               int(with_boot), partitions=nodes)
                self.assertEqual((run.result, run.mounts), (result, mounts),
                                 f"with_boot {with_boot}\n{run.describe()}")
            if len(attempts[0][2]) == 2:
                # The boot mount point was made inside the root, mode 0755.
                boot = loop_disk.read_tree(disk.partition(2), "/boot")
                self.assertEqual(boot["."][1], 0o40755)
            for number in journals:
                status, report = loop_disk.fsck(disk.partition(number))
                self.assertEqual(status, 0, report)

    def test_format_and_mount(self):
        loop_disk.run_cases(self, [
            (name, lambda args=args: self.check_format_and_mount(*args))
            for name, *args in FORMAT_AND_MOUNT_CASES])

    def check_boot_code_and_table(self, cylinders, block):
        size = cylinders * CYLINDER
        with LoopDisk(size) as disk:
            # An old system: other boot code, a table of four entries.
            old = "".join(f"start={s},size=100,type=83\n" for s in (63, 2000, 4000, 6000))
            subprocess.run(["sfdisk", "-q", "--no-reread", disk.image], input=old, text=True,
                           check=True, capture_output=True)
            disk.write(0, bytes((i * 7 + 1) % 255 + 1 for i in range(440)))
            before = disk.read(0, 512)
            self.assertEqual(len(disk.table()), 4)

            run = run_step("bootcode", disk, cylinders, CYLINDER)
            self.assertTrue(run.result, run.describe())
            sector = disk.read(0, 512)
            self.assertEqual(sector[:184], block)
            self.assertEqual(sector[184:446], bytes(262))
            self.assertEqual(sector[446:], before[446:])

            run = run_step("create", disk, cylinders, CYLINDER)
            self.assertTrue(run.result, run.describe())
            expected = [(start, sectors, "83", number == 1)
                        for number, (start, sectors) in enumerate(loop_disk.layout(cylinders), 1)]
            self.assertEqual(disk.table(), expected, run.describe())
            sector = disk.read(0, 512)
            self.assertEqual(sector[:184], block)
            self.assertEqual(sector[184:440], bytes(256))
            self.assertEqual(sector[510:], b"\x55\xaa")

    def test_boot_code_survives_partitioning(self):
        tool = os.path.join(loop_disk.BUILD_DIR, "bootcode_block")
        block = subprocess.run([tool], check=True, capture_output=True).stdout
        self.assertEqual(len(block), 184)
        loop_disk.run_cases(self, [
            ("one partition", lambda: self.check_boot_code_and_table(8, block)),
            ("boot and root", lambda: self.check_boot_code_and_table(1024, block)),
        ])


if __name__ == "__main__":
    unittest.main()
