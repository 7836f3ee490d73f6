"""Loop-device disks for the disk preparation tests, and the driver that runs
one disk step on them inside a private mount namespace.

    with LoopDisk(size, partitions=[(start, sectors), ...]) as disk:
        run = run_step("sequence", disk, cylinders, cylinder_bytes, "1")

The image file is sparse. The whole disk is one loop device; each partition
is a loop device of its own over the same file (offset and size limit in
sectors), since the host kernel does not read partition tables. Every loop
device is detached on every path, and the image removed.

run_step starts tests/tools/disk_driver in a new mount namespace in which a
fresh tmpfs on /dev/shm holds the nodes "/dev/shm/disk", "/dev/shm/disk1"
and "/dev/shm/disk2" (so the installer's "%s1" and "%s2" name the
partitions), /sbin/sfdisk is the classic front end (env/sfdisk-classic)
under busybox over the real util-linux tool, /sbin/mke2fs is e2fsprogs'
(or /bin/false, with failing_mke2fs), and /mnt is an empty tmpfs. The driver
lists and unmounts what the step left mounted; the rest ends with the
namespace.

tree_listing(root) describes a directory tree for comparisons; run as
"python3 loop_disk.py tree ROOT" it prints that description as JSON.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
DRIVER = os.path.join(BUILD_DIR, "disk_driver")
FRONT_END = os.path.join(SOURCE_DIR, "env", "sfdisk-classic")
BUSYBOX = shutil.which("busybox")
SECTOR = 512
TRACK = 255 * 63  # sectors per cylinder util-linux reports for a loop device
CYLINDER = TRACK * SECTOR
DEVICE = "/dev/shm/disk"


def missing_requirements():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("losetup", "unshare", "mke2fs", "e2fsck", "dumpe2fs", "debugfs", "sfdisk"):
        if not shutil.which(tool):
            return "needs " + tool
    if not BUSYBOX:
        return "needs busybox"
    if not os.path.exists(DRIVER):
        return "needs " + DRIVER
    return None


def layout(cylinders, cylinder_bytes=CYLINDER):
    """(start, sectors) of the partitions the installer's table gives a disk
    of this geometry through the classic front end: cylinder 0 starts at
    sector 63, and sizes are whole cylinders."""
    if cylinders <= 1023:
        return [(63, cylinders * TRACK - 63)]
    boot = (cylinder_bytes + 10485759) // cylinder_bytes
    return [(63, boot * TRACK - 63), (boot * TRACK, (cylinders - boot) * TRACK)]


def _losetup(*args):
    return subprocess.run(["losetup", "--show", "-f"] + list(args), check=True,
                          capture_output=True, text=True).stdout.strip()


class LoopDisk:
    """A sparse image of size bytes with a loop device for the whole disk and
    one for each (start, sectors) partition extent."""

    def __init__(self, size, partitions=()):
        self.dir = tempfile.mkdtemp(prefix="disk-loop-")
        self.image = os.path.join(self.dir, "image")
        self.loops = []
        try:
            with open(self.image, "wb") as f:
                f.truncate(size)
            self.device = self._attach()
            self.partitions = [self._attach("-o", str(start * SECTOR), "--sizelimit",
                                            str(sectors * SECTOR))
                               for start, sectors in partitions]
        except BaseException:
            self.close()
            raise

    def _attach(self, *args):
        loop = _losetup(*args, self.image)
        self.loops.append(loop)
        return loop

    def close(self):
        for loop in reversed(self.loops):
            subprocess.run(["losetup", "-d", loop], capture_output=True)
        self.loops = []
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def partition(self, number):
        return self.partitions[number - 1]

    def write(self, offset, data):
        with open(self.image, "r+b") as f:
            f.seek(offset)
            f.write(data)

    def read(self, offset, length):
        with open(self.image, "rb") as f:
            f.seek(offset)
            return f.read(length)

    def table(self):
        """(start, sectors, type, bootable) of each entry of the table."""
        dump = subprocess.run(["sfdisk", "--json", self.image], capture_output=True, text=True)
        if dump.returncode != 0:
            return []
        return [(p["start"], p["size"], p["type"], bool(p.get("bootable")))
                for p in json.loads(dump.stdout)["partitiontable"]["partitions"]]


class StepRun:
    def __init__(self, completed, log):
        self.returncode = completed.returncode
        self.stderr = completed.stderr
        self.log = log
        lines = completed.stdout.splitlines(keepends=True)
        # The installer's own output comes before the driver's lines.
        driver = [i for i, line in enumerate(lines) if line.startswith("result ")]
        cut = driver[-1] if driver else len(lines)
        # A long step prints one dot a second after its text.
        self.output = re.sub(r"\.\.\.\.*\n", "...\n", "".join(lines[:cut]))
        self.result = None
        self.written_back = None  # the sequence step's configuration_written_back
        self.mounts = []
        for line in lines[cut:]:
            words = line.split()
            if words[0] == "result":
                self.result = words[1] == "1"
            elif words[:2] == ["written", "back"]:
                self.written_back = words[2] == "1"
            elif words[0] == "mounted":
                self.mounts.append((words[1], words[2], words[3]))

    def describe(self):
        return f"status {self.returncode}\nstderr:\n{self.stderr}\ntool log:\n{self.log}"


def _node(name, device):
    rdev = os.stat(device).st_rdev
    return f"mknod {name} b {os.major(rdev)} {os.minor(rdev)}\n"


def run_step(step, disk, cylinders, cylinder_bytes, *args, partitions=None,
             failing_mke2fs=False):
    """Runs disk_driver STEP on "/dev/shm/disk" in a new mount namespace.
    partitions: the partition numbers that get a node (default: every
    partition loop of the disk)."""
    numbers = partitions if partitions is not None else range(1, len(disk.partitions) + 1)
    log = os.path.join(disk.dir, "tools.log")
    script = ("set -e\nmount -t tmpfs -o mode=755 disk-test /dev/shm\n"
              "mount -t tmpfs -o mode=755 disk-test /mnt\n")
    script += _node(DEVICE, disk.device)
    for number in numbers:
        script += _node(f"{DEVICE}{number}", disk.partition(number))
    script += f"""cp "$(readlink -f /sbin/sfdisk)" /dev/shm/sfdisk.real
{{ echo '#!{BUSYBOX} sh'; tail -n +2 '{FRONT_END}'; }} >/dev/shm/sfdisk
chmod 755 /dev/shm/sfdisk
mount --bind /dev/shm/sfdisk /sbin/sfdisk
"""
    if failing_mke2fs:
        script += "mount --bind /bin/false /sbin/mke2fs\n"
    # The installer's log_path holds 31 characters: the log pipe is bound to
    # a short path.
    script += f"""touch /dev/shm/log
mount --bind '{log}' /dev/shm/log
export SFDISK_REAL=/dev/shm/sfdisk.real DISK_DRIVER_LOG=/dev/shm/log
exec "$@"
"""
    command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", DRIVER,
               step, DEVICE, str(cylinders), str(cylinder_bytes)] + [str(a) for a in args]
    with LogPipe(log) as pipe:
        completed = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=300)
    return StepRun(completed, pipe.text)


class LogPipe:
    """A named pipe at path that collects what every tool writes into it, in
    order: each tool opens the installer's log anew and writes from its
    start, which in a regular file would overwrite the tool before."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        # Open for reading and writing: never blocks, and never sees an end.
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.chunks = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._collect)
        self.thread.start()

    def _read(self):
        try:
            data = os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return False
        self.chunks.append(data)
        return True

    def _collect(self):
        while not self.done.is_set():
            if select.select([self.fd], [], [], 0.1)[0]:
                self._read()
        while self._read():
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        os.close(self.fd)
        os.unlink(self.path)
        self.text = b"".join(self.chunks).decode(errors="replace")


def in_namespace(script, *args):
    """Runs a shell script in a new private mount namespace."""
    return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-ec", script,
                           "sh"] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=300)


def read_tree(device, path):
    """tree_listing of path inside the file system on device (mounted
    read-only in a namespace of its own); None when path is missing."""
    run = in_namespace('mount -t tmpfs disk-test /mnt; mount -o ro "$1" /mnt; [ -e "/mnt$2" ] || exit 3; '
                       'python3 "$3" tree "/mnt$2"',
                       device, path, os.path.abspath(__file__))
    if run.returncode == 3:
        return None
    if run.returncode != 0:
        raise AssertionError(f"reading {path} on {device}: {run.stderr}")
    return json.loads(run.stdout)


def read_file(device, path):
    """Contents of path in the file system on device, without mounting it."""
    run = subprocess.run(["debugfs", "-R", f"cat {path}", device], capture_output=True)
    return run.stdout


def superblock(device):
    """The dumpe2fs header fields of the file system on device."""
    run = subprocess.run(["dumpe2fs", "-h", device], capture_output=True, text=True)
    fields = {}
    for line in run.stdout.splitlines():
        name, colon, value = line.partition(":")
        if colon:
            fields[name.strip()] = value.strip()
    return fields


def fsck(device):
    """(status, output) of a forced read-only check."""
    run = subprocess.run(["e2fsck", "-fn", device], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def run_cases(test, cases, workers=4):
    """Runs the (name, function) cases side by side; each one's failure is
    reported as a subtest of test."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [(name, pool.submit(function)) for name, function in cases]
        for name, future in futures:
            with test.subTest(name):
                future.result()


def tree_listing(root):
    """{relative path: [type, mode, uid, gid, size, atime, mtime, digest]} of
    every entry below root (root itself as "."); status taken before any
    contents are read."""
    entries = {}
    files = []
    for directory, names, filenames in os.walk(root):
        if directory == root:
            entries["."] = os.lstat(root)
        for name in names + filenames:
            path = os.path.join(directory, name)
            entries[os.path.relpath(path, root)] = os.lstat(path)
    listing = {}
    for name, st in entries.items():
        kind = ("dir" if stat.S_ISDIR(st.st_mode) else
                "file" if stat.S_ISREG(st.st_mode) else "other")
        listing[name] = [kind, st.st_mode, st.st_uid, st.st_gid,
                         st.st_size if kind == "file" else 0, int(st.st_atime), int(st.st_mtime)]
        if kind == "file":
            files.append(name)
    for name in files:
        digest = hashlib.sha256()
        with open(os.path.join(root, name), "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
        listing[name].append(digest.hexdigest())
    return listing


if __name__ == "__main__" and sys.argv[1:2] == ["tree"]:
    json.dump(tree_listing(sys.argv[2]), sys.stdout)
