"""The installation environment's root file system, as an initramfs.

It holds the installer as /sbin/init, busybox, a short /init that loads the
drivers the installer's own lists do not name, a static /dev, the
partitioning front end over util-linux's sfdisk, e2fsprogs' mke2fs and the
kernel modules.
"""

import os
import re
import subprocess

import cpio

ENV_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(ENV_DIR)
MODULE_LIST_SOURCE = os.path.join(SOURCE_DIR, "startup", "modules.cpp")
SFDISK_FRONT_END = os.path.join(ENV_DIR, "sfdisk-classic")

# Drivers for the CD, the file systems, the network card and the floppy,
# which the installer expects to be present already.
ENVIRONMENT_MODULES = [
    "sr_mod", "isofs", "fat", "vfat", "nls_cp437", "nls_ascii", "nls_utf8",
    "crc16", "mbcache", "jbd2", "ext4", "crc32c_generic", "e1000", "floppy",
]

# (path, kind, major, minor); kind "c" or "b".
DEVICE_NODES = [
    ("console", "c", 5, 1), ("null", "c", 1, 3), ("tty0", "c", 4, 0),
    ("tty9", "c", 4, 9), ("ttyS0", "c", 4, 64),
    ("sda", "b", 8, 0), ("sda1", "b", 8, 1), ("sda2", "b", 8, 2), ("sdb", "b", 8, 16),
    ("fd0", "b", 2, 0),
    # The first CD drive, where the installer looks for an IDE CD.
    ("hdc", "b", 11, 0),
]

# USB host controllers' PCI drivers, which the installer's USB list does not
# name; /init loads them when it looks for a boot stick.
STICK_HOST_MODULES = ["ehci_pci", "ohci_pci", "uhci_hcd", "xhci_pci"]
# What turns a USB stick into a disk, loaded only when a stick is plugged in.
STICK_DISK_MODULES = ["usb_storage", "sd_mod"]

# The volume name of the installation media, by which /init knows a stick
# that holds one.
MEDIUM_VOLUME = "QUORVALE"
VOLUME_FIELD = 32  # bytes of the volume name in an ISO 9660 descriptor

# busybox applets that must not shadow the environment's own programs.
SKIPPED_APPLETS = {"busybox", "init", "linuxrc", "mke2fs", "mkfs.ext2", "fdisk", "sfdisk"}

INIT_SCRIPT = r"""#!/bin/sh
# Start-up of the installation environment: drivers the installer does not
# load itself, the mode from the kernel command line, then the installer as
# PID 1 in a session whose controlling terminal is the serial line.
export PATH=/bin:/sbin
mount -t sysfs sysfs /sys
mount -t proc proc /proc
args=
for word in $(cat /proc/cmdline); do
    case "$word" in
        quorvale.type=) rm -f /TYPE ;;
        quorvale.type=*) echo "${word#quorvale.type=}" > /TYPE ;;
        quorvale.arg=*) args="$args ${word#quorvale.arg=}" ;;
    esac
done
umount /proc
modules=/lib/modules/@RELEASE@
while read -r module; do
    insmod "$modules/$module"
done < /etc/preload-modules

# Booted from a USB stick, the installation medium is a disk and not one of
# the IDE CD drives the CD-ROM mode mounts. When a USB mass-storage device is
# plugged in, the internal disks are named first (the installer's storage
# drivers, in its order), then the stick; a stick holding the medium's volume
# gets the node /dev/hdd, the last CD drive the CD-ROM mode tries, and its
# name goes into /etc/boot-medium, which the disk search leaves out.
load_list() {
    while read -r module; do
        insmod "$modules/$module" 2>/dev/null
    done < "$1"
}

mass_storage() {
    cat /sys/bus/usb/devices/*/bInterfaceClass 2>/dev/null | grep -qx 08
}

find_stick() {
    load_list /etc/stick-host-modules
    ls /sys/bus/usb/devices/ 2>/dev/null | grep -q '^usb' || return
    tries=0
    until mass_storage; do
        tries=$((tries + 1))
        [ $tries -le 5 ] || return
        sleep 1
    done
    load_list /etc/stick-storage-modules
    sleep 1
    load_list /etc/stick-disk-modules
    tries=0
    while [ $tries -le 15 ]; do
        for block in /sys/block/sd*; do
            [ -e "$block/dev" ] || continue
            case $(readlink -f "$block") in */usb*) ;; *) continue ;; esac
            name=${block##*/}
            IFS=: read -r major minor < "$block/dev"
            rm -f /dev/.probe
            mknod /dev/.probe b "$major" "$minor"
            volume=$(dd if=/dev/.probe bs=1 skip=32808 count=@VOLUME_LENGTH@ 2>/dev/null)
            rm -f /dev/.probe
            if [ "$volume" = "@VOLUME@" ]; then
                rm -f /dev/hdd
                mknod /dev/hdd b "$major" "$minor"
                echo "$name" > /etc/boot-medium
                return
            fi
        done
        tries=$((tries + 1))
        sleep 1
    done
}

[ "$(cat /TYPE 2>/dev/null)" != cdrom ] || find_stick
exec setsid -c /sbin/init $args </dev/ttyS0 >/dev/ttyS0 2>&1
"""


def listed_modules():
    """The installer's two module lists, in load order, read from its source."""
    with open(MODULE_LIST_SOURCE) as handle:
        return re.findall(r'"(kernel/[^"]+\.ko)"', handle.read())


def _closure(deps, path, order, seen):
    """Appends PATH after everything it needs (depth first)."""
    if path in seen:
        return
    seen.add(path)
    for dep in reversed(deps.get(path, [])):
        _closure(deps, dep, order, seen)
    order.append(path)


def preload_order(kernel, preload_listed=False):
    """Module files /init loads, in an order that satisfies modules.dep.

    Besides the environment's own drivers these are the prerequisites of the
    installer's listed modules that are not listed themselves, so that each
    listed module loads when the installer hands it to the kernel. Such a
    prerequisite comes with what it needs in turn, listed or not: libahci
    needs libata, and ahci needs libahci, so libata is in before the
    installer runs (its own load of libata is then refused, silently).
    """
    deps = kernel.dependencies()
    names = kernel.by_name()
    listed = [p for p in listed_modules() if p in deps]
    listed_set = set(listed)
    order, seen = [], set()

    for path in listed:
        for dep in deps[path]:
            if dep not in listed_set:
                _closure(deps, dep, order, seen)
    if preload_listed:
        for path in listed:
            _closure(deps, path, order, seen)
    for name in ENVIRONMENT_MODULES:
        _closure(deps, names[name], order, seen)
    return order


def trusted_keys(keys_dir):
    """The *.pub files of KEYS_DIR (host paths, sorted); none without a directory."""
    if keys_dir is None:
        return []
    return sorted(os.path.join(keys_dir, name) for name in os.listdir(keys_dir)
                  if name.endswith(".pub") and os.path.isfile(os.path.join(keys_dir, name)))


def stick_lists(kernel):
    """{guest list file: module files in load order} of /init's stick search:
    the USB host drivers, the installer's storage drivers, and what makes the
    stick a disk, each with what it needs."""
    deps = kernel.dependencies()
    names = kernel.by_name()

    def ordered(paths):
        order, seen = [], set()
        for path in paths:
            _closure(deps, path, order, seen)
        return order

    storage = [p for p in listed_modules() if p in deps and "/usb/" not in p]
    return {
        "etc/stick-host-modules": ordered(names[n] for n in STICK_HOST_MODULES),
        "etc/stick-storage-modules": ordered(storage),
        "etc/stick-disk-modules": ordered(names[n] for n in STICK_DISK_MODULES),
    }


def _shared_libraries(program):
    """Host paths of the shared libraries (and loader) PROGRAM needs."""
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        match = re.search(r"(/\S+) \(0x", line)
        if match:
            libs.append(match.group(1))
    return libs


def _program_with_libraries(guest_path, host_path, members, added):
    members.append(cpio.regular(guest_path, perm=0o755, source=host_path))
    for lib in _shared_libraries(host_path):
        guest = lib
        if guest not in added:
            added.add(guest)
            members.append(cpio.regular(guest, perm=0o755, source=os.path.realpath(lib)))


def _busybox_applets():
    out = subprocess.run(["/bin/busybox", "--list"], check=True, capture_output=True,
                         text=True).stdout
    return [a for a in out.split() if a not in SKIPPED_APPLETS and "/" not in a]


def members(kernel, installer, tty0=True, preload_listed=False, module_overrides=None,
            extra_files=None, type_text="cdrom", keys_dir=None):
    """The archive's members (parents first).

    keys_dir: a host directory whose *.pub files become the trusted package
    keys in /etc/opk/keys/ (none: no key, and the environment accepts
    unsigned packages).
    module_overrides: {module path relative to the release's directory:
    None (left out), bytes (that content) or a host file path}.
    extra_files: {guest path: bytes or host file path}.
    """
    module_overrides = module_overrides or {}
    extra_files = extra_files or {}
    release = kernel.release
    result = []
    dirs = set()

    def add_dirs(path):
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in dirs:
                dirs.add(d)
                result.append(cpio.directory(d))

    def add(member):
        add_dirs(member.path)
        result.append(member)

    for d in ["bin", "sbin", "dev", "proc", "sys", "mnt", "floppy", "tmp", "etc",
              "lib/x86_64-linux-gnu", "lib64"]:
        add_dirs(d + "/x")
    for name, kind, major, minor in DEVICE_NODES:
        if name == "tty0" and not tty0:
            continue
        make = cpio.char_device if kind == "c" else cpio.block_device
        add(make("dev/" + name, major, minor))

    add(cpio.regular("bin/busybox", perm=0o755, source="/bin/busybox"))
    for applet in _busybox_applets():
        add(cpio.symlink("bin/" + applet, "busybox"))
    init = (INIT_SCRIPT.replace("@RELEASE@", release)
            .replace("@VOLUME_LENGTH@", str(VOLUME_FIELD))
            .replace("@VOLUME@", MEDIUM_VOLUME.ljust(VOLUME_FIELD)))
    add(cpio.regular("init", init.encode(), perm=0o755))
    add(cpio.regular("sbin/init", perm=0o755, source=installer))
    if type_text is not None:
        add(cpio.regular("TYPE", (type_text + "\n").encode()))

    libs = set()
    real_sfdisk = os.path.realpath("/sbin/sfdisk")
    _program_with_libraries("/sbin/sfdisk.real", real_sfdisk, result, libs)
    if os.path.exists(SFDISK_FRONT_END):
        add(cpio.regular("sbin/sfdisk", perm=0o755, source=SFDISK_FRONT_END))
    else:
        add(cpio.symlink("sbin/sfdisk", "sfdisk.real"))
    _program_with_libraries("/sbin/mke2fs", os.path.realpath("/sbin/mke2fs"), result, libs)
    add(cpio.regular("etc/mke2fs.conf", source="/etc/mke2fs.conf"))

    preload = preload_order(kernel, preload_listed)
    add(cpio.regular("etc/preload-modules", "".join(p + "\n" for p in preload).encode()))
    module_files = set(preload) | {p for p in listed_modules()
                                   if os.path.exists(kernel.module_path(p))}
    module_files |= set(module_overrides)
    for guest, paths in stick_lists(kernel).items():
        paths = [p for p in paths if module_overrides.get(p, True) is not None]
        add(cpio.regular(guest, "".join(p + "\n" for p in paths).encode()))
        module_files |= set(paths)
    for path in sorted(module_files):
        guest = "lib/modules/%s/%s" % (release, path)
        if path in module_overrides:
            value = module_overrides[path]
            if value is None:
                continue
            if isinstance(value, bytes):
                add(cpio.regular(guest, value))
            else:
                add(cpio.regular(guest, source=value))
        else:
            add(cpio.regular(guest, source=kernel.module_path(path)))

    for key in trusted_keys(keys_dir):
        add(cpio.regular("etc/opk/keys/" + os.path.basename(key), source=key))

    for guest, value in sorted(extra_files.items()):
        if isinstance(value, bytes):
            add(cpio.regular(guest, value, perm=0o755))
        else:
            add(cpio.regular(guest, perm=0o755, source=value))
    return result
