"""The installation environment and the virtual machine that runs the installer.

Import it with the env folder on sys.path (``sys.path.insert(0, SOURCE_DIR + "/env")``).

    env = vm.environment(build_dir, tty0=True, preload_listed=False,
                         module_overrides=None, extra_files=None)
        Builds (once, cached, safe against parallel callers) Debian's current
        kernel (cached outside the tree, keyed by version) and an initramfs in
        build_dir/env: build_dir/installer as /sbin/init, busybox, /init, the
        static /dev (console, null, tty0 unless tty0=False, tty9, ttyS0, sda,
        sda1, sda2, sdb, fd0, hdc = block 11:0, the CD), /sbin/sfdisk (the
        classic front end) over /sbin/sfdisk.real, /sbin/mke2fs, /TYPE holding
        "cdrom", and /lib/modules/<release>/ with the installer's listed module
        files that this kernel has, plus what /init loads first (the CD, file
        system, network card and floppy drivers, and the prerequisites of the
        listed modules with what those need in turn: libahci brings libata and
        scsi_mod in early, so the installer's own loads of those two are
        refused silently). Rebuilt when the installer or the front end changes.
        Variants for tests:
          preload_listed=True   /init loads the installer's listed modules too
          module_overrides      {path relative to the release directory:
                                 None (file left out) | bytes | host path}
          extra_files           {guest path: bytes | host path}
          init_program          host program run as /sbin/init in place of
                                the installer (environment checks); it must be
                                static, like build_dir/guest_module_probe
          type_text             /TYPE's line ("cdrom"; None: no /TYPE)
          keys_dir              its *.pub files become /etc/opk/keys/
        Result: .kernel (image path), .initrd (archive path), .release.
        env.module_dir is "/lib/modules/<release>" in the guest.

    pkgdir = vm.test_packages(build_dir)
        Directory of test packages (.opk, made with build_dir/opk), cached in
        build_dir/test-packages: "system" (bash, fsck, busybox and an
        /etc/rc.d/rc.postinstall that writes a test boot sector into partition 1;
        booted, that sector writes vm.BOOT_TEXT to port 0xE9), "ppp", "dhcp" and
        more with dependencies (a chain and a diamond), over 50 MB in all.
        vm.TEST_PACKAGES describes them: {name: {"depends": [...], ...}}.

    vm.make_cd(iso_path, package_dir, extra_files={})   Rock Ridge ISO 9660 image
        holding every file of package_dir, plus {name on the CD: path | bytes}.
    vm.iso_file_sector(iso_path, name)   first 512-byte sector of /name on the CD
    vm.read_error_rules(sector, count=1) blkdebug rules: reads of those sectors fail (EIO)
    vm.make_staging_disk(img_path, files={name: path | bytes}, size_bytes=64 MiB)
        vfat over the whole image (no partition table).
    vm.make_floppy(img_path, label_text=None)   1.44 MB vfat floppy, with
        label.txt when label_text is given.
    vm.blank_disk(img_path, size_bytes)   sparse zero-filled image

    m = vm.Machine(env, disk=None, cdrom=None, floppy=None, extra_disks=(),
                   blkdebug=None, net=None, net_namespace=None, memory_mb=256,
                   interactive=False, mode="cdrom", installer_args=(), kernel_args="")
        disk: first IDE disk, the guest's /dev/sda ("SATA 1"); extra_disks
        follow as /dev/sdb, ...; cdrom: secondary master, the guest's sr0 =
        /dev/hdc; floppy: /dev/fd0.
        blkdebug: {"disk" | "cdrom": rules text} (see read_error_rules).
        net: (tap_name, mac) adds an e1000 card on an existing tap; with
        net_namespace QEMU runs through `ip netns exec`.
        mode: written to /TYPE by /init ("cdrom", "net", anything; None: no
        /TYPE); installer_args: extra arguments, e.g. ["-hdd-install"].
        kernel_args: appended to the kernel command line (default quiet,
        loglevel=3; give "loglevel=7" to see the kernel's driver messages).
        interactive=True: serial console on this terminal (QEMU's stdio);
        otherwise on pipes that the test drives with expect/send.
        monitor=True (not interactive): QEMU's monitor on a socket, for
        m.monitor_command.
        boot: None hands QEMU the kernel and the initramfs (-kernel); otherwise
        the firmware boots a medium: "cdrom" (the cdrom image), "disk" (the
        first disk), "stick" (the stick image) or "network" (PXE over tftp);
        mode and installer_args are then the medium's own.
        stick: an image attached read-only as a USB mass-storage device on
        usb_controller ("qemu-xhci" or "usb-ehci").
        tftp: a directory that QEMU's own DHCP and TFTP server offers, with
        pxelinux.0 as the boot file, on an e1000 card; net_dump: a pcap file
        of that card's traffic.
    m.start()
    m.expect(text_or_compiled_regex, timeout=60) -> all output so far (str);
        searches from the end of the previous match; raises
        vm.ExpectTimeout (message holds the whole output) on timeout or when
        the machine ends first. m.match is the last re.Match (regex only).
    m.send(b"keys")            types into the serial line
    m.output                   all serial output so far (str, escapes kept);
                               m.raw_output the bytes
    m.monitor_command("eject -f ide1-cd0", timeout=10) -> the monitor's reply
                               text (the CD drive is ide1-cd0, the disk ide0-hd0)
    m.wait(timeout=None) -> exit code of QEMU (0 after the guest rebooted)
    m.kill()                   ends QEMU (also on leaving a `with` block)

    text = vm.boot_disk(img, timeout=60)
        Boots the installed disk by the BIOS alone; returns what port 0xE9
        received. QEMU ends early when the guest writes to port 0xF4.
    port_text, screen = vm.boot_disk_screen(img, seconds=15)
        Runs the boot for that long, then also returns the text screen (80x25
        characters read from 0xB8000, lines joined with newlines).
    vm.partition_table(img) -> [(start_sector, sectors, type, bootable)]
    vm.fsck(img, index) -> (rc, output)   e2fsck -fn on partition index (1-based)
    with vm.mounted(img, index) as root: ...   read-only mount of that partition
"""

import hashlib
import os
import re
import sys
import tempfile

ENV_DIR = os.path.dirname(os.path.abspath(__file__))
if ENV_DIR not in sys.path:
    sys.path.insert(0, ENV_DIR)

import cpio  # noqa: E402
import initramfs  # noqa: E402
from kernel import file_lock, kernel as _kernel  # noqa: E402
from machine import ExpectTimeout, Machine  # noqa: E402,F401
from media import (blank_disk, boot_disk, boot_disk_screen, fsck, iso_file_sector,  # noqa: E402,F401
                   make_cd, make_floppy, make_staging_disk, mounted, partition_table,
                   read_error_rules)
from testpackages import BOOT_TEXT, TEST_PACKAGES, test_packages  # noqa: E402,F401

# Bumped when the archive's layout changes, so old cached archives are rebuilt.
LAYOUT_VERSION = "1"


class Environment:
    """A built environment: kernel image, initramfs, kernel release."""

    def __init__(self, kernel_tree, initrd, build_dir):
        self.kernel_tree = kernel_tree
        self.kernel = kernel_tree.image
        self.release = kernel_tree.release
        self.initrd = initrd
        self.build_dir = build_dir
        self.module_dir = "/lib/modules/" + self.release


def _file_digest(path, digest):
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)


def _content_digest(path):
    digest = hashlib.sha256()
    _file_digest(path, digest)
    return digest.hexdigest()


def _cache_key(kernel_tree, installer, options):
    digest = hashlib.sha256()
    digest.update(("%s\n%s\n%s\n%r\n" % (LAYOUT_VERSION, kernel_tree.root, kernel_tree.release,
                                         options)).encode())
    for path in (installer, initramfs.SFDISK_FRONT_END, initramfs.MODULE_LIST_SOURCE):
        if os.path.exists(path):
            _file_digest(path, digest)
    with open(os.path.join(ENV_DIR, "initramfs.py"), "rb") as handle:
        digest.update(handle.read())
    for value in (options.get("module_overrides") or {}).values():
        if isinstance(value, str):
            _file_digest(value, digest)
    for value in (options.get("extra_files") or {}).values():
        if isinstance(value, str):
            _file_digest(value, digest)
    return digest.hexdigest()[:16]


def environment(build_dir, tty0=True, preload_listed=False, module_overrides=None,
                extra_files=None, init_program=None, type_text="cdrom", keys_dir=None):
    """The kernel and an initramfs for BUILD_DIR's installer (see the module notes)."""
    build_dir = os.path.abspath(build_dir)
    installer = init_program or os.path.join(build_dir, "installer")
    if not os.path.exists(installer):
        raise FileNotFoundError("no installer at %s: build it first" % installer)
    kernel_tree = _kernel()
    options = {"init": installer, "tty0": tty0, "preload_listed": preload_listed,
               "module_overrides": module_overrides, "extra_files": extra_files,
               "type_text": type_text,
               "keys": [(os.path.basename(k), _content_digest(k))
                        for k in initramfs.trusted_keys(keys_dir)]}
    out_dir = os.path.join(build_dir, "env")
    os.makedirs(out_dir, exist_ok=True)
    initrd = os.path.join(out_dir, "initramfs-%s.cpio" % _cache_key(kernel_tree, installer,
                                                                     options))
    if not os.path.exists(initrd):
        with file_lock(os.path.join(out_dir, "lock")):
            if not os.path.exists(initrd):
                members = initramfs.members(kernel_tree, installer, tty0=tty0,
                                            preload_listed=preload_listed,
                                            module_overrides=module_overrides,
                                            extra_files=extra_files,
                                            type_text=type_text, keys_dir=keys_dir)
                fd, temp = tempfile.mkstemp(dir=out_dir, suffix=".tmp")
                os.close(fd)
                cpio.write(temp, members)
                os.rename(temp, initrd)
    return Environment(kernel_tree, initrd, build_dir)
