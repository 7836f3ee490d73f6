"""The kernel side of the "system" package: Debian's kernel (the one the
installation environment boots), the modules a PC router needs, and a small
initramfs that loads the disk and file-system drivers and mounts the root
that the boot loader names (root=) read-only."""

import gzip
import os
import re
import shutil
import subprocess

import cpio
import debian
import initramfs
from kernel import kernel  # noqa: F401  (the environment's kernel, fetched once)

ROUTER_DIR = os.path.dirname(os.path.abspath(__file__))
EARLY_INIT = os.path.join(ROUTER_DIR, "initramfs", "init")

# Modules the initramfs loads, in this order (their prerequisites first):
# disk controllers, disks and the ext2/ext3/ext4 driver.
BOOT_MODULES = [
    "kernel/drivers/ata/ata_piix.ko", "kernel/drivers/ata/ahci.ko",
    "kernel/drivers/ata/ata_generic.ko",
    "kernel/drivers/virtio/virtio_pci.ko", "kernel/drivers/block/virtio_blk.ko",
    "kernel/drivers/scsi/sd_mod.ko", "kernel/crypto/crc32c_generic.ko",
    "kernel/fs/ext4/ext4.ko",
]

# Modules of the installed system besides those: network cards, bridging,
# VLANs and the packet filter.
NETWORK_MODULES = [
    "kernel/drivers/net/ethernet/intel/e1000/e1000.ko",
    "kernel/drivers/net/ethernet/intel/e1000e/e1000e.ko",
    "kernel/drivers/net/ethernet/intel/igb/igb.ko",
    "kernel/drivers/net/ethernet/intel/e100.ko",
    "kernel/drivers/net/ethernet/realtek/r8169.ko",
    "kernel/drivers/net/ethernet/realtek/8139too.ko",
    "kernel/drivers/net/ethernet/realtek/8139cp.ko",
    "kernel/drivers/net/ethernet/broadcom/tg3.ko",
    "kernel/drivers/net/ethernet/amd/pcnet32.ko",
    "kernel/drivers/net/virtio_net.ko",
    "kernel/net/bridge/bridge.ko", "kernel/net/8021q/8021q.ko",
]
# Modules of the upgrade in place, beyond the system's: USB sticks (the host
# controllers and mass storage), the FAT file system with the character
# sets a vfat mount needs, and loop devices. The upgrade package loads them
# at start-up, in this order with their prerequisites first.
MEDIA_MODULES = [
    "kernel/drivers/usb/host/xhci-pci.ko", "kernel/drivers/usb/host/ehci-pci.ko",
    "kernel/drivers/usb/host/ohci-pci.ko", "kernel/drivers/usb/host/uhci-hcd.ko",
    "kernel/drivers/usb/storage/usb-storage.ko",
    "kernel/fs/nls/nls_cp437.ko", "kernel/fs/nls/nls_ascii.ko", "kernel/fs/nls/nls_iso8859-1.ko",
    "kernel/fs/nls/nls_utf8.ko",
    "kernel/fs/fat/vfat.ko", "kernel/drivers/block/loop.ko",
]
# Every packet-filter module of the nftables family.
NETFILTER = re.compile(r"^kernel/net/(netfilter|ipv4/netfilter|ipv6/netfilter)/"
                       r"(nf_|nft_|nfnetlink)[^/]*\.ko$")


def _closure(kernel_tree, paths):
    """PATHS and everything they need, each after its prerequisites."""
    deps = kernel_tree.dependencies()
    order, seen = [], set()
    for path in paths:
        if path not in deps:
            raise RuntimeError("kernel %s has no module %s" % (kernel_tree.release, path))
        initramfs._closure(deps, path, order, seen)
    return order


def system_modules(kernel_tree):
    deps = kernel_tree.dependencies()
    wanted = BOOT_MODULES + NETWORK_MODULES + sorted(p for p in deps if NETFILTER.match(p))
    return _closure(kernel_tree, wanted)


def _initramfs(kernel_tree, path):
    """Writes the gzip-compressed early root file system to PATH."""
    _, busybox_tree = debian.unpacked("busybox-static")
    release = kernel_tree.release
    boot = _closure(kernel_tree, BOOT_MODULES)
    members = [cpio.directory(d) for d in
               ["bin", "dev", "proc", "sys", "newroot", "lib", "lib/modules",
                "lib/modules/" + release]]
    members += [cpio.char_device("dev/console", 5, 1), cpio.char_device("dev/null", 1, 3, 0o666)]
    members.append(cpio.regular("bin/busybox", perm=0o755,
                                source=os.path.join(busybox_tree, "bin", "busybox")))
    members.append(cpio.symlink("bin/sh", "busybox"))
    members.append(cpio.regular("init", perm=0o755, source=EARLY_INIT))
    members.append(cpio.regular("modules", "".join(os.path.basename(p) + "\n"
                                                   for p in boot).encode()))
    for module in boot:
        members.append(cpio.regular("lib/modules/%s/%s" % (release, os.path.basename(module)),
                                    source=kernel_tree.module_path(module)))
    raw = path + ".cpio"
    cpio.write(raw, members)
    with open(raw, "rb") as source, open(path, "wb") as target:
        with gzip.GzipFile(fileobj=target, mode="wb", mtime=0, filename="") as packed:
            shutil.copyfileobj(source, packed)
    os.unlink(raw)


def add_kernel(tree, kernel_tree, work):
    """Puts the kernel, its module tree (with depmod's indexes) and the
    initramfs into the package tree TREE."""
    os.makedirs(os.path.join(tree, "boot"), exist_ok=True)
    shutil.copyfile(kernel_tree.image, os.path.join(tree, "boot", "vmlinuz"))
    release = kernel_tree.release
    for module in system_modules(kernel_tree):
        target = os.path.join(tree, "lib", "modules", release, module)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(kernel_tree.module_path(module), target)
    for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        source = kernel_tree.module_path(name)
        if os.path.exists(source):
            shutil.copyfile(source, os.path.join(tree, "lib", "modules", release, name))
    subprocess.run(["depmod", "-b", tree, release], check=True, capture_output=True)
    os.makedirs(work, exist_ok=True)
    _initramfs(kernel_tree, os.path.join(tree, "boot", "initrd.img"))


def add_media_modules(tree, kernel_tree, list_path):
    """Puts the MEDIA_MODULES the system package does not carry, with their
    prerequisites, into the package tree TREE's module directory, and their
    paths (relative to it), in load order, into TREE/LIST_PATH."""
    carried = set(system_modules(kernel_tree))
    release = kernel_tree.release
    order = [m for m in _closure(kernel_tree, MEDIA_MODULES) if m not in carried]
    for module in order:
        target = os.path.join(tree, "lib", "modules", release, module)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(kernel_tree.module_path(module), target)
    os.makedirs(os.path.dirname(os.path.join(tree, list_path)), exist_ok=True)
    with open(os.path.join(tree, list_path), "w") as handle:
        handle.write("".join(module + "\n" for module in order))
