"""Boot media made by env/mkmedia for the virtual-machine runs, one per
content, kept in BUILD_DIR/media-cache so that parallel tests and later runs
share them. A medium is made again when its inputs change: the arguments,
the files they name, the installer and the builder's own sources."""

import hashlib
import os
import shutil
import subprocess
import time

import installcheck as ic
from kernel import file_lock

MKMEDIA = os.path.join(ic.SOURCE_DIR, "env", "mkmedia")
CACHE = os.path.join(ic.BUILD_DIR, "media-cache")
EPOCH = "1700000000"
STALE_SECONDS = 6 * 3600


def _sources():
    env_dir = os.path.join(ic.SOURCE_DIR, "env")
    paths = [os.path.join(env_dir, n) for n in sorted(os.listdir(env_dir))
             if n.endswith(".py") or n in ("mkmedia", "sfdisk-classic")]
    return paths + [os.path.join(ic.BUILD_DIR, n) for n in ("installer", "disk/boot_code.bin")]


def _describe(path, digest):
    """Feeds PATH (a file, or a directory's files) into DIGEST."""
    if os.path.isdir(path):
        for name in sorted(os.listdir(path)):
            _describe(os.path.join(path, name), digest)
        return
    status = os.stat(path)
    digest.update(("%s %d %d\n" % (path, status.st_size, status.st_mtime_ns)).encode())


def mkmedia(args, env=None, check=True):
    """Runs env/mkmedia with ARGS; the completed process."""
    run_env = dict(os.environ, BUILD_DIR=ic.BUILD_DIR, SOURCE_DATE_EPOCH=EPOCH)
    run_env.update(env or {})
    result = subprocess.run([MKMEDIA] + list(args), env=run_env, capture_output=True,
                            text=True)
    if check and result.returncode != 0:
        raise AssertionError("mkmedia %s failed:\n%s%s" % (" ".join(args), result.stdout,
                                                           result.stderr))
    return result


def medium(command, name, inputs=(), options=()):
    """The path of `mkmedia COMMAND OPTIONS -o PATH` (PATH named NAME in the
    cache); INPUTS are the files and directories the options name."""
    digest = hashlib.sha256(("%s\n%r\n" % (command, list(options))).encode())
    for path in list(inputs) + _sources():
        _describe(path, digest)
    key = digest.hexdigest()[:16]
    out = os.path.join(CACHE, "%s-%s" % (key, name))
    os.makedirs(CACHE, exist_ok=True)
    if not os.path.exists(out):
        with file_lock(os.path.join(CACHE, "lock")):
            if not os.path.exists(out):
                _forget_old(name)
                mkmedia([command] + list(options) + ["-o", out])
                os.utime(out)  # made now, whatever times the medium holds
    return out


def _forget_old(name):
    """Removes media named NAME made from other inputs long enough ago that
    no test still uses them."""
    now = time.time()
    for entry in os.listdir(CACHE):
        path = os.path.join(CACHE, entry)
        if entry.endswith("-" + name) and now - os.lstat(path).st_mtime > STALE_SECONDS:
            if os.path.isdir(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.unlink(path)


def install_cd(packages):
    """The installation CD holding the packages of directory PACKAGES."""
    return medium("cd", "install.iso", [packages], ["--packages", packages])


def net_cd():
    return medium("net", "netboot.iso")


def pxe_tree():
    return medium("pxe", "pxe")


def driver_package(path):
    """Writes the driver package for install-server -d to PATH (and a
    network CD beside it, which the command always makes)."""
    mkmedia(["net", "-o", path + ".iso", "--drivers", path])
    os.unlink(path + ".iso")
    return path
