"""Builds the router's packages into BUILD_DIR/router, from Debian's packages.

    python3 router/build.py [BUILD_DIR]      (default ./build; needs BUILD_DIR/opk,
                                              router-config and router-upgrade)

Each package starts from its own tree in router/tree/NAME (PKGINFO, scripts,
configuration), adds the files it needs from Debian's packages (unpacked once
into the shared cache, see debian.py) and the shared libraries those programs
need, and is made with `opk build` under SOURCE_DATE_EPOCH, so the same inputs
give the same bytes. The result is cached: it is rebuilt only when the inputs
(this folder, opk, the Debian versions) change.
"""

import gzip
import hashlib
import os
import shutil
import subprocess
import sys

ROUTER_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(ROUTER_DIR)
sys.path.insert(0, ROUTER_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "env"))

import bootmedia  # noqa: E402
import debian  # noqa: E402
import kernel_parts  # noqa: E402
import vm  # noqa: E402
from cached import cached_directory, opk_build  # noqa: E402

TREES = os.path.join(ROUTER_DIR, "tree")
SOURCE_DATE_EPOCH = "1700000000"
LIB_DIRS = ["lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu"]

# Files taken from Debian's packages: {package: [(Debian package, path there,
# path in the package)]}. Programs among them bring their shared libraries.
DEBIAN_FILES = {
    "system": [
        ("busybox-static", "bin/busybox", "bin/busybox"),
        ("bash-static", "bin/bash-static", "bin/bash"),
        ("e2fsck-static", "sbin/e2fsck.static", "sbin/fsck"),
        ("extlinux", "usr/bin/extlinux", "sbin/extlinux"),
        ("libc6", "lib/x86_64-linux-gnu/libc.so.6", "lib/x86_64-linux-gnu/libc.so.6"),
        ("libc6", "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
         "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
    ],
    "netbase": [
        ("netbase", "etc/protocols", "etc/protocols"),
        ("netbase", "etc/services", "etc/services"),
    ],
    "firewall": [("nftables", "usr/sbin/nft", "usr/sbin/nft")],
    "ssh": [
        ("dropbear-bin", "usr/sbin/dropbear", "usr/sbin/dropbear"),
        ("dropbear-bin", "usr/bin/dropbearkey", "usr/bin/dropbearkey"),
        # scp speaks SFTP: dropbear runs this as its SFTP subsystem, from
        # the path it was built with.
        ("openssh-sftp-server", "usr/lib/openssh/sftp-server", "usr/lib/sftp-server"),
    ],
    # The upgrade in place: what router-upgrade makes a staging image with.
    "upgrade": [
        # router-upgrade takes the packages out of a staging image with it
        # (mtools' programs are one, named by how it is called).
        ("mtools", "usr/bin/mtools", "usr/bin/mcopy"),
        # What router-upgrade makes a bootable staging image with; syslinux
        # calls mattrib and mmove.
        ("mtools", "usr/bin/mtools", "usr/bin/mattrib"),
        ("mtools", "usr/bin/mtools", "usr/bin/mmove"),
        ("dosfstools", "sbin/mkfs.fat", "sbin/mkfs.fat"),
        ("syslinux", "usr/bin/syslinux", "usr/bin/syslinux"),
        # mtools converts names to the vfat's code page 850 through iconv.
        ("libc6", "usr/lib/x86_64-linux-gnu/gconv/IBM850.so", "usr/lib/x86_64-linux-gnu/gconv/IBM850.so"),
        ("libc6", "usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache",
         "usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache"),
    ],
    "dhcp": [("dnsmasq-base", "usr/sbin/dnsmasq", "usr/sbin/dnsmasq")],
    "time": [
        ("chrony", "usr/sbin/chronyd", "usr/sbin/chronyd"),
        ("chrony", "usr/bin/chronyc", "usr/bin/chronyc"),
    ],
    "webui": [],
}

# Debian packages searched for the libraries each package's programs need
# (beyond the C library, which "system" carries).
LIBRARY_SOURCES = {
    "firewall": ["libc6", "libnftables1", "libmnl0", "libnftnl11", "libjansson4", "libgmp10",
                 "libxtables12", "libedit2", "libbsd0", "libmd0", "libtinfo6"],
    "ssh": ["libc6", "libcrypt1", "libtomcrypt1", "libtommath1", "libgmp10", "zlib1g"],
    "dhcp": ["libc6", "libdbus-1-3", "libsystemd0", "libcap2", "libgcrypt20", "libgpg-error0",
             "liblz4-1", "liblzma5", "libzstd1", "libidn2-0", "libunistring2",
             "libnetfilter-conntrack3", "libnfnetlink0", "libmnl0", "libnettle8", "libhogweed6",
             "libgmp10", "libnftables1", "libnftnl11", "libjansson4", "libxtables12", "libedit2",
             "libbsd0", "libmd0", "libtinfo6"],
    "time": ["libc6", "libnettle8", "libhogweed6", "libgmp10", "libgnutls30", "libp11-kit0",
             "libffi8", "libidn2-0", "libunistring2", "libtasn1-6", "libcap2", "libseccomp2",
             "libedit2", "libbsd0", "libmd0", "libtinfo6"],
}

# Directories the system needs that hold no file of the package, and modes
# that a source checkout does not keep.
SYSTEM_DIRS = {"dev": 0o755, "proc": 0o555, "sys": 0o555, "tmp": 0o1777, "run": 0o755,
               "root": 0o700, "mnt": 0o755, "var/log": 0o755, "var/lib": 0o755, "etc/rc.d/start.d": 0o755}
SYSTEM_MODES = {"etc/shadow": 0o600}

PACKAGES = ["system", "netbase", "dhcp", "firewall", "ssh", "time", "upgrade", "webui"]


def _needed(path):
    """The shared libraries an ELF file names (none for a static one or a script)."""
    with open(path, "rb") as handle:
        if handle.read(4) != b"\x7fELF":
            return []
    out = subprocess.run(["objdump", "-p", path], check=True, capture_output=True,
                         text=True).stdout
    return [line.split()[1] for line in out.splitlines() if line.strip().startswith("NEEDED")]


def _find_library(soname, trees):
    for tree in trees:
        for lib_dir in LIB_DIRS:
            candidate = os.path.join(tree, lib_dir, soname)
            if os.path.lexists(candidate):
                real = candidate
                if os.path.islink(real):
                    target = os.readlink(real)
                    real = (os.path.join(tree, target.lstrip("/")) if target.startswith("/")
                            else os.path.join(os.path.dirname(candidate), target))
                return os.path.join(lib_dir, soname), real
    return None


def _copy(source, tree, inside):
    target = os.path.join(tree, inside)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, 0o755 if os.access(source, os.X_OK) else 0o644)
    return target


def _add_debian_files(name, tree, provided):
    """Copies the package's Debian files and the libraries they need; returns
    the sonames it now carries."""
    carried = set()
    programs = []
    for deb, there, inside in DEBIAN_FILES[name]:
        _, root = debian.unpacked(deb)
        programs.append(_copy(os.path.join(root, there), tree, inside))
        carried.add(os.path.basename(inside))
    search = [debian.unpacked(deb)[1] for deb in LIBRARY_SOURCES.get(name, [])]
    pending = list(programs)
    while pending:
        for soname in _needed(pending.pop()):
            if soname in provided or soname in carried:
                continue
            found = _find_library(soname, search)
            if found is None:
                raise RuntimeError("%s: no Debian package of %s holds %s"
                                   % (name, LIBRARY_SOURCES.get(name, []), soname))
            inside, real = found
            pending.append(_copy(real, tree, inside))
            carried.add(soname)
    return carried


def _busybox_links(tree):
    """The applets of the package's busybox as links to it, where busybox puts them."""
    busybox = os.path.join(tree, "bin", "busybox")
    out = subprocess.run([busybox, "--list-full"], check=True, capture_output=True,
                         text=True).stdout
    for path in out.split():
        link = os.path.join(tree, path)
        if os.path.lexists(link) or path == "bin/busybox":
            continue  # the package's own file of that name wins
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(os.path.relpath(busybox, os.path.dirname(link)), link)


def _sources():
    """Debian packages the build reads, with their versions."""
    names = {deb for files in DEBIAN_FILES.values() for deb, _, _ in files}
    names |= {deb for debs in LIBRARY_SOURCES.values() for deb in debs}
    debian.prefetch(names)
    return sorted("%s=%s" % (name, debian.unpacked(name)[0]) for name in names)


def _inputs_digest(opk, router_config, kernel_tree):
    digest = hashlib.sha256()
    for line in _sources() + [kernel_tree.root, kernel_tree.release]:
        digest.update(line.encode() + b"\n")
    build_dir = os.path.dirname(router_config)
    paths = [opk, router_config, _beside(router_config, "router-upgrade"),
             os.path.join(build_dir, "installer"), os.path.join(build_dir, "disk", "boot_code.bin")]
    paths += [os.path.join(SOURCE_DIR, "env", n) for n in ("initramfs.py", "bootmedia.py", "vm.py")]
    for root, dirs, files in os.walk(ROUTER_DIR):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        paths += [os.path.join(root, f) for f in sorted(files)]
    for path in paths:
        digest.update(os.path.relpath(path, SOURCE_DIR).encode())
        if os.path.islink(path):
            digest.update(os.readlink(path).encode())
            continue
        digest.update(b"%o" % os.stat(path).st_mode)
        with open(path, "rb") as handle:
            digest.update(handle.read())
    return digest.hexdigest()


# Where the upgrade package keeps what router-upgrade makes a staging image
# of: the installation environment's initramfs (compressed), the boot
# sector image and the boot loader's configuration of the staging mode.
STAGING_DIR = "usr/lib/quorvale"


def _staging_pieces(tree, build_dir):
    """The installation environment (this build's installer, no keys: the
    router appends its own) and the staging's small files, into TREE."""
    env = vm.environment(build_dir)
    target = os.path.join(tree, STAGING_DIR)
    os.makedirs(target, exist_ok=True)
    with open(env.initrd, "rb") as source:
        packed = gzip.compress(source.read(), compresslevel=9, mtime=0)
    files = {"installer.cpio.gz": packed, "mbr": bootmedia.boot_sector(build_dir),
             "syslinux.cfg": bootmedia.boot_config(bootmedia.KERNEL_NAME, bootmedia.INITRD_NAME,
                                                   "staging").encode()}
    for name, data in files.items():
        with open(os.path.join(target, name), "wb") as handle:
            handle.write(data)


def _static_programs(tree, programs):
    """The static programs made by this build ((path, path in TREE) each),
    without their debugging sections (most of their size)."""
    for program, inside in programs:
        os.makedirs(os.path.dirname(os.path.join(tree, inside)), exist_ok=True)
        subprocess.run(["strip", "--strip-debug", "-o", os.path.join(tree, inside), program],
                       check=True)
        os.chmod(os.path.join(tree, inside), 0o755)


def _beside(path, name):
    return os.path.join(os.path.dirname(path), name)


def _tree(name, work, kernel_tree, provided, router_config):
    tree = os.path.join(work, name)
    shutil.copytree(os.path.join(TREES, name), tree, symlinks=True)
    carried = _add_debian_files(name, tree, provided)
    if name == "system":
        for path, mode in SYSTEM_DIRS.items():
            os.makedirs(os.path.join(tree, path), exist_ok=True)
            os.chmod(os.path.join(tree, path), mode)
        for path, mode in SYSTEM_MODES.items():
            os.chmod(os.path.join(tree, path), mode)
        _busybox_links(tree)
        _static_programs(tree, [(router_config, "sbin/router-config")])
        kernel_parts.add_kernel(tree, kernel_tree, os.path.join(work, "initramfs"))
        with open(os.path.join(tree, "etc", "kernel-release"), "w") as handle:
            handle.write(kernel_tree.release + "\n")
    if name == "upgrade":
        _static_programs(tree, [(_beside(router_config, "router-upgrade"), "sbin/router-upgrade"),
                                (_beside(router_config, "opk"), "usr/bin/opk")])
        _staging_pieces(tree, os.path.dirname(router_config))
        kernel_parts.add_media_modules(tree, kernel_tree, "etc/router/media-modules")
    return tree, carried


def router_packages(build_dir):
    """Directory of the router's packages (only .opk files), cached in BUILD_DIR/router."""
    build_dir = os.path.abspath(build_dir)
    opk = os.path.join(build_dir, "opk")
    router_config = os.path.join(build_dir, "router-config")
    for program in (opk, router_config, _beside(router_config, "router-upgrade")):
        if not os.path.exists(program):
            raise FileNotFoundError("no %s: build it first" % program)
    kernel_tree = kernel_parts.kernel()

    def fill(result, work):
        provided = set()
        for name in PACKAGES:
            tree, carried = _tree(name, work, kernel_tree, provided, router_config)
            if name == "system":
                provided = carried
            with open(os.path.join(tree, "PKGINFO")) as handle:
                version = next(line.split(":", 1)[1].strip() for line in handle
                               if line.startswith("version:"))
            out = os.path.join(result, "%s-%s.opk" % (name, version))
            opk_build(opk, tree, out, SOURCE_DATE_EPOCH, "--owner=0:0")

    return cached_directory(build_dir, "router", _inputs_digest(opk, router_config, kernel_tree), fill)


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE_DIR, "build")
    out_dir = router_packages(build_dir)
    for name in sorted(os.listdir(out_dir)):
        print("%-24s %9d bytes" % (name, os.path.getsize(os.path.join(out_dir, name))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
