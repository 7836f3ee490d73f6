"""The main job: a CD-ROM installation in the virtual machine, then a boot of the disk.

    python3 env/demo.py        (BUILD_DIR: the build directory, default ./build;
                                QUORVALE_PACKAGES: the directory of .opk files
                                to install, default the router's packages)

Builds the installation environment, the packages, signs copies of them with
the demo's own key (made on first use in BUILD_DIR/demo-key, never in the
source tree), makes the installation CD that mkmedia makes of them, trusting
only that key, and a blank disk in BUILD_DIR/demo, and lets the
machine's firmware boot the CD (no kernel is handed to QEMU). On a terminal
the installer's serial console is the terminal itself, so the operator meets the
real menu and questions (QEMU's Ctrl-A X ends the machine early); otherwise the
run is scripted: every package chosen, old configuration not kept, erasure
confirmed, ENTER at the end. Then the installed disk is booted by the BIOS alone:
the router's console is shown up to its login prompt, root logs in and its
configuration is shown. Exits 0 only when the router reaches its prompt.
"""

import os
import re
import shutil
import subprocess
import sys
import threading
import time

ENV_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, ENV_DIR)

import bootmedia  # noqa: E402
import vm  # noqa: E402
from diskboot import LONE_CARD, DiskBoot  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(ENV_DIR), "router"))
import build as router_build  # noqa: E402

DISK_BYTES = 512 << 20
MENU_TIMEOUT = 600
QUESTION_TIMEOUT = 120
INSTALL_TIMEOUT = 1800
REBOOT_TIMEOUT = 120
BOOT_TIMEOUT = 600

# Control sequences of the menu, left out when the output is not a terminal;
# a cursor placement starts a new line.
PLACEMENT = re.compile(r"\x1b\[[0-9;]*H")
ESCAPES = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|c)")
BLANK_LINES = re.compile(r"\n{3,}")


def plain(text):
    """TEXT without control sequences, for a log."""
    text = PLACEMENT.sub("\n", text.replace("\r", ""))
    return BLANK_LINES.sub("\n\n", ESCAPES.sub("", text))


def say(text):
    print("demo: " + text, flush=True)


class Echo:
    """Copies the machine's serial output to standard output while it runs."""

    def __init__(self, machine, raw):
        self.machine = machine
        self.raw = raw
        self.shown = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _flush(self):
        data = self.machine.raw_output
        new, self.shown = data[self.shown:], len(data)
        if not new:
            return
        if self.raw:
            sys.stdout.buffer.write(new)
        else:
            sys.stdout.write(plain(new.decode("utf-8", "replace")))
        sys.stdout.flush()

    def _run(self):
        while not self.stopped.wait(0.2):
            self._flush()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()
        self._flush()
        print(flush=True)


def scripted_installation(machine):
    """Answers the installer as an operator would; True when it installed."""
    machine.expect("Press 'i' to install", MENU_TIMEOUT)
    machine.send(b"a")
    time.sleep(1)
    machine.send(b"i")
    machine.expect("Do you want to keep old configuration?", QUESTION_TIMEOUT)
    machine.send(b"n")
    machine.expect("Continue?", QUESTION_TIMEOUT)
    machine.send(b"y")
    text = machine.expect("Press ENTER to reboot", INSTALL_TIMEOUT)
    machine.send(b"\r")
    code = machine.wait(REBOOT_TIMEOUT)
    return code == 0 and "Software installed." in text


def install(env, cd, disk, interactive):
    if interactive:
        say("the installer starts on this terminal (Ctrl-A X ends the machine)")
        with vm.Machine(env, disk=disk, cdrom=cd, boot="cdrom", interactive=True) as machine:
            return machine.wait() == 0
    with vm.Machine(env, disk=disk, cdrom=cd, boot="cdrom") as machine:
        with Echo(machine, raw=sys.stdout.isatty()):
            try:
                return scripted_installation(machine)
            except (vm.ExpectTimeout, OSError) as error:
                say("the installation did not finish: %s" % str(error).split("\n")[0])
                return False


def boot_router(disk):
    """Boots the installed disk, logs in and shows the configuration; True
    when the login prompt came."""
    with DiskBoot(disk, extra_args=LONE_CARD) as machine:
        with Echo(machine, raw=sys.stdout.isatty()):
            try:
                seconds = machine.login(BOOT_TIMEOUT)
                for command in ("router-config show", "ip -4 -o addr show", "mount"):
                    machine.show(command)
                machine.power_off()
            except (vm.ExpectTimeout, OSError) as error:
                say("the router did not come up: %s" % str(error).split("\n")[0])
                return False
    say("the router's login prompt came %.0f s after power-on" % seconds)
    return True


def demo_key(build_dir):
    """The demo's signing key (BUILD_DIR/demo-key/demo.sec, made on first
    use) and the directory of the public key the medium trusts."""
    directory = os.path.join(build_dir, "demo-key")
    base = os.path.join(directory, "demo")
    trusted = os.path.join(directory, "trusted")
    if not os.path.exists(base + ".sec"):
        os.makedirs(directory, mode=0o700, exist_ok=True)
        subprocess.run([os.path.join(build_dir, "opk"), "keygen", base], check=True,
                       capture_output=True)
        say("made the demo's signing key %s.sec (first use)" % base)
    os.makedirs(trusted, exist_ok=True)
    shutil.copy(base + ".pub", os.path.join(trusted, "demo.pub"))
    return base + ".sec", trusted


def signed_copies(build_dir, packages, work, key):
    """Copies of the .opk files of PACKAGES in WORK/signed, signed by KEY."""
    signed = os.path.join(work, "signed")
    shutil.rmtree(signed, ignore_errors=True)
    os.makedirs(signed)
    for name in sorted(n for n in os.listdir(packages) if n.endswith(".opk")):
        shutil.copy(os.path.join(packages, name), signed)
        subprocess.run([os.path.join(build_dir, "opk"), "sign", "--key", key,
                        os.path.join(signed, name)], check=True, capture_output=True)
    return signed


def main():
    source_dir = os.path.dirname(ENV_DIR)
    build_dir = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(source_dir, "build")))
    work = os.path.join(build_dir, "demo")
    os.makedirs(work, exist_ok=True)

    packages = os.environ.get("QUORVALE_PACKAGES")
    if not packages:
        say("building the router packages")
        packages = router_build.router_packages(build_dir)
    key, trusted = demo_key(build_dir)
    packages = signed_copies(build_dir, packages, work, key)
    say("making the installation CD of %s, trusting only the demo's key" % packages)
    try:
        cd = bootmedia.make_cd(os.path.join(work, "install.iso"), build_dir, packages,
                               keys_dir=trusted, say=lambda text: say("mkmedia: " + text))
    except bootmedia.MediaError as error:
        say("no installation CD: %s" % error)
        return 1
    env = vm.environment(build_dir)
    say("kernel %s" % env.release)
    disk = vm.blank_disk(os.path.join(work, "disk.img"), DISK_BYTES)
    say("CD %s (%d MiB), blank disk %s (%d MiB)" % (cd, os.path.getsize(cd) >> 20, disk,
                                                    DISK_BYTES >> 20))

    interactive = sys.stdin.isatty() and sys.stdout.isatty()
    installed = install(env, cd, disk, interactive)
    if not installed:
        say("the installer did not report a finished installation")

    say("partition table: %s" % vm.partition_table(disk))
    say("booting the installed disk by the BIOS alone")
    if not boot_router(disk):
        return 1
    return 0 if installed else 1


if __name__ == "__main__":
    sys.exit(main())
