"""Shared pieces of the installation runs in the virtual machine: the built
environment, console transcripts, and checks of the disk an installation
leaves behind (read on the host, from the image file)."""

import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.environ.get("SOURCE_DIR",
                                            os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "env"))

import initramfs  # noqa: E402
import media  # noqa: E402
import testpackages  # noqa: E402
import vm  # noqa: E402

DEVICE = "/dev/sda"  # QEMU's first IDE disk, as the guest names it
TRACK_SECTORS = 63
CYLINDER_SECTORS = 255 * TRACK_SECTORS
CYLINDER_BYTES = CYLINDER_SECTORS * 512
BOOT_CODE_SIZE = 184

_ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[A-Za-z])")


def plain(text):
    """Console text without escape sequences and carriage returns."""
    return _ESCAPE.sub("", text).replace("\r", "")


def screen(text, rows=25, columns=80):
    """The rows of an ANSI text screen after TEXT was written to it (the
    subset the installer's console output uses)."""
    grid = [[" "] * columns for _ in range(rows)]
    row = column = 0
    at = 0
    control = re.compile(r"\x1b\[([0-9;?]*)([A-Za-z])|\x1bc")
    while at < len(text):
        found = control.match(text, at)
        if found:
            at = found.end()
            if found.group(0) == "\x1bc":
                grid = [[" "] * columns for _ in range(rows)]
                row = column = 0
                continue
            params, final = found.group(1), found.group(2)
            numbers = [int(p) if p.isdigit() else 0 for p in params.split(";")]
            if final == "H":
                row = max(numbers[0], 1) - 1
                column = max(numbers[1] if len(numbers) > 1 else 1, 1) - 1
            elif final == "J" and numbers[0] == 2:
                grid = [[" "] * columns for _ in range(rows)]
            elif final == "K":
                start = 0 if numbers[0] == 2 else column
                grid[row][start:] = [" "] * (columns - start)
            continue
        char = text[at]
        at += 1
        if char == "\r":
            column = 0
        elif char == "\n":
            row += 1
        elif char >= " ":
            if column >= columns:
                column = 0
                row += 1
            if row >= rows:
                grid = grid[1:] + [[" "] * columns]
                row = rows - 1
            grid[row][column] = char
            column += 1
        if row >= rows:
            grid = grid[1:] + [[" "] * columns]
            row = rows - 1
    return ["".join(line).rstrip() for line in grid]


def lines_between(output, first, last):
    """The plain lines from the text FIRST to the end of the line holding
    LAST. (What stands before FIRST on its line, such as the firmware's
    last words on a busy machine, is left out.)"""
    text = plain(output)
    lines = text[text.index(first):].split("\n")
    end = next(i for i, line in enumerate(lines) if last in line)
    return lines[:end + 1]


def dots(text):
    """A pattern for TEXT followed by any number of progress dots."""
    return re.compile(re.escape(text) + r"\.*")


def assert_lines(test, actual, expected):
    """Each line of ACTUAL equals its string or fully matches its pattern."""
    def show(item):
        return item.pattern if isinstance(item, re.Pattern) else item

    def fits(line, item):
        return item.fullmatch(line) if isinstance(item, re.Pattern) else line == item

    message = "\nexpected:\n  %s\nactual:\n  %s" % ("\n  ".join(map(show, expected)),
                                                     "\n  ".join(actual))
    test.assertEqual(len(actual), len(expected), message)
    for number, (line, item) in enumerate(zip(actual, expected)):
        test.assertTrue(fits(line, item), "line %d: %r%s" % (number, line, message))


def missing_module_lines(env):
    """The "file not found" lines of the listed modules this kernel lacks."""
    return ["ERROR: could not load module %s: file not found" % path
            for path in initramfs.listed_modules()
            if not os.path.exists(env.kernel_tree.module_path(path))]


def disk_search_lines():
    return ["", dots("Looking for harddrives..."), "", "Found harddrive as SATA 1"]


def boot_code_block():
    """The installer's 184 bytes of sector-0 boot code, from the build."""
    return subprocess.run([os.path.join(BUILD_DIR, "bootcode_block")], check=True,
                          capture_output=True).stdout


def run_parallel(*jobs):
    """Runs the callables side by side; their results, in order (raises the first error)."""
    workers = max(2, min(len(jobs), len(os.sched_getaffinity(0)) // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = [pool.submit(job) for job in jobs]
        return [future.result() for future in futures]


def read_sector0(img):
    with open(img, "rb") as handle:
        return handle.read(512)


def digest_after_sector0(img):
    """SHA-256 of everything behind sector 0."""
    digest = hashlib.sha256()
    with open(img, "rb") as handle:
        handle.seek(512)
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def file_digest(img):
    digest = hashlib.sha256()
    with open(img, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def layout_of(size_bytes):
    """(cylinders, boot_partition, journal) of a disk image of that size."""
    cylinders = size_bytes // CYLINDER_BYTES
    return cylinders, cylinders > 1023, size_bytes > 41943040


def expected_table(cylinders, boot_partition):
    if boot_partition:
        return [(TRACK_SECTORS, 2 * CYLINDER_SECTORS - TRACK_SECTORS, 0x83, True),
                (2 * CYLINDER_SECTORS, (cylinders - 2) * CYLINDER_SECTORS, 0x83, False)]
    return [(TRACK_SECTORS, cylinders * CYLINDER_SECTORS - TRACK_SECTORS, 0x83, True)]


def expected_lilo_conf(boot_partition):
    return ("boot=%s1\nmap=/boot/map\ninstall=/boot/boot.b\nlba32\nimage=/boot/vmlinuz\n"
            "  label=System\n  root=%s%d\n  read-only\n"
            % (DEVICE, DEVICE, 2 if boot_partition else 1)).encode()


def expected_fstab(boot_partition, journal):
    kind = "ext3" if journal else "ext2"
    if boot_partition:
        text = "%s2  /     %s defaults 1 1\n%s1  /boot ext2 defaults 1 2\n" % (DEVICE, kind,
                                                                              DEVICE)
    else:
        text = "%s1  /     %s defaults 1 1\n" % (DEVICE, kind)
    return (text + "none /proc proc defaults 0 0\n"
            "none /dev/pts devpts gid=5,mode=620 0 0\n").encode()


def has_journal(img, index):
    with media.partition_loop(img, index) as device:
        out = subprocess.run(["dumpe2fs", "-h", device], capture_output=True, text=True)
    features = re.search(r"Filesystem features:(.*)", out.stdout)
    if not features:
        raise AssertionError("dumpe2fs gave no features:\n%s%s" % (out.stdout, out.stderr))
    return "has_journal" in features.group(1).split()


def read_file(path):
    with open(path, "rb") as handle:
        return handle.read()


def build_package(tree, package, name, members):
    """Builds PACKAGE (name-1.0) with opk from a new TREE holding MEMBERS,
    {path: bytes}, and its PKGINFO; returns PACKAGE."""
    for path, content in members.items():
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "wb") as handle:
            handle.write(content)
    with open(os.path.join(tree, "PKGINFO"), "w") as handle:
        handle.write("name: %s\nversion: 1.0\n" % name)
    subprocess.run([os.path.join(BUILD_DIR, "opk"), "build", tree, package], check=True, capture_output=True)
    return package


def installed_packages(root):
    """Names recorded under var/pdb of the mounted new root."""
    pdb = os.path.join(root, "var", "pdb")
    return sorted(name for name in os.listdir(pdb) if os.path.isdir(os.path.join(pdb, name)))


def check_packages(test, root, names):
    """NAMES (and no other test package) are installed, payloads intact."""
    test.assertEqual(installed_packages(root), sorted(names))
    for name in vm.TEST_PACKAGES:
        payload = os.path.join(root, testpackages.payload_path(name))
        if name not in names:
            test.assertFalse(os.path.exists(payload), name)
        elif testpackages.PAYLOAD_MIB.get(name):
            test.assertEqual(hashlib.sha256(read_file(payload)).digest(),
                             hashlib.sha256(testpackages.payload(name)).digest(), name)
    if "system" in names:
        for program in testpackages.SYSTEM_PROGRAMS:
            test.assertTrue(os.access(os.path.join(root, program), os.X_OK), program)


def check_installed_disk(test, img, packages, marker=None, script=None, boot_code=None,
                         inspect=None):
    """The disk left by a finished installation: table, file systems, the
    written configuration, base directories, packages, the mode's marker
    (CDINSTALL) or script (autorun.scr), sector 0's code when given (bytes
    from 0 on), and INSPECT(root) on the mounted root when given."""
    cylinders, boot_partition, journal = layout_of(os.path.getsize(img))
    test.assertEqual(vm.partition_table(img), expected_table(cylinders, boot_partition))
    partitions = [1, 2] if boot_partition else [1]
    for index in partitions:
        rc, out = vm.fsck(img, index)
        test.assertEqual(rc, 0, "partition %d:\n%s" % (index, out))
    root_index = partitions[-1]
    test.assertEqual(has_journal(img, root_index), journal)
    if boot_partition:
        test.assertFalse(has_journal(img, 1), "/boot is ext2")
        with vm.mounted(img, 1) as boot:
            test.assertTrue(os.path.isfile(os.path.join(boot, "boot.sect")),
                            "the system's /boot files are on partition 1")

    sector = read_sector0(img)
    test.assertEqual(sector[510:], b"\x55\xaa")
    if boot_code is not None:
        test.assertEqual(sector[:len(boot_code)], boot_code)

    with vm.mounted(img, root_index) as root:
        test.assertEqual(read_file(os.path.join(root, "etc/lilo.conf")),
                         expected_lilo_conf(boot_partition))
        test.assertEqual(read_file(os.path.join(root, "etc/fstab")),
                         expected_fstab(boot_partition, journal))
        test.assertEqual(os.path.exists(os.path.join(root, ".nofsck")), journal)
        for directory in ("proc", "orba", "orba/etc", "var", "var/pdb"):
            test.assertTrue(os.path.isdir(os.path.join(root, directory)), directory)
        check_packages(test, root, packages)
        cdinstall = os.path.join(root, "CDINSTALL")
        if marker:
            status = os.stat(cdinstall)
            test.assertEqual((status.st_size, status.st_mode & 0o777), (0, 0o600))
        else:
            test.assertFalse(os.path.exists(cdinstall))
        autorun = os.path.join(root, "autorun.scr")
        if script is None:
            test.assertFalse(os.path.exists(autorun))
        else:
            test.assertEqual(read_file(autorun), script)
        if inspect:
            inspect(root)


def check_boots(test, img):
    """The installed disk boots by the BIOS into partition 1's boot sector."""
    test.assertIn(vm.BOOT_TEXT, vm.boot_disk(img))


def menu_screen(output, before, after):
    """The text screen the package menu left, from the raw output between
    the end of BEFORE and the start of AFTER (both texts printed around it)."""
    start = output.index(before) + len(before)
    return screen(output[start:output.index(after, start)])


def item_rows(names, selected):
    """Rows 7 on of the menu as NAMES (display order) with SELECTED marked."""
    per_column = (len(names) + 2) // 3
    rows = [""] * per_column
    for index, name in enumerate(names):
        row = index % per_column
        # The terminal takes column 0 as column 1.
        rows[row] = rows[row].ljust(max(26 * (index // per_column), 1) - 1)
        rows[row] += "  [%s] %s" % ("X" if name in selected else " ", name)
    return rows


def install_order_ok(names):
    """Whether every test package in NAMES comes after those it depends on."""
    for at, name in enumerate(names):
        for dependency in vm.TEST_PACKAGES[name]["depends"]:
            if dependency not in names[:at]:
                return False
    return True


def dependency_closed(names):
    """Whether every dependency of the test packages NAMES is among them."""
    return all(dep in names for name in names for dep in vm.TEST_PACKAGES[name]["depends"])


def make_old_system(img, size_bytes, store_tree, other_files):
    """A disk holding an earlier installation: the single-partition table,
    an ext3 root (made from a host tree, owners and times kept) with the
    configuration store STORE_TREE(dir) under orba/store and OTHER_FILES
    {path: bytes}, and foreign boot code in sector 0."""
    vm.blank_disk(img, size_bytes)
    cylinders = size_bytes // CYLINDER_BYTES
    layout = "start=%d, size=%d, type=83, bootable\n" % (
        TRACK_SECTORS, cylinders * CYLINDER_SECTORS - TRACK_SECTORS)
    subprocess.run(["sfdisk", "-q", img], input=layout, text=True, check=True,
                   capture_output=True)
    tree = tempfile.mkdtemp(prefix="old-system-")
    for path, content in other_files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "wb") as handle:
            handle.write(content)
    os.makedirs(os.path.join(tree, "orba"))
    store_tree(os.path.join(tree, "orba", "store"))
    blocks = (cylinders * CYLINDER_SECTORS - TRACK_SECTORS) // 2
    try:
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext3", "-b", "1024",
                        "-E", "offset=%d" % (TRACK_SECTORS * 512), "-d", tree, img,
                        str(blocks)], check=True, capture_output=True)
    finally:
        shutil.rmtree(tree)
    with open(img, "r+b") as handle:
        handle.write(bytes((i * 7 + 3) % 251 + 1 for i in range(440)))


def tree_records(top):
    """{relative path: (type and mode, uid, gid, size, atime, mtime, content)}
    of everything under TOP (TOP itself as ".")."""
    records = {}
    for directory, dirs, files in os.walk(top):
        for name in ["."] + dirs + files:
            path = os.path.normpath(os.path.join(directory, name))
            status = os.lstat(path)
            content = read_file(path) if os.path.isfile(path) and not os.path.islink(path) else None
            if os.path.islink(path):
                content = os.readlink(path)
            records[os.path.relpath(path, top)] = (
                status.st_mode, status.st_uid, status.st_gid,
                status.st_size if content is not None else None,
                int(status.st_atime), int(status.st_mtime), content)
    return records


class MachineRuns(unittest.TestCase):
    """Runs every scenario_NAME class method side by side in setUpClass (after
    prepare()); the tests read their results with run_of(NAME), which raises
    what the scenario raised."""

    @classmethod
    def prepare(cls):
        """Shared fixtures, made before the scenarios run."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=cls.__name__ + "-", dir=BUILD_DIR)
        cls.prepare()
        names = [name for name in dir(cls) if name.startswith("scenario_")]

        def capture(scenario):
            def job():
                try:
                    return scenario(), None
                except Exception as error:  # reported by the test that reads the run
                    return None, error
            return job

        outcomes = run_parallel(*[capture(getattr(cls, name)) for name in names])
        cls.runs = dict(zip((name[len("scenario_"):] for name in names), outcomes))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def run_of(self, name):
        result, error = self.runs[name]
        if error is not None:
            raise error
        return result
