"""The router system in the virtual machine: installing it from the CD, then
booting the installed disk by the BIOS alone (no -kernel) and working at its
serial console as root, as an operator would."""

import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

import installcheck as ic
from installcheck import vm
from diskboot import LONE_CARD, DiskBoot  # noqa: F401

sys.path.insert(0, os.path.join(ic.SOURCE_DIR, "router"))
import build as router_build  # noqa: E402

INSTALL_TIMEOUT = 1200  # seconds; several machines share few cores under emulation


def router_packages():
    """The router's package directory, built (or taken from the cache) first."""
    return router_build.router_packages(ic.BUILD_DIR)


def rebuilt(package, version, out_dir, work):
    """PACKAGE (a .opk, a plain tar) rebuilt with VERSION in OUT_DIR."""
    tree = tempfile.mkdtemp(dir=work)
    with tarfile.open(package) as archive:
        archive.extractall(tree, filter="fully_trusted")
    for member in ("PKGSUM", "PKGSIG"):
        if os.path.exists(os.path.join(tree, member)):
            os.unlink(os.path.join(tree, member))
    info = os.path.join(tree, "PKGINFO")
    with open(info) as handle:
        lines = [("version: %s\n" % version) if line.startswith("version:") else line
                 for line in handle]
    with open(info, "w") as handle:
        handle.writelines(lines)
    name = os.path.basename(package).rsplit("-", 1)[0]
    out = os.path.join(out_dir, "%s-%s.opk" % (name, version))
    subprocess.run([os.path.join(ic.BUILD_DIR, "opk"), "build", "--owner=0:0", tree, out], check=True, capture_output=True,
                   env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    shutil.rmtree(tree)
    return out


def upgrade_sets(work):
    """The router's packages signed by a new release key, as they are (1.0)
    and rebuilt at 1.1: (directory of 1.0, directory of 1.1, key directory
    holding release.pub), all in WORK (release.sec beside them)."""
    opk = os.path.join(ic.BUILD_DIR, "opk")
    packages = router_packages()
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    subprocess.run([opk, "keygen", os.path.join(work, "release")], check=True, capture_output=True)
    shutil.copy(os.path.join(work, "release.pub"), keys)
    old, new = os.path.join(work, "packages-1.0"), os.path.join(work, "packages-1.1")
    os.makedirs(old)
    os.makedirs(new)
    for name in sorted(os.listdir(packages)):
        shutil.copy(os.path.join(packages, name), old)
        rebuilt(os.path.join(packages, name), "1.1", new, work)
    for directory in (old, new):
        files = [os.path.join(directory, n) for n in sorted(os.listdir(directory))]
        subprocess.run([opk, "sign", "--key", os.path.join(work, "release.sec")] + files,
                       check=True, capture_output=True)
    return old, new, keys


def set_listing(directory):
    """What `opk installed` lists once the packages of DIRECTORY are
    installed: name and version of each, by name, as words."""
    words = []
    for name in sorted(os.listdir(directory)):
        words += name[:-len(".opk")].rsplit("-", 1)
    return words


def overlay(base, path):
    """A qcow2 image at PATH over the raw image BASE, which stays unchanged."""
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.abspath(base),
                    "-F", "raw", path], check=True)
    return path


def answer_dialogue(m, menu_keys, keep, enter=True):
    """The operator's keys of a CD installation in machine M: MENU_KEYS typed
    into the menu ("a" all, "m" minimum) before i, KEEP answering the keep
    question, the erasure confirmed, and ENTER at the end when ENTER is true."""
    m.expect("install locally", timeout=INSTALL_TIMEOUT)
    m.expect("(depends on", timeout=60)
    m.send(menu_keys)
    time.sleep(1)
    m.send("i")
    m.expect("configuration?  [y/n]:", timeout=120)
    m.send(keep)
    m.expect("Continue? [y/n]:", timeout=60)
    m.send("y")
    m.expect("Press ENTER to reboot", timeout=INSTALL_TIMEOUT)
    if enter:
        m.send("\r")


def install(env, iso, img, menu_keys, keep):
    """Installs from the CD (booted by the machine's firmware) onto IMG with
    answer_dialogue's keys; the console output. Raises unless the installer
    finished and rebooted."""
    with vm.Machine(env, disk=img, cdrom=iso, boot="cdrom") as m:
        answer_dialogue(m, menu_keys, keep)
        code = m.wait(120)
        output = m.raw_output.decode("latin-1")
        if code != 0 or "Software installed." not in output:
            raise AssertionError("installation failed (QEMU %s):\n%s" % (code, ic.plain(output)))
        return output


# The installed disk booted by the BIOS alone (see env/diskboot.py).
Router = DiskBoot


def wait_for_path(path, timeout=60):
    """Waits until PATH exists (a socket that a starting QEMU makes)."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("%s did not appear" % path)
        time.sleep(0.2)
