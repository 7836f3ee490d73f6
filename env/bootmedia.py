"""Boot media of the installation environment, as env/mkmedia makes them.

Every medium is written under a temporary name beside its final path and
renamed into place only when it is whole. With SOURCE_DATE_EPOCH set, every
time stamp the media hold is that time, so the same inputs give the same
bytes.
"""

import os
import shutil
import subprocess
import tempfile

import initramfs
import vm
from kernel import kernel as kernel_tree

ISOLINUX_BIN = "/usr/lib/ISOLINUX/isolinux.bin"
ISOHYBRID_MBR = "/usr/lib/ISOLINUX/isohdpfx.bin"
PXELINUX_0 = "/usr/lib/PXELINUX/pxelinux.0"
LDLINUX_C32 = "/usr/lib/syslinux/modules/bios/ldlinux.c32"

# The environment speaks on the serial line; the kernel also writes to the
# screen. Without no_timer_check a busy emulator host can fail the kernel's
# timer interrupt check at boot (a panic: "IO-APIC + timer doesn't work").
KERNEL_ARGS = "console=tty0 console=ttyS0,115200 quiet loglevel=3 no_timer_check"
MODE_ARGS = {
    "cdrom": "quorvale.type=cdrom",
    "net": "quorvale.type=net",
    # No /TYPE: the argument alone chooses the mode.
    "staging": "quorvale.type= quorvale.arg=-hdd-install",
}

KERNEL_NAME = "vmlinuz"
INITRD_NAME = "initrd.img"
CLUSTER = 4096  # bytes per cluster of the staging file system
SECTOR = 512
GAP_SECTORS = 63  # sector 0 and the gap before the first partition of an installed disk
MiB = 1 << 20
NET_VOLUME = "QUORVALE_NET"
DRIVER_PACKAGE = "drivers"


class MediaError(Exception):
    """A medium cannot be made; the message says why."""


def _run(cmd, **kwargs):
    result = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise MediaError("%s failed: %s" % (os.path.basename(cmd[0]),
                                            (result.stderr or result.stdout).strip()))
    return result.stdout


def source_date_epoch():
    """SOURCE_DATE_EPOCH as an integer, or None when unset."""
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None or value == "":
        return None
    if not value.isdigit():
        raise MediaError("SOURCE_DATE_EPOCH must be a number of seconds, not %r" % value)
    return int(value)


def _fix_times(top):
    """Every entry under TOP (and TOP) gets SOURCE_DATE_EPOCH as its times."""
    epoch = source_date_epoch()
    if epoch is None:
        return
    for directory, dirs, files in os.walk(top, topdown=False):
        for name in files + dirs:
            os.utime(os.path.join(directory, name), (epoch, epoch), follow_symlinks=False)
    os.utime(top, (epoch, epoch))


def boot_config(kernel, initrd, mode):
    """A syslinux-family configuration that boots the environment in MODE."""
    return ("SERIAL 0 115200\nDEFAULT quorvale\nPROMPT 0\nTIMEOUT 0\n"
            "LABEL quorvale\n  KERNEL %s\n  INITRD %s\n  APPEND %s %s\n"
            % (kernel, initrd, KERNEL_ARGS, MODE_ARGS[mode]))


def package_files(package_dir):
    """The .opk files of PACKAGE_DIR, sorted by name."""
    if not os.path.isdir(package_dir):
        raise MediaError("no package directory %s" % package_dir)
    names = sorted(n for n in os.listdir(package_dir) if n.endswith(".opk"))
    if not names:
        raise MediaError("no .opk file in %s" % package_dir)
    return [os.path.join(package_dir, n) for n in names]


def _opk(build_dir):
    opk = os.path.join(build_dir, "opk")
    if not os.access(opk, os.X_OK):
        raise MediaError("no package tool at %s: build the project first" % opk)
    return opk


def verify_packages(build_dir, paths, say, keys_dir=None):
    """Checks each package with the package library (and, with KEYS_DIR, that
    a key of it signed the package, as the medium will); the first bad one
    stops the build with its name and the library's reason."""
    opk = _opk(build_dir)
    keys = ["--keys", keys_dir] if keys_dir is not None and initramfs.trusted_keys(keys_dir) else []
    for path in paths:
        say("checking %s" % os.path.basename(path))
        result = subprocess.run([opk, "verify"] + keys + [path], capture_output=True, text=True)
        if result.returncode != 0:
            reason = (result.stderr or result.stdout).strip().split("\n")[-1]
            for prefix in ("opk: %s: " % path, "%s: " % path):
                if reason.startswith(prefix):
                    reason = reason[len(prefix):]
            raise MediaError("bad package %s: %s" % (os.path.basename(path), reason))


def check_keys(build_dir, keys_dir):
    """Every *.pub file of KEYS_DIR read as the package library reads it: a
    damaged one would make a medium that refuses every package."""
    result = subprocess.run([_opk(build_dir), "verify", "--keys", keys_dir], capture_output=True,
                            text=True)
    if result.returncode != 0:
        reason = (result.stderr or result.stdout).strip().split("\n")[-1]
        raise MediaError("the medium would trust no package: %s" % reason.replace("opk: ", "", 1))


def check_script(build_dir, path, data, keys_dir=None):
    """Checks the bytes DATA of the start-up script PATH as the router will
    (build/router-config verify, held to the keys of KEYS_DIR when the
    medium trusts any); a refusal stops the build with the file, the line
    and the rule. What only the router checks (a firewall rule's nft
    syntax) is left to it."""
    tool = os.path.join(build_dir, "router-config")
    if not os.access(tool, os.X_OK):
        raise MediaError("no router-config at %s: build the project first" % tool)
    keys = ["--keys", keys_dir] if keys_dir is not None and initramfs.trusted_keys(keys_dir) else []
    with tempfile.TemporaryDirectory(prefix="mkmedia-script-") as scratch:
        # The very bytes written onto the medium are checked, under the
        # script's own name so that the reasons name it.
        copy = os.path.join(scratch, os.path.basename(path))
        _write(copy, data)
        result = subprocess.run([tool, "verify"] + keys + [copy], capture_output=True, text=True)
    if result.returncode != 0:
        reasons = [line.replace(copy, path).replace("router-config: ", "", 1)
                   for line in (result.stdout + result.stderr).splitlines() if line.strip()]
        raise MediaError("start-up script refused: %s" % "; ".join(reasons))


# What the staging vfat cannot hold in a name (beside the control characters).
VFAT_FORBIDDEN = set('"*/:<>?\\|')


def check_staging_names(names):
    """Refuses names the staging vfat cannot store as they are, and names
    that differ only in case (vfat would keep one file for both)."""
    seen = {}
    for name in names:
        bad = sorted({c for c in name if c in VFAT_FORBIDDEN or ord(c) < 0x20})
        if bad or name.endswith((".", " ")):
            what = "holds %s" % " ".join(repr(c) for c in bad) if bad else "ends with a dot or a blank"
            raise MediaError("%r cannot be a file name on the staging vfat: it %s" % (name, what))
        other = seen.get(name.lower())
        if other is not None:
            raise MediaError("%s and %s differ only in case: the staging vfat would keep one of them"
                             % (other, name))
        seen[name.lower()] = name


def environment(build_dir, mode, keys_dir, say):
    """The environment for MODE ("cdrom", "staging", "net"), built when missing."""
    if keys_dir is not None and not os.path.isdir(keys_dir):
        raise MediaError("no key directory %s" % keys_dir)
    if keys_dir is not None:
        check_keys(build_dir, keys_dir)
    keys = initramfs.trusted_keys(keys_dir)
    if keys:
        say("trusted keys: %s" % ", ".join(os.path.basename(k) for k in keys))
    else:
        say("no trusted key: the medium accepts unsigned packages")
    say("building the installation environment in %s" % os.path.join(build_dir, "env"))
    options = {"keys_dir": keys_dir}
    if mode == "net":
        # The storage and USB drivers come from the installation server.
        # What the environment's own drivers need stays (the CD's scsi_mod
        # and cdrom, say).
        tree = kernel_tree()
        kept = set(initramfs.preload_order(tree))
        options["module_overrides"] = {p: None for p in listed_present(tree) if p not in kept}
        options["type_text"] = "net"
    try:
        return vm.environment(build_dir, **options)
    except FileNotFoundError as error:
        raise MediaError(str(error))


def listed_present(tree):
    """The installer's listed module files that the kernel TREE has."""
    return [p for p in initramfs.listed_modules() if os.path.exists(tree.module_path(p))]


class Output:
    """A temporary path beside FINAL, renamed to FINAL by commit(); removed
    when the block is left without it."""

    def __init__(self, final, directory=False):
        self.final = os.path.abspath(final)
        parent = os.path.dirname(self.final)
        if not os.path.isdir(parent):
            raise MediaError("no directory %s for %s" % (parent, final))
        prefix = "." + os.path.basename(self.final) + "."
        if directory:
            self.path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        else:
            fd, self.path = tempfile.mkstemp(prefix=prefix, dir=parent)
            os.close(fd)
        self.directory = directory
        self.done = False

    def commit(self):
        if self.directory:
            os.chmod(self.path, 0o755)
            _fix_times(self.path)
            if os.path.isdir(self.final):
                old = self.final + ".old"
                shutil.rmtree(old, ignore_errors=True)
                os.rename(self.final, old)
                os.rename(self.path, self.final)
                shutil.rmtree(old)
            else:
                os.rename(self.path, self.final)
        else:
            os.chmod(self.path, 0o644)
            os.rename(self.path, self.final)
        self.done = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self.done:
            if self.directory:
                shutil.rmtree(self.path, ignore_errors=True)
            elif os.path.exists(self.path):
                os.unlink(self.path)


def _copy(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, 0o644)


def _write(target, data):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as handle:
        handle.write(data)


def _iso(out_path, stage, volume):
    """A hybrid ISO of STAGE (isolinux/ holds the boot loader): El Torito
    without emulation for CD drives, an MBR for disks."""
    _fix_times(stage)
    _run(["xorriso", "-as", "mkisofs", "-quiet", "-r", "-J", "-V", volume,
          "-o", out_path, "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat",
          "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table",
          "-isohybrid-mbr", ISOHYBRID_MBR, stage])


def _stage_boot(stage, env, mode):
    """isolinux and the environment under STAGE/isolinux."""
    boot = os.path.join(stage, "isolinux")
    _copy(ISOLINUX_BIN, os.path.join(boot, "isolinux.bin"))
    _copy(LDLINUX_C32, os.path.join(boot, "ldlinux.c32"))
    _copy(env.kernel, os.path.join(boot, KERNEL_NAME))
    _copy(env.initrd, os.path.join(boot, INITRD_NAME))
    _write(os.path.join(boot, "isolinux.cfg"),
           boot_config("/isolinux/" + KERNEL_NAME, "/isolinux/" + INITRD_NAME, mode).encode())


def make_cd(out_path, build_dir, package_dir, keys_dir=None, say=print):
    """The installation CD: packages at the root, where the CD-ROM mode reads them."""
    packages = package_files(package_dir)
    env = environment(build_dir, "cdrom", keys_dir, say)
    with Output(out_path) as out, tempfile.TemporaryDirectory(dir=os.path.dirname(out.path)) as stage:
        say("staging %d packages" % len(packages))
        copies = [os.path.join(stage, os.path.basename(path)) for path in packages]
        for path, copy in zip(packages, copies):
            _copy(path, copy)
        # The copies are what the medium holds: they are what is checked.
        verify_packages(build_dir, copies, say, keys_dir)
        _stage_boot(stage, env, "cdrom")
        say("writing %s" % out_path)
        _iso(out.path, stage, initramfs.MEDIUM_VOLUME)
        out.commit()
    return out_path


def make_net_iso(out_path, build_dir, keys_dir=None, say=print):
    """The network installation CD: the environment alone, in network mode."""
    env = environment(build_dir, "net", keys_dir, say)
    with Output(out_path) as out, tempfile.TemporaryDirectory(dir=os.path.dirname(out.path)) as stage:
        _stage_boot(stage, env, "net")
        say("writing %s" % out_path)
        _iso(out.path, stage, NET_VOLUME)
        out.commit()
    return out_path


def make_pxe(out_dir, build_dir, keys_dir=None, say=print):
    """A TFTP tree that pxelinux boots into the network mode."""
    env = environment(build_dir, "net", keys_dir, say)
    with Output(out_dir, directory=True) as out:
        say("writing %s" % out_dir)
        _copy(PXELINUX_0, os.path.join(out.path, "pxelinux.0"))
        _copy(LDLINUX_C32, os.path.join(out.path, "ldlinux.c32"))
        _copy(env.kernel, os.path.join(out.path, KERNEL_NAME))
        _copy(env.initrd, os.path.join(out.path, INITRD_NAME))
        _write(os.path.join(out.path, "pxelinux.cfg", "default"),
               boot_config(KERNEL_NAME, INITRD_NAME, "net").encode())
        out.commit()
    return out_dir


def make_driver_package(out_path, build_dir, say=print):
    """The package of the storage and USB modules the network mode fetches
    (for install-server -d)."""
    tree_kernel = kernel_tree()
    opk = os.path.join(build_dir, "opk")
    with Output(out_path) as out, tempfile.TemporaryDirectory(dir=os.path.dirname(out.path)) as work:
        say("writing the driver package %s" % out_path)
        for path in listed_present(tree_kernel):
            _copy(tree_kernel.module_path(path),
                  os.path.join(work, "lib", "modules", tree_kernel.release, path))
        _write(os.path.join(work, "PKGINFO"),
               ("name: %s\nversion: %s\ndescription: storage and USB drivers of kernel %s\n"
                % (DRIVER_PACKAGE, tree_kernel.release, tree_kernel.release)).encode())
        _fix_times(work)
        _run([opk, "build", work, out.path])
        verify_packages(build_dir, [out.path], lambda text: None)
        out.commit()
    return out_path


def boot_sector(build_dir):
    """The installer's own sector 0: its boot code (the block the build
    assembles and embeds in the installer), an empty table, the signature."""
    path = os.path.join(build_dir, "disk", "boot_code.bin")
    try:
        with open(path, "rb") as handle:
            code = handle.read()
    except OSError as error:
        raise MediaError("no boot code at %s (%s): build the project first"
                         % (path, error.strerror))
    if len(code) > 446:
        raise MediaError("the boot code (%d bytes) does not fit before the table" % len(code))
    return code + bytes(510 - len(code)) + b"\x55\xaa"


def _mtools_env():
    return dict(os.environ, MTOOLS_SKIP_CHECK="1")


def staging_size(sizes):
    """Bytes of a staging image for files of SIZES: their clusters, the FAT
    and directory overhead, and a margin of one MiB, in whole MiB."""
    clusters = sum((size + CLUSTER - 1) // CLUSTER for size in sizes) + len(sizes) + 64
    data = clusters * CLUSTER
    fats = 2 * (clusters * 4 + SECTOR)
    total = data + fats + MiB
    return (total + MiB - 1) // MiB * MiB


def _same_on_vfat(image, name, checked):
    """Raises MediaError unless the file NAME of the vfat IMAGE holds the
    bytes of the file CHECKED."""
    result = subprocess.run(["mtype", "-i", image, "::" + name], capture_output=True,
                            env=_mtools_env())
    with open(checked, "rb") as handle:
        expected = handle.read()
    if result.returncode != 0 or result.stdout != expected:
        raise MediaError("%s on the staging vfat differs from the package that was checked" % name)


def make_staging(out_path, build_dir, package_dir, choose=False, mbr=None, autorun=None,
                 keys_dir=None, say=print):
    """A disk image whose vfat file system starts at sector 0, bootable by syslinux."""
    packages = package_files(package_dir)
    if mbr is not None:
        with open(mbr, "rb") as handle:
            mbr_bytes = handle.read()
        if len(mbr_bytes) < SECTOR:
            raise MediaError("%s holds %d bytes, not a %d-byte boot sector"
                             % (mbr, len(mbr_bytes), SECTOR))
    else:
        mbr_bytes = boot_sector(build_dir)
    script = b""
    if autorun is not None:
        with open(autorun, "rb") as handle:
            script = handle.read()
    check_staging_names(os.path.basename(p) for p in packages)
    env = environment(build_dir, "staging", keys_dir, say)
    if autorun is not None:
        # After the keys are read (environment): a damaged key file is named as such.
        check_script(build_dir, autorun, script, keys_dir)
    with Output(out_path) as out, tempfile.TemporaryDirectory(dir=os.path.dirname(out.path)) as stage:
        # The packages are checked as copied beside the image, and the
        # image's copies compared with them once written.
        checked = os.path.join(stage, "packages")
        os.mkdir(checked)
        files = {}
        for path in packages:
            files[os.path.basename(path)] = os.path.join(checked, os.path.basename(path))
            _copy(path, files[os.path.basename(path)])
        verify_packages(build_dir, sorted(files.values()), say, keys_dir)
        small = {"mbr": mbr_bytes, "autorun.scr": script,
                 "syslinux.cfg": boot_config(KERNEL_NAME, INITRD_NAME, "staging").encode()}
        if choose:
            small["CHOOSE"] = b""
        for name, data in small.items():
            files[name] = os.path.join(stage, name)
            _write(files[name], data)
        files[KERNEL_NAME] = env.kernel
        files[INITRD_NAME] = env.initrd
        sizes = [os.path.getsize(p) for p in files.values()]
        sizes += [os.path.getsize(LDLINUX_C32), 64 << 10]  # syslinux's own two files
        size = staging_size(sizes + [32 * (4 * len(files) + 64)])
        say("formatting %s (%d MiB)" % (out_path, size // MiB))
        with open(out.path, "wb") as handle:
            handle.truncate(size)
        epoch = source_date_epoch()
        fixed = ["--invariant", "-i", "%08x" % (epoch & 0xffffffff)] if epoch is not None else []
        # The root directory holds every file (long names take several entries).
        root_entries = max(512, (4 * len(files) + 64 + 15) // 16 * 16)
        # Sectors 1 to 62 stay reserved: the installer keeps its copy of the
        # start-up script there while it erases the disk (GAP_SECTORS).
        _run(["mkfs.vfat", "-S", str(SECTOR), "-s", str(CLUSTER // SECTOR),
              "-R", str(GAP_SECTORS), "-r", str(root_entries), "-n", initramfs.MEDIUM_VOLUME] + fixed + [out.path])
        copies = os.path.join(stage, "copies")
        os.mkdir(copies)
        for name in sorted(files):
            say("copying %s" % name)
            source = files[name]
            if epoch is not None:
                # mtools takes the file's time with -m; give it a copy of that time.
                target = os.path.join(copies, name)
                shutil.copyfile(source, target)
                os.utime(target, (epoch, epoch))
                source = target
            _run(["mcopy", "-m", "-o", "-i", out.path, source, "::" + name], env=_mtools_env())
            if epoch is not None:
                os.unlink(source)
        for name in sorted(n for n in files if os.path.dirname(files[n]) == checked):
            _same_on_vfat(out.path, name, files[name])
        say("installing syslinux")
        _run(["syslinux", "--install", out.path], env=_mtools_env())
        out.commit()
    return out_path
