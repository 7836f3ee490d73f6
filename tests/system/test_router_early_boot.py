"""The router's early start-up (its initramfs) when the root device is not
there at once: a root disk that appears only after the old wait of ten
seconds is mounted and the router reaches its login prompt with nobody at
the console; a root that never appears is reported and the machine reboots
by itself, unless a key asks for the repair shell.

The machines boot the router's own kernel and initramfs directly (taken from
its system package), so that the root disk can be plugged in late (a
virtio disk added through QEMU's monitor)."""

import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

import installcheck as ic
import routerlab as rl
from installcheck import vm
from diskboot import BOOT_TIMEOUT
from machine import QEMU

MiB = 1 << 20
WAITING = "initramfs: waiting for /dev/vda1"
GIVE_UP = "rebooting in 5 seconds; press a key for a shell for repairs"
# Longer than the ten seconds the start-up used to wait for the device node.
PLUG_DELAY = 15


def system_package(packages):
    return next(os.path.join(packages, name) for name in sorted(os.listdir(packages))
                if name.startswith("system-"))


def root_disk(path, packages, work):
    """A disk image holding the router's system package in partition 1 (ext3),
    as the installer lays out a small disk; the kernel and the initramfs are
    copied into WORK. Returns (kernel, initrd)."""
    vm.blank_disk(path, 64 * MiB)
    subprocess.run(["sfdisk", "-q", path], input="63,,83,*\n", text=True, check=True,
                   capture_output=True)
    mount_point = tempfile.mkdtemp(dir=work)
    with ic.media.partition_loop(path, 1, read_only=False) as device:
        subprocess.run(["mke2fs", "-q", "-t", "ext3", device], check=True,
                       stdin=subprocess.DEVNULL)
        subprocess.run(["mount", device, mount_point], check=True)
        try:
            for directory in ("proc", "orba", "var/pdb"):
                os.makedirs(os.path.join(mount_point, directory), exist_ok=True)
            subprocess.run([os.path.join(ic.BUILD_DIR, "opk"), "install",
                            system_package(packages), "--root", mount_point],
                           check=True, capture_output=True)
            with open(os.path.join(mount_point, "etc", "fstab"), "w") as handle:
                handle.write("/dev/vda1  /     ext3 defaults 1 1\n"
                             "none /proc proc defaults 0 0\n"
                             "none /dev/pts devpts gid=5,mode=620 0 0\n")
            open(os.path.join(mount_point, ".nofsck"), "w").close()
            kernel, initrd = os.path.join(work, "vmlinuz"), os.path.join(work, "initrd.img")
            for name, copy in (("vmlinuz", kernel), ("initrd.img", initrd)):
                with open(os.path.join(mount_point, "boot", name), "rb") as source, \
                        open(copy, "wb") as target:
                    target.write(source.read())
        finally:
            ic.media.unmount(mount_point)
    os.rmdir(mount_point)
    return kernel, initrd


class KernelBoot(rl.Router):
    """The router's kernel and initramfs started by QEMU, no disk at power-on,
    with a QMP socket to plug one in."""

    def __init__(self, kernel, initrd, append, qmp_path):
        super().__init__(None, extra_args=rl.LONE_CARD)
        self.kernel_image, self.initrd_image = kernel, initrd
        self.append, self.qmp_path = append, qmp_path

    def command(self):
        return [QEMU, "-accel", "tcg", "-nographic", "-no-reboot", "-m", str(self.memory_mb),
                "-kernel", self.kernel_image, "-initrd", self.initrd_image,
                "-append", self.append, "-serial", "stdio", "-monitor", "none",
                "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path] + self.extra_args

    def plug_disk(self, image):
        """Adds IMAGE as a virtio disk, as if it had only now come up."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(30)
            sock.connect(self.qmp_path)
            replies = sock.makefile("r")

            def call(command, **arguments):
                sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode())
                while True:
                    reply = json.loads(replies.readline())
                    if "return" in reply or "error" in reply:
                        if "error" in reply:
                            raise AssertionError("%s: %s" % (command, reply["error"]))
                        return reply["return"]

            json.loads(replies.readline())  # the greeting
            call("qmp_capabilities")
            call("blockdev-add", driver="raw", **{"node-name": "late"},
                 file={"driver": "file", "filename": os.path.abspath(image)})
            call("device_add", driver="virtio-blk-pci", drive="late", id="late-disk")


def append_line(root, wait=None):
    words = ["root=" + root, "ro", "console=ttyS0,115200", "quiet", "no_timer_check"]
    return " ".join(words + (["rootwait=%d" % wait] if wait is not None else []))


class EarlyBootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="early-boot-")
        cls.image = os.path.join(cls.work.name, "root.img")
        cls.kernel, cls.initrd = root_disk(cls.image, rl.router_packages(), cls.work.name)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def machine(self, name, append):
        return KernelBoot(self.kernel, self.initrd, append, os.path.join(self.work.name, name))

    def late_disk(self):
        with self.machine("late.qmp", append_line("/dev/vda1")) as router:
            router.expect(WAITING, timeout=BOOT_TIMEOUT)
            time.sleep(PLUG_DELAY)
            router.plug_disk(self.image)
            router.login()
            return router.run("cat /proc/cmdline; grep ' / ' /proc/mounts")[0], router.output

    def no_disk(self, press_key):
        with self.machine("none-%d.qmp" % press_key, append_line("/dev/vda1", wait=3)) as m:
            m.expect(GIVE_UP, timeout=BOOT_TIMEOUT)
            if not press_key:
                return m.wait(120), m.output
            m.send("x")
            m.expect("a shell for repairs follows", timeout=60)
            m.send("echo \"shell-$((6*7))\"\r")
            m.expect("shell-42", timeout=60)
            return None, m.output

    def test_root_device_late_and_missing(self):
        (facts, late_console), (code, gone_console), (_, shell_console) = ic.run_parallel(
            self.late_disk, lambda: self.no_disk(False), lambda: self.no_disk(True))

        # Plugged in late: the root is mounted and the router comes up by itself.
        self.assertIn(WAITING, late_console)
        self.assertNotIn("shell for repairs", late_console)
        self.assertRegex(facts, r"(?m)^/dev/vda1 / ext3 ")

        # Never there: the reason, then a reboot with no key pressed.
        self.assertEqual(code, 0)
        self.assertIn("initramfs: /dev/vda1 did not appear", gone_console)
        self.assertIn("initramfs: rebooting\r\n", gone_console)
        self.assertNotIn("a shell for repairs follows", gone_console)

        # A key within the few seconds opens the shell instead.
        self.assertIn("a shell for repairs follows", shell_console)
        self.assertNotIn("initramfs: rebooting\r\n", shell_console)


if __name__ == "__main__":
    unittest.main()
