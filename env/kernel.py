"""The environment's kernel: Debian's current amd64 kernel package, fetched once.

The package is unpacked into a cache outside the source tree, one directory per
package version, so that fresh clones on the same machine share it.
"""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
from contextlib import contextmanager

CACHE_ROOT = os.environ.get("QUORVALE_ENV_CACHE", "/var/cache/quorvale-env")
META_PACKAGE = "linux-image-amd64"


@contextmanager
def file_lock(path):
    """Holds an exclusive lock on PATH (created if missing) for the block."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


class Kernel:
    """An unpacked kernel package: the image, its release and module tree."""

    def __init__(self, root, release):
        self.root = root
        self.release = release
        self.image = os.path.join(root, "boot", "vmlinuz-" + release)
        self.module_dir = os.path.join(root, "lib", "modules", release)

    def module_path(self, relative):
        return os.path.join(self.module_dir, relative)

    def dependencies(self):
        """modules.dep as {relative path: [relative paths it needs]}."""
        deps = {}
        with open(os.path.join(self.module_dir, "modules.dep")) as handle:
            for line in handle:
                name, _, rest = line.partition(":")
                deps[name.strip()] = rest.split()
        return deps

    def by_name(self):
        """{module name: relative path}, names with '-' and '_' both kept."""
        names = {}
        for path in self.dependencies():
            base = os.path.basename(path)[: -len(".ko")]
            names[base] = path
            names.setdefault(base.replace("-", "_"), path)
        return names


def _apt_output(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def resolve_package():
    """(package name, version) of the kernel that linux-image-amd64 pulls in."""
    depends = _apt_output("apt-cache", "depends", META_PACKAGE)
    match = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)\b", depends)
    if not match:
        raise RuntimeError("cannot resolve %s:\n%s" % (META_PACKAGE, depends))
    name = match.group(1)
    policy = _apt_output("apt-cache", "policy", name)
    version = re.search(r"Candidate: (\S+)", policy)
    if not version or version.group(1) == "(none)":
        raise RuntimeError("no candidate version for %s" % name)
    return name, version.group(1)


def _unpack(name, version, target):
    work = tempfile.mkdtemp(prefix="kernel-", dir=CACHE_ROOT)
    try:
        subprocess.run(["apt-get", "download", "%s=%s" % (name, version)],
                       cwd=work, check=True, capture_output=True)
        debs = [f for f in os.listdir(work) if f.endswith(".deb")]
        tree = os.path.join(work, "tree")
        subprocess.run(["dpkg-deb", "-x", os.path.join(work, debs[0]), tree], check=True)
        release = os.listdir(os.path.join(tree, "lib", "modules"))[0]
        # The installer hands module files to the kernel as they are, so
        # compressed modules would be of no use to it.
        for dirpath, _, files in os.walk(os.path.join(tree, "lib", "modules")):
            for f in files:
                if f.endswith(".ko.xz"):
                    subprocess.run(["xz", "-d", os.path.join(dirpath, f)], check=True)
                elif f.endswith(".ko.zst"):
                    subprocess.run(["zstd", "-q", "-d", "--rm", os.path.join(dirpath, f)],
                                   check=True)
        subprocess.run(["depmod", "-b", tree, release], check=True)
        with open(os.path.join(tree, "RELEASE"), "w") as handle:
            handle.write(release + "\n")
        os.rename(tree, target)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _cached_versions():
    """Versions already unpacked in the cache, the most recently made first."""
    if not os.path.isdir(CACHE_ROOT):
        return []
    trees = [os.path.join(CACHE_ROOT, v) for v in os.listdir(CACHE_ROOT)]
    trees = [t for t in trees if os.path.exists(os.path.join(t, "RELEASE"))]
    trees.sort(key=lambda t: os.stat(os.path.join(t, "RELEASE")).st_mtime, reverse=True)
    return [os.path.basename(t) for t in trees]


def _package():
    """(name, version) to use; package lists that cannot tell fall back on the
    cache, or are refreshed once when the cache is empty."""
    try:
        return resolve_package()
    except (RuntimeError, subprocess.CalledProcessError):
        cached = _cached_versions()
        if cached:
            return None, cached[0]
        subprocess.run(["apt-get", "update", "-qq"], check=True, capture_output=True)
        return resolve_package()


def kernel():
    """The cached kernel, fetched and unpacked first when this version is new."""
    os.makedirs(CACHE_ROOT, exist_ok=True)
    name, version = _package()
    target = os.path.join(CACHE_ROOT, version)
    if not os.path.exists(os.path.join(target, "RELEASE")):
        with file_lock(os.path.join(CACHE_ROOT, "lock")):
            if not os.path.exists(os.path.join(target, "RELEASE")):
                shutil.rmtree(target, ignore_errors=True)
                _unpack(name, version, target)
    with open(os.path.join(target, "RELEASE")) as handle:
        return Kernel(target, handle.read().strip())
