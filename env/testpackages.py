"""Test packages: fixture trees of tests/fixtures/packages built with opk.

Each fixture directory holds a PKGINFO and small files; the generator adds
the programs the new system needs (bash, fsck, busybox and the test boot
sector for "system") and deterministic pseudo-random payloads, so that the
set is large enough to exercise streaming.
"""

import hashlib
import os
import random
import shutil
import subprocess

from cached import cached_directory, opk_build

ENV_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(ENV_DIR)
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "packages")
BOOT_SECTOR_SOURCE = os.path.join(FIXTURES, "boot_sector.asm")

# What the test boot sector writes to port 0xE9 when it is booted.
BOOT_TEXT = "QUORVALE BOOT OK"

# Host programs copied into "system": {path in the package: host path}.
SYSTEM_PROGRAMS = {
    "bin/bash": "/bin/bash-static",
    "sbin/fsck": "/sbin/e2fsck.static",
    "bin/busybox": "/bin/busybox",
}

# Pseudo-random payload of each package, in MiB (about 60 MiB in all).
PAYLOAD_MIB = {
    "system": 1, "corelib": 12, "netbase": 2, "ppp": 8, "dhcp": 8,
    "routing": 10, "firewall": 6, "webui": 8, "docs": 5,
}

# Bumped when the generated trees change in a way the inputs do not show.
GENERATOR_VERSION = "1"
SOURCE_DATE_EPOCH = "1700000000"


def _pkginfo(path):
    info = {}
    with open(path) as handle:
        for line in handle:
            key, _, value = line.partition(":")
            info[key.strip()] = value.strip()
    return info


def _describe():
    packages = {}
    for name in sorted(os.listdir(FIXTURES)):
        pkginfo = os.path.join(FIXTURES, name, "PKGINFO")
        if os.path.isfile(pkginfo):
            info = _pkginfo(pkginfo)
            packages[info["name"]] = {
                "version": info["version"],
                "depends": info.get("depends", "").split(),
                "file": "%s-%s.opk" % (info["name"], info["version"]),
                "payload_bytes": PAYLOAD_MIB.get(name, 0) << 20,
            }
    return packages


# {name: {"version", "depends", "file" (name in the package directory),
#         "payload_bytes"}}
TEST_PACKAGES = _describe()


def payload_path(name):
    """Where the package's pseudo-random payload lands in the new system."""
    return "usr/share/%s/payload.bin" % name


def payload(name):
    """The deterministic pseudo-random payload of package NAME."""
    return random.Random("quorvale-" + name).randbytes(PAYLOAD_MIB.get(name, 0) << 20)


def _inputs_digest(opk):
    digest = hashlib.sha256(GENERATOR_VERSION.encode())
    paths = [opk, os.path.abspath(__file__)] + list(SYSTEM_PROGRAMS.values())
    for root, dirs, files in os.walk(FIXTURES):
        dirs.sort()
        paths += [os.path.join(root, f) for f in sorted(files)]
    for path in paths:
        digest.update(path.encode())
        st = os.stat(path)
        digest.update(b"%d %o" % (st.st_size, st.st_mode))
        with open(path, "rb") as handle:
            digest.update(handle.read())
    return digest.hexdigest()


def _tree(name, work):
    tree = os.path.join(work, name)
    shutil.copytree(os.path.join(FIXTURES, name), tree, symlinks=True)
    data = payload(name)
    if data:
        target = os.path.join(tree, payload_path(name))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as handle:
            handle.write(data)
    if name == "system":
        for inside, host in SYSTEM_PROGRAMS.items():
            target = os.path.join(tree, inside)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(host, target)
            os.chmod(target, 0o755)
        os.makedirs(os.path.join(tree, "boot"), exist_ok=True)
        subprocess.run(["nasm", "-f", "bin", "-o", os.path.join(tree, "boot", "boot.sect"),
                        BOOT_SECTOR_SOURCE], check=True)
    return tree


def test_packages(build_dir):
    """Directory of the built test packages (only .opk files), cached in BUILD_DIR."""
    build_dir = os.path.abspath(build_dir)
    opk = os.path.join(build_dir, "opk")

    def fill(result, work):
        for name, info in TEST_PACKAGES.items():
            opk_build(opk, _tree(name, work), os.path.join(result, info["file"]), SOURCE_DATE_EPOCH)

    return cached_directory(build_dir, "test-packages", _inputs_digest(opk), fill)
