"""Media for the virtual machine, and checks of the disks it leaves (see vm.py)."""

import json
import os
import re
import socket
import subprocess
import tempfile
import time
from contextlib import contextmanager

from machine import QEMU

FLOPPY_BYTES = 1474560


def _run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, capture_output=True, **kwargs)


def _materialise(value, directory, name):
    """A host path for VALUE (a path, or bytes written to DIRECTORY/NAME)."""
    if isinstance(value, (bytes, bytearray)):
        path = os.path.join(directory, os.path.basename(name))
        with open(path, "wb") as handle:
            handle.write(value)
        return path
    return os.path.abspath(value)


def blank_disk(img_path, size_bytes):
    """A sparse image of SIZE_BYTES zero bytes (replacing any old file)."""
    with open(img_path, "wb") as handle:
        handle.truncate(size_bytes)
    return img_path


def make_cd(iso_path, package_dir, extra_files=None):
    """A Rock Ridge CD image of PACKAGE_DIR's files plus {name: path | bytes}."""
    with tempfile.TemporaryDirectory() as temp:
        grafts = []
        for index, (name, value) in enumerate(sorted((extra_files or {}).items())):
            sub = os.path.join(temp, str(index))
            os.mkdir(sub)
            grafts.append("/%s=%s" % (name.strip("/"), _materialise(value, sub, name)))
        _run(["xorriso", "-as", "mkisofs", "-r", "-quiet", "-o", iso_path, "-graft-points",
              "/=" + os.path.abspath(package_dir)] + grafts)
    return iso_path


def iso_file_sector(iso_path, name):
    """The first 512-byte sector of /NAME inside the CD image."""
    out = _run(["xorriso", "-indev", iso_path, "-find", "/" + name.strip("/"),
                "-exec", "report_lba"], text=True).stdout
    match = re.search(r"File data lba:\s*\d+\s*,\s*(\d+)", out)
    if not match:
        raise ValueError("no data of %s on %s:\n%s" % (name, iso_path, out))
    return int(match.group(1)) * 4


def read_error_rules(sector, count=1):
    """blkdebug rules that fail every read of SECTOR .. SECTOR+COUNT-1 with EIO."""
    return "".join('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "%d"\n\n'
                   % s for s in range(sector, sector + count))


def _mtools_env():
    env = dict(os.environ)
    env["MTOOLS_SKIP_CHECK"] = "1"
    return env


def _vfat_image(img_path, size_bytes, files, label=None):
    blank_disk(img_path, size_bytes)
    cmd = ["mkfs.vfat"] + (["-n", label] if label else []) + [img_path]
    _run(cmd)
    with tempfile.TemporaryDirectory() as temp:
        for index, (name, value) in enumerate(sorted(files.items())):
            sub = os.path.join(temp, str(index))
            os.mkdir(sub)
            _run(["mcopy", "-o", "-i", img_path, _materialise(value, sub, name),
                  "::" + name.strip("/")], env=_mtools_env())
    return img_path


def make_staging_disk(img_path, files, size_bytes=64 << 20):
    """A disk image formatted vfat from its first sector, holding {name: path | bytes}."""
    return _vfat_image(img_path, size_bytes, files)


def make_floppy(img_path, label_text=None):
    """A 1.44 MB vfat floppy, with label.txt holding LABEL_TEXT when given."""
    files = {}
    if label_text is not None:
        files["label.txt"] = label_text.encode() if isinstance(label_text, str) else label_text
    return _vfat_image(img_path, FLOPPY_BYTES, files)


def partition_table(img):
    """[(start_sector, sectors, type, bootable)] of the image's DOS table."""
    out = subprocess.run(["sfdisk", "--json", img], capture_output=True, text=True)
    if out.returncode != 0:
        return []
    table = json.loads(out.stdout).get("partitiontable", {})
    return [(p["start"], p["size"], int(p["type"], 16), bool(p.get("bootable", False)))
            for p in table.get("partitions", [])]


@contextmanager
def partition_loop(img, index, read_only=True):
    """A loop device over partition INDEX (1-based) of the image; detached after."""
    table = partition_table(img)
    if not 1 <= index <= len(table):
        raise ValueError("%s has no partition %d (table %r)" % (img, index, table))
    start, sectors = table[index - 1][:2]
    cmd = ["losetup", "--find", "--show", "--offset", str(start * 512),
           "--sizelimit", str(sectors * 512)] + (["--read-only"] if read_only else []) + [img]
    device = _run(cmd, text=True).stdout.strip()
    try:
        yield device
    finally:
        subprocess.run(["losetup", "-d", device], capture_output=True)


def fsck(img, index):
    """(exit code, output) of e2fsck -fn on partition INDEX of the image."""
    with partition_loop(img, index) as device:
        out = subprocess.run(["e2fsck", "-fn", device], capture_output=True, text=True)
    return out.returncode, out.stdout + out.stderr


@contextmanager
def mounted(img, index):
    """Partition INDEX of the image mounted read-only in a temporary directory."""
    with partition_loop(img, index) as device:
        root = tempfile.mkdtemp(prefix="quorvale-mnt-")
        try:
            _run(["mount", "-o", "ro", device, root])
            try:
                yield root
            finally:
                unmount(root)
        finally:
            os.rmdir(root)


def unmount(root):
    """Unmounts ROOT; a mount that stays busy for a moment (a process of a
    parallel test passing through it) is tried again, then detached lazily."""
    for _ in range(20):
        if subprocess.run(["umount", root], capture_output=True).returncode == 0:
            return
        time.sleep(0.25)
    subprocess.run(["umount", "-l", root], capture_output=True)


def _boot_command(img, port_file, monitor=None):
    cmd = [QEMU, "-accel", "tcg", "-display", "none", "-no-reboot", "-m", "32",
           "-drive", "file=%s,format=raw,if=ide,index=0" % os.path.abspath(img),
           "-boot", "c", "-nic", "none", "-serial", "none",
           "-debugcon", "file:" + port_file,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    cmd += ["-monitor", "unix:%s,server,nowait" % monitor if monitor else "none"]
    return cmd


def _read_text(path):
    with open(path, "rb") as handle:
        return handle.read().decode("latin-1")


def boot_disk(img, timeout=60):
    """Boots IMG by the BIOS alone; the text its boot code wrote to port 0xE9."""
    with tempfile.TemporaryDirectory() as temp:
        port_file = os.path.join(temp, "port")
        process = subprocess.Popen(_boot_command(img, port_file), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        return _read_text(port_file) if os.path.exists(port_file) else ""


def _monitor(path, command):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(path)
        sock.settimeout(5)
        sock.sendall(command.encode() + b"\n")
        time.sleep(0.5)
        sock.sendall(b"quit\n")
        try:
            while sock.recv(4096):
                pass
        except OSError:
            pass


def boot_disk_screen(img, seconds=15):
    """Boots IMG for SECONDS; (port 0xE9 text, the 80x25 text screen)."""
    with tempfile.TemporaryDirectory() as temp:
        port_file = os.path.join(temp, "port")
        monitor = os.path.join(temp, "monitor")
        screen_file = os.path.join(temp, "screen")
        # Without the exit device the machine keeps running, so the screen can be read.
        cmd = [c for c in _boot_command(img, port_file, monitor)]
        at = cmd.index("isa-debug-exit,iobase=0xf4,iosize=0x04")
        del cmd[at - 1:at + 1]
        process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(seconds)
            if process.poll() is None:
                _monitor(monitor, 'pmemsave 0xb8000 4000 "%s"' % screen_file)
            process.wait(10)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        screen = ""
        if os.path.exists(screen_file):
            with open(screen_file, "rb") as handle:
                chars = handle.read()[0::2].decode("cp437")
            screen = "\n".join(chars[i:i + 80].rstrip() for i in range(0, 2000, 80))
        port = _read_text(port_file) if os.path.exists(port_file) else ""
        return port, screen.rstrip("\n")


__all__ = ["blank_disk", "make_cd", "iso_file_sector", "read_error_rules", "make_staging_disk",
           "make_floppy", "partition_table", "fsck", "mounted", "boot_disk", "boot_disk_screen"]
