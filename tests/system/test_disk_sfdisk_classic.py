"""The classic partitioning front end (env/sfdisk-classic) under busybox sh,
over util-linux sfdisk, on image files made here."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FRONT_END = os.path.join(SOURCE_DIR, "env", "sfdisk-classic")
REAL = shutil.which("sfdisk") or "/sbin/sfdisk"
SHELL = shutil.which("busybox")
TRACK = 255 * 63  # the geometry util-linux reports for image files and loop devices


def run_front_end(args, stdin="", real=REAL, boot_medium="/nonexistent/boot-medium"):
    env = dict(os.environ, SFDISK_REAL=real, BOOT_MEDIUM_FILE=boot_medium)
    return subprocess.run([SHELL, "sh", FRONT_END] + args, input=stdin, env=env,
                          capture_output=True, text=True)


def partitions(image):
    """(start, size, type, bootable) of every entry util-linux reads back."""
    dump = subprocess.run([REAL, "-d", image], capture_output=True, text=True).stdout
    result = []
    for line in dump.splitlines():
        if not line.startswith(image):
            continue
        fields = dict(part.strip().split("=", 1) for part in line.split(":", 1)[1].split(",")
                      if "=" in part)
        result.append((int(fields["start"]), int(fields["size"]), fields["type"],
                       "bootable" in line))
    return result


@unittest.skipUnless(SHELL, "needs busybox")
class SfdiskClassicTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sfdisk-classic-")
        self.addCleanup(shutil.rmtree, self.dir)

    def image(self, cylinders, name="disk"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(cylinders * TRACK * 512)
        return path

    def test_cylinder_lines_become_a_sector_table(self):
        cases = [
            ("boot and root", 1024, "0,2,83,*\n2,1022,83,-\n0,0,0\n0,0,0\n",
             [(63, 2 * TRACK - 63, "83", True), (2 * TRACK, 1022 * TRACK, "83", False)]),
            ("whole disk", 1023, "0,1023,83,*\n0,0,0\n0,0,0\n0,0,0\n",
             [(63, 1023 * TRACK - 63, "83", True)]),
            ("last partition clipped to the disk", 8, "0,2,83,*\n2,1022,83,-\n",
             [(63, 2 * TRACK - 63, "83", True), (2 * TRACK, 6 * TRACK, "83", False)]),
            ("blanks and a missing line end", 8, " 0, 3 ,83,*\n3,5,83,-",
             [(63, 3 * TRACK - 63, "83", True), (3 * TRACK, 5 * TRACK, "83", False)]),
        ]
        for name, cylinders, lines, expected in cases:
            with self.subTest(name):
                image = self.image(cylinders, name.replace(" ", "-"))
                run = run_front_end(["-q", "-uC", image], lines)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(partitions(image), expected)

    def test_old_entries_go_and_the_boot_code_stays(self):
        image = self.image(16)
        old = "".join(f"start={s},size=100,type=83\n" for s in (63, 2000, 4000, 6000))
        subprocess.run([REAL, "-q", image], input=old, text=True, check=True, capture_output=True)
        self.assertEqual(len(partitions(image)), 4)
        code = bytes((i * 13 + 5) % 256 for i in range(440))
        with open(image, "r+b") as f:
            f.write(code)

        run = run_front_end(["-q", "-uC", image], "0,16,83,*\n0,0,0\n0,0,0\n0,0,0\n")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(partitions(image), [(63, 16 * TRACK - 63, "83", True)])
        with open(image, "rb") as f:
            sector = f.read(512)
        self.assertEqual(sector[:440], code)
        self.assertEqual(sector[510:], b"\x55\xaa")

    def test_refused_input_writes_nothing(self):
        image = self.image(8)
        cases = [
            ("partition behind the disk", ["-q", "-uC", image], "0,2,83,*\n9,5,83,-\n"),
            ("sector units", ["-q", image], "0,2,83,*\n"),
            ("not a number", ["-q", "-uC", image], "0,two,83,*\n"),
            ("bad mark", ["-q", "-uC", image], "0,2,83,x\n"),
            ("two devices", ["-q", "-uC", image, image], "0,2,83,*\n"),
        ]
        for name, args, lines in cases:
            with self.subTest(name):
                run = run_front_end(args, lines)
                self.assertNotEqual(run.returncode, 0)
                self.assertTrue(run.stderr.startswith("sfdisk: "), run.stderr)
                self.assertEqual(partitions(image), [])

    def test_queries_pass_through(self):
        image = self.image(1023)
        run = run_front_end(["-g", image])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, f"{image}: 1023 cylinders, 255 heads, 63 sectors/track\n")

        # What reaches the real tool, for the forms the installer uses.
        recorder = os.path.join(self.dir, "recorder")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\necho "$*"\n')
        os.chmod(recorder, 0o755)
        cases = [(["-g"], "-g"), (["-g", "/dev/hda"], "-g /dev/hda"),
                 (["-d", "-uC", "/dev/hda"], "-d /dev/hda"), (["-d", "/dev/hda"], "-d /dev/hda")]
        for args, passed in cases:
            with self.subTest(args=args):
                run = run_front_end(args, real=recorder)
                self.assertEqual((run.returncode, run.stdout), (0, passed + "\n"))

    def test_the_boot_medium_is_left_out_of_the_disk_list(self):
        report = os.path.join(self.dir, "report")
        with open(report, "w") as f:
            f.write('#!/bin/sh\n[ "$*" = -g ] || exit 9\n'
                    'for d in sda sdb sdc; do echo "/dev/$d: 8 cylinders, 255 heads, '
                    '63 sectors/track"; done\n')
        os.chmod(report, 0o755)
        single = os.path.join(self.dir, "single")
        with open(single, "w") as f:
            f.write('#!/bin/sh\necho "/dev/sdb: 8 cylinders, 255 heads, 63 sectors/track"\n')
        os.chmod(single, 0o755)
        medium = os.path.join(self.dir, "boot-medium")
        cases = [("a disk in the middle", report, "sdb\n", ["sda", "sdc"]),
                 ("the first disk", report, "sda\n", ["sdb", "sdc"]),
                 ("no such disk", report, "sdd\n", ["sda", "sdb", "sdc"]),
                 ("a name that only begins like one", report, "sd\n", ["sda", "sdb", "sdc"]),
                 ("the medium is the only disk", single, "sdb\n", []),
                 ("no medium named", report, None, ["sda", "sdb", "sdc"])]
        for name, real, content, disks in cases:
            with self.subTest(name):
                if content is None:
                    if os.path.exists(medium):
                        os.unlink(medium)
                else:
                    with open(medium, "w") as f:
                        f.write(content)
                run = run_front_end(["-g"], real=real, boot_medium=medium)
                self.assertEqual(run.returncode, 0, run.stderr)
                listed = [line.split(":")[0] for line in run.stdout.splitlines() if line]
                self.assertEqual(listed, ["/dev/" + d for d in disks])


if __name__ == "__main__":
    unittest.main()
